#pragma once
// Members of the progress event the page is sent: the bottleneck verdict and the lists of files,
// bonded links and receivers, each appended to the event's object as it is being written.

#include <cstdint>
#include <span>
#include <string>

#include "agent/ledger/ledger_verdict.hpp"
#include "core/json_writer.hpp"

namespace quarn::webd::records {

// One file of the transfer's catalog as the page lists it.
struct EventFile {
  std::uint64_t index = 0;
  std::string name;
  std::int64_t size = 0;
  std::string rel_path;      // inside a sent folder; written only when not empty
  bool hashing = false;      // the sender is still hashing it; written only when set
  std::int64_t hash_eta_ms = 0;  // written only when not 0
};

// One network path of a bonded transfer.
struct LinkRate {
  std::string name;
  double bytes_per_sec = 0;
};

// One receiver session of a host that serves several.
struct ReceiverStat {
  std::string tag;
  std::string sas;
  bool relayed = false;
  double frac = 0;
  double bytes_per_sec = 0;
};

// "bottleneck": the verdict's slug; nothing for a transfer without a verdict.
void encode_bottleneck(json::Writer& w, ledger::Bottleneck verdict);
// "files", "links", "receivers": each element's members in order, rates that are not finite as
// null. The event leaves an empty list out, so these are called with at least one element.
void encode_file_entries(json::Writer& w, std::span<const EventFile> files);
void encode_link_rates(json::Writer& w, std::span<const LinkRate> links);
void encode_receiver_stats(json::Writer& w, std::span<const ReceiverStat> receivers);

}  // namespace quarn::webd::records

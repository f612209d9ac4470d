#pragma once
// The one record the daemon pushes to its page over `/api/events`: a transfer's progress (also a
// security-code question, a notice, a cloud speed-test phase) or an identity-tag push, and its
// compact JSON text with "kind" first and empty members left out.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/ledger/ledger_verdict.hpp"
#include "core/jobs/job_snapshot.hpp"
#include "webd/records/event_fields.hpp"

namespace quarn::webd {

using records::EventFile;
using records::LinkRate;
using records::ReceiverStat;

struct ProgressEvent {
  std::string transfer_id;
  std::string role;
  std::string state;
  std::string file_name;
  std::int64_t total_bytes = 0;
  std::int64_t transfer_bytes = 0;
  std::int64_t total_chunks = 0;
  std::int64_t done_chunks = 0;
  double bytes_per_sec = 0;
  std::int64_t elapsed_ms = 0;
  std::string sas;
  std::string confirm_id;
  std::string path;
  bool ipv6 = false;
  bool relay_limited = false;  // always written
  bool reconnecting = false;
  std::string reason;
  ledger::Bottleneck bottleneck = ledger::Bottleneck::None;
  std::string error;
  std::string error_code;
  std::string error_kind;  // the failure's kind by name ("BadCatalog"), as the command line reports it
  std::vector<EventFile> files;
  std::vector<LinkRate> links;
  std::vector<ReceiverStat> receivers;
  std::vector<std::string> notices;
  bool lan = false;
  bool peer_can_speedtest = false;
  std::string peer_tag;
  // At most one of the three is set.
  bool first_time = false;
  bool key_changed = false;
  bool key_missing = false;
};

// A progress record with its three naming fields set.
inline ProgressEvent progress_event(std::string transfer_id, std::string role, std::string state) {
  ProgressEvent e;
  e.transfer_id = std::move(transfer_id);
  e.role = std::move(role);
  e.state = std::move(state);
  return e;
}

// A count as the records' signed fields hold it, held at the largest when it does not fit.
inline std::int64_t saturated_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
}

// A transfer's counts, rate, time, verdict and current file from the job's snapshot, as the
// receiving and the hosting records carry them.
inline void set_snapshot_counts(ProgressEvent& e, const jobs::JobSnapshot& s, ledger::Bottleneck bottleneck) {
  e.total_chunks = saturated_i64(s.total_chunks);
  e.done_chunks = saturated_i64(s.done_chunks);
  e.total_bytes = saturated_i64(s.total_bytes);
  e.transfer_bytes = saturated_i64(s.done_bytes);
  e.bytes_per_sec = s.bytes_per_sec;
  e.elapsed_ms = s.elapsed_ms;
  e.bottleneck = bottleneck;
  e.file_name = s.file;
}

// One file of an offer to a person.
struct TagFile {
  std::string n;
  std::uint64_t s = 0;
};

struct TagEvent {
  std::string event;
  std::string id;
  std::string from;
  std::vector<TagFile> files;
  std::uint64_t total_bytes = 0;
  std::string key;
  std::int64_t expires_at = 0;
  std::string body;
  std::int64_t ts = 0;
  bool replay = false;
  std::string transfer_id;
  std::optional<bool> up;  // written whenever set, false too
  std::vector<std::string> caps;
  std::string error;
};

// One record for the page. The broadcast makes its text once and every socket's copy shares it;
// a copy changed afterwards is encoded again by whoever changed it.
struct WsEvent : std::variant<ProgressEvent, TagEvent> {
  using std::variant<ProgressEvent, TagEvent>::variant;
  std::shared_ptr<const std::string> text;
};

// No value fails to encode: rates that are not finite are written null.
std::string encode_ws_event(const WsEvent& event);

}  // namespace quarn::webd

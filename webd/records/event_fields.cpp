#include "webd/records/event_fields.hpp"

namespace quarn::webd::records {

void encode_bottleneck(json::Writer& w, ledger::Bottleneck verdict) {
  if (const auto slug = ledger::bottleneck_slug(verdict)) w.key("bottleneck").string(*slug);
}

void encode_file_entries(json::Writer& w, std::span<const EventFile> files) {
  w.key("files").begin_array();
  for (const auto& f : files) {
    w.begin_object().key("index").integer(f.index).key("name").string(f.name).key("size").integer(f.size);
    if (!f.rel_path.empty()) w.key("relPath").string(f.rel_path);
    if (f.hashing) w.key("hashing").boolean(true);
    if (f.hash_eta_ms != 0) w.key("hashEtaMs").integer(f.hash_eta_ms);
    w.end_object();
  }
  w.end_array();
}

void encode_link_rates(json::Writer& w, std::span<const LinkRate> links) {
  w.key("links").begin_array();
  for (const auto& l : links) w.begin_object().key("name").string(l.name).key("bytesPerSec").number(l.bytes_per_sec).end_object();
  w.end_array();
}

void encode_receiver_stats(json::Writer& w, std::span<const ReceiverStat> receivers) {
  w.key("receivers").begin_array();
  for (const auto& r : receivers) {
    w.begin_object()
        .key("tag").string(r.tag)
        .key("sas").string(r.sas)
        .key("relayed").boolean(r.relayed)
        .key("frac").number(r.frac)
        .key("bytesPerSec").number(r.bytes_per_sec)
        .end_object();
  }
  w.end_array();
}

}  // namespace quarn::webd::records

/*
 * Turns one event into a single JSON object, choosing the progress or the tag encoder by the
 * alternative the variant holds. Members come out in the order of the writer calls, and the tests
 * compare that text exactly, so moving a call changes the result. Most members are skipped at
 * their default, so a reader has to take a missing one as empty, false or zero.
 */
#include "webd/events/ws_event.hpp"

#include "core/json_writer.hpp"

namespace quarn::webd {

namespace {

void text_if(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.key(key).string(value);
}
// Writes true or nothing; a field whose false must reach the page needs a direct boolean call, as
// relayLimited has.
void flag_if(json::Writer& w, std::string_view key, bool value) {
  if (value) w.key(key).boolean(true);
}

void encode_progress(json::Writer& w, const ProgressEvent& e) {
  w.key("kind").string("Progress");
  w.key("transferId").string(e.transfer_id);
  w.key("role").string(e.role);
  w.key("state").string(e.state);
  w.key("fileName").string(e.file_name);
  w.key("totalBytes").integer(e.total_bytes);
  w.key("transferBytes").integer(e.transfer_bytes);
  w.key("totalChunks").integer(e.total_chunks);
  w.key("doneChunks").integer(e.done_chunks);
  w.key("bytesPerSec").number(e.bytes_per_sec);
  // Zero counts as no time to report, while the byte and chunk counts above are written even at
  // zero.
  if (e.elapsed_ms != 0) w.key("elapsedMs").integer(e.elapsed_ms);
  text_if(w, "sas", e.sas);
  text_if(w, "confirmId", e.confirm_id);
  text_if(w, "path", e.path);
  flag_if(w, "ipv6", e.ipv6);
  w.key("relayLimited").boolean(e.relay_limited);
  flag_if(w, "reconnecting", e.reconnecting);
  text_if(w, "reason", e.reason);
  // No check is needed here: Bottleneck::None adds no member, as the empty record's expected text
  // shows.
  records::encode_bottleneck(w, e.bottleneck);
  text_if(w, "error", e.error);
  text_if(w, "errorCode", e.error_code);
  text_if(w, "errorKind", e.error_kind);
  if (!e.files.empty()) records::encode_file_entries(w, e.files);
  if (!e.links.empty()) records::encode_link_rates(w, e.links);
  if (!e.receivers.empty()) records::encode_receiver_stats(w, e.receivers);
  if (!e.notices.empty()) {
    w.key("notices").begin_array();
    for (const auto& n : e.notices) w.string(n);
    w.end_array();
  }
  flag_if(w, "lan", e.lan);
  flag_if(w, "peerCanSpeedtest", e.peer_can_speedtest);
  text_if(w, "peerTag", e.peer_tag);
  flag_if(w, "firstTime", e.first_time);
  flag_if(w, "keyChanged", e.key_changed);
  flag_if(w, "keyMissing", e.key_missing);
}

void encode_tag(json::Writer& w, const TagEvent& e) {
  w.key("kind").string("Tag");
  w.key("event").string(e.event);
  text_if(w, "id", e.id);
  text_if(w, "from", e.from);
  if (!e.files.empty()) {
    w.key("files").begin_array();
    for (const auto& f : e.files) w.begin_object().key("n").string(f.n).key("s").integer(f.s).end_object();
    w.end_array();
  }
  if (e.total_bytes != 0) w.key("totalBytes").integer(e.total_bytes);
  text_if(w, "key", e.key);
  if (e.expires_at != 0) w.key("expiresAt").integer(e.expires_at);
  text_if(w, "body", e.body);
  if (e.ts != 0) w.key("ts").integer(e.ts);
  flag_if(w, "replay", e.replay);
  text_if(w, "transferId", e.transfer_id);
  // Tests whether the optional is set, not its value: false gives "up":false, unset gives nothing.
  if (e.up) w.key("up").boolean(*e.up);
  if (!e.caps.empty()) {
    w.key("caps").begin_array();
    for (const auto& c : e.caps) w.string(c);
    w.end_array();
  }
  text_if(w, "error", e.error);
}

}  // namespace

// Reads only the variant and ignores the event's shared text, so a changed copy gets a fresh
// encoding.
std::string encode_ws_event(const WsEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Whatever is not a ProgressEvent is taken as a TagEvent; a third alternative would make
  // std::get throw.
  if (const auto* p = std::get_if<ProgressEvent>(&event))
    encode_progress(w, *p);
  else
    encode_tag(w, std::get<TagEvent>(event));
  w.end_object();
  return out;
}

}  // namespace quarn::webd

// The signalling envelope as both ends read it, and every payload reader behind it (the client's
// and the hub's); accepted records re-encode to themselves.
#include "fuzz/fuzz_support.hpp"
#include "signal-server/signalling/join.hpp"
#include "signal/limits.hpp"
#include "signal/message.hpp"
#include "signal/offer.hpp"
#include "signal/payload_records.hpp"
#include "signal/stats.hpp"
#include "signal/tag_event.hpp"

using namespace quarn;

namespace {

// read(v) accepted: read(to_value(record)) gives the same value again.
template <class Read>
void value_reader(const json::Value& v, Read read) {
  // The input v is not compared with the re-encoded value, since a reader may accept members that
  // its record does not keep. The first re-encoding is the reference, and a second pass must
  // reproduce it.
  auto r = read(v);
  if (!r) {
    fuzz::check_refusal(r.error());
    return;
  }
  // The overload of to_value is chosen by the record type that read returned, so a reader added
  // below needs one for its record.
  const json::Value once = to_value(*r);
  auto again = read(once);
  if (!again) fuzz::fault("re-encoded payload does not read:", json::to_string(once));
  if (!(to_value(*again) == once)) fuzz::fault("re-encoded payload reads to another:", json::to_string(once));
}

// The envelope's message type is not consulted: each payload goes through every reader here, so
// readers also meet values shaped for other messages. The last two calls check only that reading
// ends normally, with no round trip.
void payload_readers(const json::Value& v) {
  value_reader(v, [](const json::Value& x) { return read_offer(x); });
  value_reader(v, [](const json::Value& x) { return read_stats(x); });
  value_reader(v, [](const json::Value& x) { return read_rung_outcome(x); });
  value_reader(v, [](const json::Value& x) { return read_limits(x); });
  value_reader(v, [](const json::Value& x) { return read_tag_event(x); });
  value_reader(v, [](const json::Value& x) { return read_turn_config(x); });
  value_reader(v, [](const json::Value& x) { return read_sas_commit(x); });
  value_reader(v, [](const json::Value& x) { return read_assign(x); });
  value_reader(v, [](const json::Value& x) { return read_candidate(x); });
  value_reader(v, [](const json::Value& x) { return read_fingerprint(x); });
  value_reader(v, [](const json::Value& x) { return read_relay_data(x); });
  value_reader(v, [](const json::Value& x) { return read_signal_error(x); });
  value_reader(v, [](const json::Value& x) { return read_bye(x); });
  (void)decode_offer(std::optional<json::Value>(v));
  (void)hub::read_join_payload(std::optional<json::Value>(v));
}

}  // namespace

// One input is tried three ways: as an envelope, as a protocol error and as a bare JSON payload. A
// refusal by one does not stop the next, so a text that is no envelope still reaches the payload
// readers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto env = decode_envelope(text);
  if (!env) {
    fuzz::check_refusal(env.error());
  } else {
    fuzz::check_round_trip(*env, [](std::string_view t) { return decode_envelope(t); },
                           [](const Envelope& e) { return encode_envelope(e); });
    // An envelope without a payload has nothing for the other readers, but the join reader takes
    // an optional and must cope with none.
    if (env->payload) payload_readers(*env->payload);
    else (void)hub::read_join_payload(std::nullopt);
  }
  auto pe = decode_proto_error(text);
  if (!pe) fuzz::check_refusal(pe.error());
  else fuzz::check_round_trip(*pe, [](std::string_view t) { return decode_proto_error(t); },
                              [](const ProtoError& e) { return encode_proto_error(e); });
  // A payload sent on its own (the hub reads join payloads with last-wins keys).
  if (auto v = json::parse(text, {.duplicates = json::Duplicates::LastWins})) payload_readers(*v);
  return 0;
}

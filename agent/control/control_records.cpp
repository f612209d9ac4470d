/*
 * Turns control records into JSON text and back, and turns a peer's error report into text or an
 * Error. Most decoders go through one template that opens the record, lets a small function read
 * its fields by index, and collects failures at the end. Text from a peer is cleaned before it is
 * put into a message. The environment settings are parsed by functions that take the value as an
 * argument, with thin wrappers that fetch it, and unusable values fall back to a default instead
 * of failing.
 */
#include "agent/control/control_records.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/error_class.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "signal/message.hpp"

namespace quarn {
namespace {

// In these lists the position is the index the decoders read by and the place in the array form.
// Required keys come first, because open() is given just their number, so reordering a list
// changes the format.
constexpr std::array<std::string_view, 3> SELECT_FIELDS = {"indices", "all", "features"};
constexpr std::array<std::string_view, 2> SPEED_TEST_FIELDS = {"size", "streams"};
constexpr std::array<std::string_view, 1> PEER_INFO_FIELDS = {"pubIp"};
constexpr std::array<std::string_view, 3> DONE_FIELDS = {"ok", "rootHash", "message"};

json::JsonResult<std::vector<std::int64_t>> read_int_list(const json::Value& v) {
  const json::Array* arr = v.as_array();
  if (!arr)
    return json::json_fail(json::ErrorCode::InvalidType,
                           fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  std::vector<std::int64_t> out;
  out.reserve(arr->size());
  for (const json::Value& e : *arr) {
    auto n = json::expect_int64(e);
    if (!n) return std::unexpected(std::move(n.error()));
    out.push_back(*n);
  }
  return out;
}

// Text that is a string but not a valid hash becomes an InvalidValue error, so the caller sees one
// kind of JSON failure.
json::JsonResult<Hash32> read_hash_text(const json::Value& v) {
  auto text = json::expect_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  auto hash = parse_hex_hash(*text);
  if (!hash) return json::json_fail(json::ErrorCode::InvalidValue, hash.error().message);
  return *hash;
}

// Runs one record reader over a whole payload; the field name goes in front of a field's error.
template <class T, class F>
json::JsonResult<T> read_payload(std::string_view payload, std::string_view record,
                                 std::span<const std::string_view> fields, std::size_t required, F&& fill) {
  return json::read_record_text(payload, [&](const json::Value& v) -> json::JsonResult<T> {
    auto r = json::RecordReader::open(v, record, fields, required);
    if (!r) return std::unexpected(std::move(r.error()));
    T out;
    fill(*r, out);
    // The field reads inside `fill` return no error to it; a wrong type or value surfaces here, so
    // `out` must not be handed back before this check.
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  });
}

// The first range takes line feeds and tabs as well: 0x09 is dropped, while a space, 0x20, stays.
bool dropped_from_peer_text(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string encode_select(const Select& s) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object().key("indices").begin_array();
  for (std::int64_t i : s.indices) w.integer(i);
  w.end_array().key("all").boolean(s.all);
  // The key is left out when there are no words, so indices 2 and 0 alone give
  // {"indices":[2,0],"all":false}.
  if (!s.features.empty()) {
    w.key("features").begin_array();
    for (const std::string& f : s.features) w.string(f);
    w.end_array();
  }
  w.end_object();
  return out;
}

std::string encode_speed_test(const SpeedTest& t) {
  std::string out;
  out.reserve(128);
  json::Writer(out).begin_object().key("size").integer(t.size).key("streams").integer(t.streams).end_object();
  return out;
}

std::string encode_pub_ip(std::string_view address) {
  std::string out;
  out.reserve(128);
  json::Writer(out).begin_object().key("pubIp").string(address).end_object();
  return out;
}

std::string encode_done(const Done& d) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  // The hash is written even when ok is false, since decode_done() requires both keys; only the
  // message is optional.
  w.begin_object().key("ok").boolean(d.ok).key("rootHash").string(digest_hex(d.root_hash));
  if (!d.message.empty()) w.key("message").string(d.message);
  w.end_object();
  return out;
}

// No key is required: {} decodes to no indices, all = false and no features.
json::JsonResult<Select> decode_select(std::string_view payload) {
  return read_payload<Select>(payload, "Select", SELECT_FIELDS, 0, [](json::RecordReader& r, Select& s) {
    r.custom(0, s.indices, read_int_list).boolean(1, s.all).text_list(2, s.features);
  });
}

json::JsonResult<SpeedTest> decode_speed_test(std::string_view payload) {
  return read_payload<SpeedTest>(payload, "SpeedTest", SPEED_TEST_FIELDS, 2,
                                 [](json::RecordReader& r, SpeedTest& t) { r.int64(0, t.size).int64(1, t.streams); });
}

json::JsonResult<PeerInfo> decode_pub_ip(std::string_view payload) {
  return read_payload<PeerInfo>(payload, "PeerInfo", PEER_INFO_FIELDS, 0,
                                [](json::RecordReader& r, PeerInfo& p) { r.text(0, p.pub_ip); });
}

json::JsonResult<Done> decode_done(std::string_view payload) {
  return read_payload<Done>(payload, "Done", DONE_FIELDS, 2, [](json::RecordReader& r, Done& d) {
    r.boolean(0, d.ok).custom(1, d.root_hash, read_hash_text).text(2, d.message);
  });
}

std::string clean_peer_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  // The limit counts characters kept, not bytes, and dropped ones use none of it: with a limit of
  // 2, "a", U+200B, "b", "c" gives "ab".
  while (i < text.size() && kept < max_chars) {
    const std::size_t start = i;
    const long cp = next_code_point(text, i);
    if (cp < 0) {
      // Not UTF-8: one byte becomes the replacement character so the result stays valid text.
      ++i;
      append_utf8(out, 0xFFFD);
      ++kept;
      continue;
    }
    // next_code_point() has already moved `i` past the character, so skipping it here still
    // advances the loop.
    if (dropped_from_peer_text(static_cast<std::uint32_t>(cp))) continue;
    out.append(text.substr(start, i - start));
    ++kept;
  }
  return out;
}

std::string peer_error_from_frame(std::string_view payload) {
  auto err = decode_proto_error(payload);
  if (!err) return "peer error";
  // Tested before formatting, so the peer's own message is not shown for a cancellation.
  if (err->code == CODE_BYE) return std::string(PEER_CANCELLED_TEXT);
  return fmt::format("peer error: {} {}", clean_peer_text(err->code, 64), clean_peer_text(err->message, 256));
}

bool is_pause_report(std::string_view payload) {
  auto err = decode_proto_error(payload);
  return err && err->code == CODE_PAUSED;
}

std::string changed_while_sent_notice(std::string_view shown) {
  return fmt::format("{} (changed while it was being sent)", shown);
}

Error peer_error_of(std::string_view payload) {
  std::string text = peer_error_from_frame(payload);
  auto err = decode_proto_error(payload);
  // A payload that does not decode falls through to reported_error() with the bare text "peer
  // error".
  if (err && err->code == CODE_BYE) return Error(ErrorKind::Cancelled, std::move(text));
  return reported_error(ErrorKind::Other, std::move(text));
}

Error control_failure(std::string_view step, const Error& cause) {
  // An empty `wire` compares unequal to both kinds, so it is dereferenced below only when it holds
  // a value.
  const bool settled = cause.wire == WireErrorKind::SasRejected || cause.wire == WireErrorKind::VersionMismatch;
  return Error(ErrorKind::ConnectionLost, settled ? *cause.wire : WireErrorKind::ControlStream,
               fmt::format("{}: {}", step, cause.message));
}

Error control_failure(std::string_view step, const IoError& cause) { return control_failure(step, to_error(cause)); }

std::uint32_t stream_count_from(std::optional<std::string_view> value) {
  if (!value || value->empty() || !is_valid_utf8(*value)) return DEFAULT_STREAM_COUNT;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return DEFAULT_STREAM_COUNT;
  std::uint32_t n = 0;
  // from_chars accepts neither a plus sign, hence the strip above, nor leading spaces. The end
  // check refuses trailing text and `ec` an overflow: "+4" gives 4, while "8x", "33" and
  // "4294967296" all give the default.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return DEFAULT_STREAM_COUNT;
  if (n < 1 || n > 32) return DEFAULT_STREAM_COUNT;
  return n;
}

std::uint32_t stream_count_from_env() { return stream_count_from(env_value("QUARN_STREAMS")); }

bool fec_switch_from(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return false;
  std::string word(trim_white_space(*value));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only these words switch it off: " OFF " is off after trimming and lowering, but "no" is on.
  return !(word.empty() || word == "0" || word == "off" || word == "false");
}

bool fec_switch_from_env() { return fec_switch_from(env_value("QUARN_FEC")); }

std::string encode_ack(const Ack& ack) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object().key("index").integer(ack.index).key("highWater").integer(ack.high_water);
  // A rate of 0 is still written; only an absent one is left out.
  if (ack.dw_bps) w.key("dwBps").integer(*ack.dw_bps);
  w.end_object();
  return out;
}

json::JsonResult<Ack> decode_ack(std::string_view payload) {
  // Static, so the lambda below can use it without a capture.
  static constexpr std::string_view fields[] = {"index", "highWater", "dwBps"};
  return json::read_record_text(payload, [](const json::Value& v) -> json::JsonResult<Ack> {
    auto rec = json::RecordReader::open(v, "Ack", fields, 2);
    if (!rec) return std::unexpected(std::move(rec.error()));
    Ack a;
    rec->uint(0, a.index).uint(1, a.high_water);
    // A null rate is the same as none.
    rec->custom(2, a.dw_bps, [](const json::Value& rate) -> json::JsonResult<std::optional<std::int64_t>> {
      if (rate.is_null()) return std::nullopt;
      auto n = json::expect_int64(rate);
      if (!n) return std::unexpected(std::move(n.error()));
      return *n;
    });
    if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
    return a;
  });
}

bool is_bare_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer holds
  // an IPv6 address, the larger of the two, and its content is not used.
  const std::string s(text);
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

}  // namespace quarn

/*
 * Reads and writes the small payload records, one reader and one to_value for each. The readers
 * differ only in a table of names, a count of required leading names and a callback that binds
 * indexes to members; read_record does the shared work. Only relayed data is decoded from base64
 * while reading, whereas a commitment stays text until sas_commit_bytes is called.
 */
#include "signal/payload_records.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "signal/detail/record_io.hpp"

namespace quarn {

using json::JsonResult;
using json::RecordReader;
using json::Value;
using detail::read_record;
using detail::set_if;

namespace {

// Has the shape that RecordReader::custom expects, so a value that is not a string or not base64
// fails the whole RelayData record through the usual error path.
JsonResult<std::vector<std::uint8_t>> expect_base64(const Value& v) {
  auto s = json::expect_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  auto bytes = base64_decode(*s);
  if (!bytes)
    return json::json_fail(json::ErrorCode::InvalidValue,
                           "invalid value: " + json::describe(v) + ", expected standard base64 with padding");
  return std::move(*bytes);
}

}  // namespace

JsonResult<SasCommit> read_sas_commit(const Value& v) {
  // The table order fixes the indexes used below. Only "commit" is required, so the other two must
  // stay behind it.
  static constexpr std::string_view f[] = {"commit", "phase", "epoch"};
  return read_record<SasCommit>(v, "SasCommit", f, 1, [](RecordReader& r, SasCommit& c) {
    r.text(0, c.commit).text(1, c.phase).uint(2, c.epoch);
  });
}

JsonResult<TurnConfig> read_turn_config(const Value& v) {
  static constexpr std::string_view f[] = {"urls", "username", "credential"};
  return read_record<TurnConfig>(v, "TurnConfig", f, 3, [](RecordReader& r, TurnConfig& t) {
    r.text_list(0, t.urls).text(1, t.username).text(2, t.credential);
  });
}

JsonResult<Assign> read_assign(const Value& v) {
  static constexpr std::string_view f[] = {"room"};
  return read_record<Assign>(v, "Assign", f, 1, [](RecordReader& r, Assign& a) { r.text(0, a.room); });
}

JsonResult<Candidate> read_candidate(const Value& v) {
  static constexpr std::string_view f[] = {"candidate"};
  return read_record<Candidate>(v, "Candidate", f, 1, [](RecordReader& r, Candidate& c) { r.text(0, c.candidate); });
}

JsonResult<Fingerprint> read_fingerprint(const Value& v) {
  static constexpr std::string_view f[] = {"fingerprint"};
  return read_record<Fingerprint>(v, "Fingerprint", f, 1,
                                  [](RecordReader& r, Fingerprint& x) { r.text(0, x.fingerprint); });
}

JsonResult<RelayData> read_relay_data(const Value& v) {
  static constexpr std::string_view f[] = {"data"};
  return read_record<RelayData>(v, "RelayData", f, 1,
                                [](RecordReader& r, RelayData& d) { r.custom(0, d.data, expect_base64); });
}

JsonResult<SignalError> read_signal_error(const Value& v) {
  // Here the message comes first and the code second, the reverse of ProtoError, which matters
  // when the record arrives as an array by position.
  static constexpr std::string_view f[] = {"message", "code", "minApp", "updateUrl"};
  return read_record<SignalError>(v, "SignalError", f, 1, [](RecordReader& r, SignalError& e) {
    r.text(0, e.message).text(1, e.code).text(2, e.min_app).text(3, e.update_url);
  });
}

JsonResult<Bye> read_bye(const Value& v) {
  static constexpr std::string_view f[] = {"message"};
  return read_record<Bye>(v, "Bye", f, 1, [](RecordReader& r, Bye& b) { r.text(0, b.message); });
}

// This is where the commitment's content is checked: read_sas_commit accepts any string, so a
// record that read well can still give none here.
std::optional<std::array<std::uint8_t, 32>> sas_commit_bytes(const SasCommit& c) {
  auto bytes = base64_decode(c.commit);
  // The length test must precede the copy, which writes as many bytes as it is given: 33 would run
  // past the array and 31 would leave its last byte unset.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::ranges::copy(*bytes, out.begin());
  return out;
}

Value to_value(const SasCommit& c) {
  json::Object o;
  o.set("commit", c.commit);
  set_if(o, "phase", c.phase);
  // Zero stands for absent, and a reader that finds no epoch leaves the default 0, so leaving it
  // out loses nothing.
  if (c.epoch != 0) o.set("epoch", c.epoch);
  return o;
}

Value to_value(const TurnConfig& t) {
  json::Object o;
  // Written even when the list is empty, because read_turn_config requires all three members.
  o.set("urls", detail::text_array(t.urls));
  o.set("username", t.username);
  o.set("credential", t.credential);
  return o;
}

Value to_value(const Assign& a) { return detail::one_member("room", a.room); }

Value to_value(const Candidate& c) { return detail::one_member("candidate", c.candidate); }

Value to_value(const Fingerprint& f) { return detail::one_member("fingerprint", f.fingerprint); }

Value to_value(const RelayData& r) {
  return detail::one_member("data", base64_encode(r.data));
}

Value to_value(const SignalError& e) {
  json::Object o;
  o.set("message", e.message);
  set_if(o, "code", e.code);
  set_if(o, "minApp", e.min_app);
  set_if(o, "updateUrl", e.update_url);
  return o;
}

Value to_value(const Bye& b) { return detail::one_member("message", b.message); }

}  // namespace quarn

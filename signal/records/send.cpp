/*
 * Converts sends, the reply that starts one, the listing and the plan's rules to JSON and back.
 * The four rule members lie flat beside the other keys in both replies, so one pair of helpers
 * writes and reads them for the replies and for the rules alone. Each decoder opens a reader,
 * binds members by index, and gives out its record only once finish has succeeded.
 */
#include "signal/records/send.hpp"

#include "core/json_list.hpp"
#include "signal/records/nullable.hpp"

namespace quarn::records {

// Keys are set in alphabetical order. The array form follows the decoder's field list instead, so
// adding a member means choosing its place in each.
json::Object send_info_json(const SendInfo& s) {
  json::Object o;
  o.set("bytes", s.bytes);
  o.set("completedAt", nullable(s.completed_at));
  o.set("createdAt", s.created_at);
  o.set("downloads", s.downloads);
  o.set("expiresAt", s.expires_at);
  o.set("files", s.files);
  o.set("hasPassword", s.has_password);
  o.set("id", s.id);
  o.set("maxDownloads", nullable(s.max_downloads));
  o.set("message", nullable(s.message));
  o.set("name", nullable(s.name));
  o.set("token", nullable(s.token));
  o.set("url", nullable(s.url));
  return o;
}

json::JsonResult<SendInfo> decode_send_info(const json::Value& v) {
  static constexpr std::string_view fields[] = {"id",        "createdAt",   "expiresAt", "downloads",    "hasPassword",
                                                "files",     "bytes",       "name",      "message",      "completedAt",
                                                "token",     "url",         "maxDownloads"};
  // The seven required members are the first seven fields, so a count is enough here. A new
  // required member has to go in front of `name` and raise the count; a new optional one belongs
  // behind it.
  auto r = json::RecordReader::open(v, "SendInfo", fields, 7);
  if (!r) return std::unexpected(std::move(r.error()));
  SendInfo s;
  r->text(0, s.id)
      .int64(1, s.created_at)
      .int64(2, s.expires_at)
      .int64(3, s.downloads)
      .boolean(4, s.has_password)
      .uint(5, s.files)
      .uint(6, s.bytes)
      .custom(7, s.name, json::expect_optional_string)
      .custom(8, s.message, json::expect_optional_string)
      .custom(9, s.completed_at, json::expect_optional_int64)
      .custom(10, s.token, json::expect_optional_string)
      .custom(11, s.url, json::expect_optional_string)
      .custom(12, s.max_downloads, json::expect_optional_int64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return s;
}

namespace {

// Serves the rules on their own. The two reply decoders repeat these names at the end of their
// lists, and all three must keep this order because read_rules counts on from one start index.
constexpr std::string_view RULE_FIELDS[] = {"defaultTtlSecs", "limits", "maxFileBytes", "maxTtlSecs"};

// Adds to an object the caller already holds and makes no nested one for the rules, so a caller's
// own keys must differ from these four.
void set_rules(json::Object& o, const SendRules& rules) {
  o.set("defaultTtlSecs", rules.default_ttl_secs);
  o.set("limits", cloud_limits_json(rules.limits));
  o.set("maxFileBytes", rules.max_file_bytes);
  o.set("maxTtlSecs", rules.max_ttl_secs);
}

// The four rule members at `first` and after it in the reader's declared fields.
void read_rules(json::RecordReader& r, std::size_t first, SendRules& rules) {
  // With `first` at 3, `defaultTtlSecs` is read from slot 3, `limits` from 4, `maxFileBytes` from
  // 5 and `maxTtlSecs` from 6. Nothing may stand between the four in the caller's list.
  r.int64(first, rules.default_ttl_secs)
      .custom(first + 1, rules.limits, decode_cloud_limits)
      .uint(first + 2, rules.max_file_bytes)
      .int64(first + 3, rules.max_ttl_secs);
}

// On the wire the usage is an object with one member; in SendListing it is a bare number. This
// reader unwraps it, so {"bytes": 42} gives 42, and an object without `bytes` fails.
json::JsonResult<std::uint64_t> read_usage_bytes(const json::Value& v) {
  static constexpr std::string_view fields[] = {"bytes"};
  auto r = json::RecordReader::open(v, "SendUsage", fields, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  std::uint64_t bytes = 0;
  r->uint(0, bytes);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return bytes;
}

}  // namespace

json::Object send_rules_json(const SendRules& rules) {
  json::Object o;
  set_rules(o, rules);
  return o;
}

json::JsonResult<SendRules> decode_send_rules(const json::Value& v) {
  auto r = json::RecordReader::open(v, "SendRules", RULE_FIELDS, 4);
  if (!r) return std::unexpected(std::move(r.error()));
  SendRules out;
  // Starts at 0 because the rules are the whole record here.
  read_rules(*r, 0, out);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Object send_started_json(const SendStarted& s) {
  json::Object o;
  o.set("expiresAt", s.expires_at);
  o.set("id", s.id);
  o.set("path", s.path);
  set_rules(o, s.rules);
  return o;
}

json::JsonResult<SendStarted> decode_send_started(const json::Value& v) {
  static constexpr std::string_view fields[] = {"id", "path", "expiresAt", "defaultTtlSecs", "limits", "maxFileBytes",
                                                "maxTtlSecs"};
  // All seven fields are required: three of the reply's own and the four rules.
  auto r = json::RecordReader::open(v, "SendStarted", fields, 7);
  if (!r) return std::unexpected(std::move(r.error()));
  SendStarted out;
  r->text(0, out.id).text(1, out.path).int64(2, out.expires_at);
  // 3 is the index of `defaultTtlSecs`, just past the reply's own members. Adding a member before
  // it means raising this number and the count above.
  read_rules(*r, 3, out.rules);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Object send_listing_json(const SendListing& l) {
  json::Array sends;
  sends.reserve(l.sends.size());
  for (const SendInfo& s : l.sends) sends.emplace_back(send_info_json(s));
  // The stored byte count is wrapped in its own object, the form read_usage_bytes expects.
  json::Object usage;
  usage.set("bytes", l.usage_bytes);
  json::Object o;
  o.set("plan", l.plan);
  o.set("sends", std::move(sends));
  o.set("usage", std::move(usage));
  set_rules(o, l.rules);
  return o;
}

json::JsonResult<SendListing> decode_send_listing(const json::Value& v) {
  static constexpr std::string_view fields[] = {"plan", "sends", "usage", "defaultTtlSecs", "limits", "maxFileBytes",
                                                "maxTtlSecs"};
  auto r = json::RecordReader::open(v, "SendListing", fields, 7);
  if (!r) return std::unexpected(std::move(r.error()));
  SendListing out;
  // The lambda supplies the element decoder, since a custom reader is called with the value alone.
  // The listing's required `sends` may still be an empty list.
  r->text(0, out.plan)
      .custom(1, out.sends, [](const json::Value& list) { return json::read_list(list, decode_send_info); })
      .custom(2, out.usage_bytes, read_usage_bytes);
  read_rules(*r, 3, out.rules);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quarn::records

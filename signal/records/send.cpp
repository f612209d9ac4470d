#include "signal/records/send.hpp"

#include "signal/records/nullable.hpp"

namespace quarn::records {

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

}  // namespace quarn::records

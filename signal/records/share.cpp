#include "signal/records/share.hpp"

#include "core/json_list.hpp"
#include "signal/records/nullable.hpp"
#include "signal/records/record_shape.hpp"

namespace quarn::records {

json::Object share_created_json(const ShareCreated& created) {
  json::Object o;
  o.set("token", created.token);
  o.set("url", created.url);
  return o;
}

json::JsonResult<ShareCreated> decode_share_created(const json::Value& v) {
  static constexpr std::string_view fields[] = {"token", "url"};
  auto r = json::RecordReader::open(v, "ShareCreated", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  ShareCreated out;
  r->text(0, out.token).text(1, out.url);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Object share_info_json(const ShareInfo& info) {
  json::Object o;
  o.set("createdAt", info.created_at);
  o.set("downloads", info.downloads);
  o.set("expiresAt", nullable(info.expires_at));
  o.set("hasPassword", info.has_password);
  o.set("isDir", info.is_dir);
  o.set("maxDownloads", nullable(info.max_downloads));
  o.set("message", nullable(info.message));
  o.set("name", nullable(info.name));
  o.set("path", info.path);
  o.set("revoked", info.revoked);
  o.set("token", info.token);
  o.set("url", info.url);
  return o;
}

json::JsonResult<ShareInfo> decode_share_info(const json::Value& v) {
  static constexpr std::string_view fields[] = {"token",        "url",       "path",      "isDir",
                                                "hasPassword",  "expiresAt", "maxDownloads", "downloads",
                                                "createdAt",    "revoked",   "name",      "message"};
  static constexpr std::size_t required[] = {0, 1, 2, 3, 4, 7, 8, 9};
  auto r = open_record(v, {"ShareInfo", fields, required, 10});
  if (!r) return std::unexpected(std::move(r.error()));
  ShareInfo s;
  r->text(0, s.token)
      .text(1, s.url)
      .text(2, s.path)
      .boolean(3, s.is_dir)
      .boolean(4, s.has_password)
      .custom(5, s.expires_at, json::expect_optional_int64)
      .custom(6, s.max_downloads, json::expect_optional_int64)
      .int64(7, s.downloads)
      .int64(8, s.created_at)
      .boolean(9, s.revoked)
      .custom(10, s.name, json::expect_optional_string)
      .custom(11, s.message, json::expect_optional_string);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return s;
}

json::Object share_listing_json(std::span<const ShareInfo> shares) {
  json::Array items;
  items.reserve(shares.size());
  for (const ShareInfo& s : shares) items.emplace_back(share_info_json(s));
  json::Object o;
  o.set("shares", std::move(items));
  return o;
}

json::JsonResult<std::vector<ShareInfo>> decode_share_listing(const json::Value& v) {
  return json::read_list_record(v, "L", "shares", decode_share_info);
}

}  // namespace quarn::records

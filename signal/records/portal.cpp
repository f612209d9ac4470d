#include "signal/records/portal.hpp"

#include "core/json_list.hpp"
#include "signal/records/nullable.hpp"

namespace quarn::records {

json::Object portal_json(const Portal& portal) {
  json::Object o;
  o.set("bytes", portal.bytes);
  o.set("createdAt", portal.created_at);
  o.set("destPath", portal.dest_path);
  o.set("enabled", portal.enabled);
  o.set("expiresAt", nullable(portal.expires_at));
  o.set("hasPassword", portal.has_password);
  o.set("maxDailyBytes", portal.max_daily_bytes);
  o.set("maxPackageBytes", portal.max_package_bytes);
  o.set("message", portal.message);
  o.set("name", portal.name);
  o.set("notifyEmails", portal.notify_emails);
  o.set("packages", portal.packages);
  o.set("requireEmail", portal.require_email);
  o.set("revoked", portal.revoked);
  o.set("token", portal.token);
  o.set("url", portal.url);
  return o;
}

json::JsonResult<Portal> decode_portal(const json::Value& v) {
  // Every listing names the password state and the creation time; the rest is read when there.
  static constexpr std::string_view fields[] = {
      "hasPassword",   "createdAt", "token",        "url",          "name",    "message",
      "destPath",      "notifyEmails", "requireEmail", "enabled",   "revoked", "maxPackageBytes",
      "maxDailyBytes", "packages",  "bytes",        "expiresAt"};
  auto r = json::RecordReader::open(v, "Portal", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  Portal out;
  r->boolean(0, out.has_password)
      .int64(1, out.created_at)
      .text(2, out.token)
      .text(3, out.url)
      .text(4, out.name)
      .text(5, out.message)
      .text(6, out.dest_path)
      .text(7, out.notify_emails)
      .boolean(8, out.require_email)
      .boolean(9, out.enabled)
      .boolean(10, out.revoked)
      .uint(11, out.max_package_bytes)
      .uint(12, out.max_daily_bytes)
      .uint(13, out.packages)
      .uint(14, out.bytes)
      .custom(15, out.expires_at, json::expect_optional_int64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

json::Object portal_listing_json(std::span<const Portal> portals) {
  json::Array items;
  items.reserve(portals.size());
  for (const Portal& p : portals) items.emplace_back(portal_json(p));
  json::Object o;
  o.set("portals", std::move(items));
  return o;
}

json::JsonResult<std::vector<Portal>> decode_portal_listing(const json::Value& v) {
  return json::read_list_record(v, "PortalList", "portals", decode_portal);
}

json::Object portal_created_json(const PortalCreated& created) {
  json::Object o;
  o.set("token", created.token);
  o.set("url", created.url);
  return o;
}

json::JsonResult<PortalCreated> decode_portal_created(const json::Value& v) {
  static constexpr std::string_view fields[] = {"token", "url"};
  auto r = json::RecordReader::open(v, "PortalCreated", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  PortalCreated out;
  r->text(0, out.token).text(1, out.url);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quarn::records

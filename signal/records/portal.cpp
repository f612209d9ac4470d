/*
 * Converts portals, their listing and the short creation reply to JSON and back. The listing codec
 * applies the single-portal codec to each element. A full portal has an optional field among its
 * required ones and so opens through open_record, while the creation reply requires all its fields
 * and uses the record reader directly.
 */
#include "signal/records/portal.hpp"

#include "core/json_list.hpp"
#include "signal/records/nullable.hpp"
#include "signal/records/record_shape.hpp"

namespace quarn::records {

// Only the expiry goes through nullable; the other members are written as they are, so an empty
// message is an empty text, not null.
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
  static constexpr std::string_view fields[] = {
      "token",         "url",          "name",      "message", "destPath", "requireEmail",
      "hasPassword",   "maxPackageBytes", "maxDailyBytes", "notifyEmails", "expiresAt", "enabled",
      "revoked",       "createdAt",    "packages",  "bytes"};
  // `token`, `url`, `name` and `destPath`. An object may leave out `message` at index 3, but an
  // array must hold a value there to reach `destPath` at index 4, hence the minimum of five.
  static constexpr std::size_t required[] = {0, 1, 2, 4};
  auto r = open_record(v, {"Portal", fields, required, 5});
  if (!r) return std::unexpected(std::move(r.error()));
  // The defaults matter for absent keys: `requireEmail` and `enabled` start out true, so a reply
  // without them gives an enabled portal that asks for an email.
  Portal out;
  // Several neighbours share a type, such as the byte limits at 7 and 8, so a swapped index would
  // still compile and fill the wrong member.
  r->text(0, out.token)
      .text(1, out.url)
      .text(2, out.name)
      .text(3, out.message)
      .text(4, out.dest_path)
      .boolean(5, out.require_email)
      .boolean(6, out.has_password)
      .uint(7, out.max_package_bytes)
      .uint(8, out.max_daily_bytes)
      .text(9, out.notify_emails)
      .custom(10, out.expires_at, json::expect_optional_int64)
      .boolean(11, out.enabled)
      .boolean(12, out.revoked)
      .int64(13, out.created_at)
      .uint(14, out.packages)
      .uint(15, out.bytes);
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
  // Both fields are required and stand at the front, so the count 2 says it all and no shape is
  // needed.
  auto r = json::RecordReader::open(v, "PortalCreated", fields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  PortalCreated out;
  r->text(0, out.token).text(1, out.url);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quarn::records

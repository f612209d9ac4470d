/*
 * Converts the brand record to a JSON object and back. The writer sets its keys in one order while
 * the reader declares them in another, so neither list may be taken as the position guide for the
 * other.
 */
#include "signal/records/branding.hpp"

#include "signal/records/nullable.hpp"

namespace quarn::records {

json::Object branding_json(const Branding& b) {
  json::Object o;
  o.set("allowed", b.allowed);
  o.set("hasLogo", b.has_logo);
  o.set("logoBytes", nullable(b.logo_bytes));
  o.set("logoMime", nullable(b.logo_mime));
  o.set("name", b.name);
  o.set("updatedAt", nullable(b.updated_at));
  return o;
}

json::JsonResult<Branding> decode_branding(const json::Value& v) {
  static constexpr std::string_view fields[] = {"allowed", "name", "hasLogo", "logoMime", "logoBytes", "updatedAt"};
  // Every member may be absent: a client shows what the hub gave and defaults the rest.
  auto r = json::RecordReader::open(v, "Branding", fields, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  Branding out;
  // Each number is an index into `fields`, so moving a name there means renumbering here: 3 is
  // `logoMime`, 4 is `logoBytes`.
  r->boolean(0, out.allowed)
      .text(1, out.name)
      .boolean(2, out.has_logo)
      .custom(3, out.logo_mime, json::expect_optional_string)
      .custom(4, out.logo_bytes, json::expect_optional_u64)
      .custom(5, out.updated_at, json::expect_optional_int64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quarn::records

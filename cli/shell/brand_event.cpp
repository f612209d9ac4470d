/*
 * Builds the brand event as a JSON object, passing the optional fields through or_null so that
 * their keys are present even when the values are not.
 */
#include "cli/shell/brand_event.hpp"

namespace quarn::cli {

namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

json::Value brand_json(const BrandSettings& b) {
  json::Object o;
  o.set("event", "brand");
  o.set("allowed", b.allowed);
  o.set("name", b.name);
  o.set("hasLogo", b.has_logo);
  o.set("logoMime", or_null(b.logo_mime));
  o.set("logoBytes", or_null(b.logo_bytes));
  o.set("updatedAt", or_null(b.updated_at));
  return o;
}

}  // namespace quarn::cli

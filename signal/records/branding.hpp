#pragma once
// The account's brand as the hub answers every brand request.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quarn::records {

// Written with all six keys, a missing value as null; read with every member optional (false, the
// empty text, none), only the last three nullable, and an array form of at most six.
struct Branding {
  bool allowed = false;  // the plan shows the brand
  std::string name;
  bool has_logo = false;                    // `hasLogo`
  std::optional<std::string> logo_mime;     // `logoMime`
  std::optional<std::uint64_t> logo_bytes;  // `logoBytes`
  std::optional<std::int64_t> updated_at;   // `updatedAt`, Unix seconds
  friend bool operator==(const Branding&, const Branding&) = default;
};
json::Object branding_json(const Branding& b);
json::JsonResult<Branding> decode_branding(const json::Value& v);

}  // namespace quarn::records

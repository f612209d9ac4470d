#pragma once
// The branding event the portal and branding commands print.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quarn::cli {

// Branding settings as the hub reports them.
struct BrandSettings {
  bool allowed = false;
  std::string name;
  bool has_logo = false;
  std::optional<std::string> logo_mime;
  std::optional<std::uint64_t> logo_bytes;
  std::optional<std::int64_t> updated_at;
};

// {"event":"brand", allowed, name, hasLogo, logoMime, logoBytes, updatedAt}; absent values null.
json::Value brand_json(const BrandSettings& b);

}  // namespace quarn::cli

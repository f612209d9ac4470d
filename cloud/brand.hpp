#pragma once
// The account's brand as the hub answers every brand request, and the logo upload: the picture's
// bytes go as the body with their media type and size in the headers.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/json.hpp"

namespace quarn::cloud {

// The largest logo the hub stores.
inline constexpr std::uint64_t LOGO_MAX_BYTES = 524288;

struct Branding {
  bool allowed = false;  // the plan shows the brand
  std::string name;
  bool has_logo = false;                   // `hasLogo`
  std::optional<std::string> logo_mime;    // `logoMime`
  std::optional<std::uint64_t> logo_bytes;  // `logoBytes`
  std::optional<std::int64_t> updated_at;  // `updatedAt`, Unix seconds
  friend bool operator==(const Branding&, const Branding&) = default;
};

// `allowed`, `name` and `hasLogo` required; the others may be absent or null.
json::JsonResult<Branding> decode_branding(const json::Value& v);

// PUT /branding/logo. A type other than PNG, JPEG or WebP, or more than LOGO_MAX_BYTES, is refused
// before anything is sent.
boost::asio::awaitable<CloudResult<Branding>> upload_brand_logo(const CloudClient& client, std::string bytes,
                                                                std::string media_type);

}  // namespace quarn::cloud

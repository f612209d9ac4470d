#pragma once
// The account's brand as the hub answers every brand request: reading it, naming it, the logo's
// upload (the picture's bytes as the body with their media type and size in the headers), its
// removal and its fetch.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/json.hpp"
#include "signal/records/branding.hpp"

namespace quarn::cloud {

// The largest logo the hub stores.
inline constexpr std::uint64_t LOGO_MAX_BYTES = 524288;

// The brand as signal/records reads it.
using records::Branding;
using records::decode_branding;

// PUT /branding/logo. A type other than PNG, JPEG or WebP, or more than LOGO_MAX_BYTES, is refused
// before anything is sent.
boost::asio::awaitable<CloudResult<Branding>> upload_brand_logo(const CloudClient& client, std::string bytes,
                                                                std::string media_type);

// GET /branding.
boost::asio::awaitable<CloudResult<Branding>> get_branding(const CloudClient& client);

// PUT /branding {"name": name}; the empty name clears it. The name's rules are the hub's.
boost::asio::awaitable<CloudResult<Branding>> set_brand_name(const CloudClient& client, std::string name);

// DELETE /branding/logo.
boost::asio::awaitable<CloudResult<Branding>> delete_brand_logo(const CloudClient& client);

// The stored logo: its bytes, and the hub's Content-Type before any ";" and trimmed, letter case
// kept (empty when the header is missing or holds anything but tab and visible ASCII).
struct BrandLogo {
  std::string bytes;
  std::string media_type;
};
// GET /branding/logo; none when the hub has no logo (404, its body unread). A body that cannot be
// read, or one longer than `limit` bytes, is "logo: <cause>".
boost::asio::awaitable<CloudResult<std::optional<BrandLogo>>> fetch_brand_logo(const CloudClient& client,
                                                                               std::size_t limit = 32 * 1024 * 1024);

}  // namespace quarn::cloud

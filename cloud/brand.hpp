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

}  // namespace quarn::cloud

#include "cloud/brand.hpp"

#include <fmt/core.h>

#include "cloud/request.hpp"
#include "core/text.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

bool logo_type(std::string_view mime) { return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp"; }

}  // namespace

asio::awaitable<CloudResult<Branding>> upload_brand_logo(const CloudClient& client, std::string bytes,
                                                         std::string media_type) {
  const std::string mime(trim_white_space(media_type));
  if (!logo_type(mime))
    co_return std::unexpected(CloudError::message(
        ErrorKind::Invalid, fmt::format("unsupported image type {} (use PNG, JPEG or WebP)", mime)));
  if (bytes.size() > LOGO_MAX_BYTES)
    co_return std::unexpected(CloudError::message(
        ErrorKind::Invalid,
        fmt::format("logo too large ({}; max {})", format_size(bytes.size()), format_size(LOGO_MAX_BYTES))));
  http::StreamRequest r;
  r.method = "PUT";
  r.url = client.base_url + "/branding/logo";
  r.headers.push_back({"Content-Type", mime});
  r.headers.push_back({"x-quarn-size", std::to_string(bytes.size())});
  r.body = std::move(bytes);
  auto sending = cloud_request(client, std::move(r));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto brand = decode_branding(*reply);
  if (!brand) co_return std::unexpected(CloudError::message(ErrorKind::Invalid, "bad response: " + brand.error().text()));
  co_return std::move(*brand);
}

}  // namespace quarn::cloud

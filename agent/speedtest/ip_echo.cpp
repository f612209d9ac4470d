/*
 * Finds this machine's public address by asking an HTTP service and accepting nothing but a bare
 * address in reply. lookup_public_address runs ask_ip_echo on the blocking pool, and ask_ip_echo
 * hands the body to read_ip_echo_body for checking. A failed step ends in an empty optional, so
 * callers learn that there is no address but not why.
 */
#include "agent/speedtest/ip_echo.hpp"

#include <cctype>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/ip_address.hpp"

#ifndef QUARN_IP_ECHO_URL
#define QUARN_IP_ECHO_URL "https://api.ipify.org"
#endif

namespace quarn {

std::string ip_echo_url() {
  if (const auto wanted = env_value("QUARN_IP_ECHO_URL")) {
    if (auto parts = http::split_url(trim_white_space(*wanted)); parts && http::is_loopback_host(parts->host))
      return std::string(trim_white_space(*wanted));
  }
  return QUARN_IP_ECHO_URL;
}

std::optional<std::string> read_ip_echo_body(std::string_view body) {
  const std::string_view text = trim_white_space(body);
  if (text.empty() || text.size() > 45) return std::nullopt;
  // Only the characters of an address's own spelling: no zone, prefix or port slips through.
  for (const char c : text)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return std::nullopt;
  if (!IpAddress::parse(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> ask_ip_echo(const http::Client& client, const std::string& url) {
  http::Request req;
  req.url = url;
  auto res = client.send(req);
  if (!res) return std::nullopt;
  return read_ip_echo_body(res->body);
}

boost::asio::awaitable<std::optional<std::string>> lookup_public_address(std::string url,
                                                                         std::chrono::milliseconds limit) {
  auto ask = [url = std::move(url), limit]() -> Result<std::optional<std::string>> {
    http::ClientOptions options;
    options.timeout = limit;
    options.connect_timeout = limit;
    options.max_body_bytes = 4096;
    auto client = http::Client::create(options);
    if (!client) return std::optional<std::string>();
    return ask_ip_echo(*client, url);
  };
  auto asking = spawn_blocking(std::move(ask));
  auto asked = co_await std::move(asking);
  // An error from the blocking task also becomes none.
  co_return asked ? std::move(*asked) : std::nullopt;
}

}  // namespace quarn

#include "nat/env.hpp"

#include <cstdlib>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "core/text.hpp"

namespace quarn {

namespace {

// The variable trimmed; none when unset or blank.
std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view t = trim_white_space(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The host of a URL that Boost.URL refused: after the scheme and any user-info, up to the path,
// without the port (a bracketed IPv6 literal is kept whole).
std::string host_by_hand(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    return std::string(close == std::string_view::npos ? url : url.substr(0, close + 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace

std::string relay_tcp_from_env(std::string_view signal_url) {
  if (auto relay = env_trimmed("QUARN_RELAY_TCP")) return *relay;
  std::string text(signal_url);
  if (text.find("://") == std::string::npos) text = "wss://" + text;
  std::string host;
  // encoded_host keeps an IPv6 literal's brackets, as a host:port text needs them.
  if (auto url = boost::urls::parse_uri(text); url && url->has_authority()) host = std::string(url->encoded_host());
  else host = host_by_hand(signal_url);
  return fmt::format("{}:{}", host, RELAY_TCP_PORT);
}

}  // namespace quarn

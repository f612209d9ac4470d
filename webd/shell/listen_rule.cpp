#include "webd/shell/listen_rule.hpp"

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/text.hpp"
#include "webd/http/host_rules.hpp"

namespace quarn::webd {

bool is_loopback_addr(std::string_view addr) { return is_loopback_host(host_part(addr)); }

std::vector<std::string> parse_allowed_hosts(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (!value || !is_valid_utf8(*value)) return out;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    std::string piece(trim_white_space(rest.substr(0, comma)));
    if (!piece.empty()) {
      for (char& c : piece)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(std::move(piece));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> allowed_hosts_from_env() {
  const auto value = env_value(ALLOWED_HOSTS_VAR);
  return parse_allowed_hosts(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::optional<std::string> listen_refusal(std::string_view addr, const std::vector<std::string>& allowed_hosts) {
  if (is_loopback_addr(addr) || !allowed_hosts.empty()) return std::nullopt;
  return fmt::format(
      "quarnd: refusing to bind non-loopback address {} without QUARN_WEBD_ALLOWED_HOSTS set — export it to the "
      "hostname(s) you will reach the UI by (e.g. QUARN_WEBD_ALLOWED_HOSTS={}) to opt into network exposure, or "
      "bind 127.0.0.1.",
      addr, "mybox.local");
}

std::optional<std::string> exposure_warning(std::string_view addr) {
  if (is_loopback_addr(addr)) return std::nullopt;
  return fmt::format(
      "quarnd: warning: listening on {}, reachable from other machines over plain HTTP; anyone who can read "
      "the traffic can read the access token and use this daemon",
      addr);
}

bool should_open_browser(std::optional<bool> choice, std::string_view addr) {
  return choice ? *choice : is_loopback_addr(addr);
}

std::string base_url(std::string_view addr) { return fmt::format("http://{}/", addr); }

std::string entry_url(std::string_view addr, std::string_view token) {
  return fmt::format("http://{}/?{}={}", addr, "token", token);
}

}  // namespace quarn::webd

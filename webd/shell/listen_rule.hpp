#pragma once
// Which listen addresses the daemon accepts: loopback ones always, any other only when the host
// names by which the page is reached are listed in QUARN_WEBD_ALLOWED_HOSTS.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::webd {

inline constexpr std::string_view ALLOWED_HOSTS_VAR = "QUARN_WEBD_ALLOWED_HOSTS";

// Whether the host of "host:port" or "[v6]:port" is a loopback one: exactly "::1", "localhost" or
// "127.0.0.1", an IPv4 address in 127.0.0.0/8, or the IPv6 address ::1. Other letter cases and an
// empty host (an unbracketed "::1:7777") are not.
bool is_loopback_addr(std::string_view addr);

// The list split at ",", each piece trimmed, empty pieces dropped, ASCII letters lower-cased.
std::vector<std::string> parse_allowed_hosts(std::optional<std::string_view> value);
// The variable as the environment gives it (unset or not UTF-8: empty).
std::vector<std::string> allowed_hosts_from_env();

// The line that refuses `addr`, or none when it may be bound.
std::optional<std::string> listen_refusal(std::string_view addr, const std::vector<std::string>& allowed_hosts);

// The warning a reachable (non-loopback) address gets once it is accepted, or none for loopback.
std::optional<std::string> exposure_warning(std::string_view addr);

// Whether the browser opens: the explicit choice, else exactly for a loopback address.
bool should_open_browser(std::optional<bool> choice, std::string_view addr);

// "http://{addr}/" and "http://{addr}/?token={token}", from the address as typed.
std::string base_url(std::string_view addr);
std::string entry_url(std::string_view addr, std::string_view token);

}  // namespace quarn::webd

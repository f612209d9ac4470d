#pragma once
// This machine's public address as an outside IP-echo service sees it: a plain GET answered with the
// caller's address as text. The speed test and the GUI's transfers ask the same service.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http.hpp"

namespace quarn {

inline constexpr std::chrono::seconds IP_ECHO_LIMIT{6};

// The build's service; QUARN_IP_ECHO_URL replaces it only when it names a loopback host over http
// or https, so a test can answer and nothing else can learn where the question goes.
std::string ip_echo_url();

// The body trimmed of white space when that is exactly an IPv4 or IPv6 address; none otherwise.
std::optional<std::string> read_ip_echo_body(std::string_view body);

// One question on `client`; none when the request fails or the answer is no address. The status
// is not examined: some services answer with the address whatever it is.
std::optional<std::string> ask_ip_echo(const http::Client& client, const std::string& url);

// The same with a client of its own bounded by `limit`, run on the blocking pool.
boost::asio::awaitable<std::optional<std::string>> lookup_public_address(
    std::string url = ip_echo_url(), std::chrono::milliseconds limit = IP_ECHO_LIMIT);

}  // namespace quarn

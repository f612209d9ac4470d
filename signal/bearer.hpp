#pragma once
// Which hubs may receive the user's bearer token, and where the token comes from: a stored token
// the front ends keep current, and an optional provider the daemon installs that fetches a fresh one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quarn {

// A call yields an operation that completes with the current access token, or none.
using SignalTokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// Replaces the stored token (none clears it).
void set_signal_bearer(std::optional<std::string> token);
std::optional<std::string> signal_bearer();
// "Bearer <token>", or none without a token or when that text cannot be a header value.
std::optional<std::string> signal_bearer_header();

// Installs the provider (an empty function removes it).
void set_signal_token_provider(SignalTokenProvider provider);
SignalTokenProvider signal_token_provider();

// QUARN_SIGNAL_TRUSTED_HOSTS split at commas, trimmed, lower-cased, empty items dropped.
std::vector<std::string> trusted_hosts_from_env();

// Loopback hosts are trusted over ws and wss; any other host only over wss, and only when it is a
// built-in hub host or listed in QUARN_SIGNAL_TRUSTED_HOSTS (exact host, no port or wildcard).
bool is_trusted_signal_host(std::string_view url);

// The same rule for the hub's HTTP bases (storage, tags, profile keys): loopback over http or
// https, any other host only over https and only when built in or listed.
bool is_trusted_hub_base(std::string_view url);

// A header value may not hold control characters other than tab, nor DEL.
bool valid_header_value(std::string_view value);

}  // namespace quarn

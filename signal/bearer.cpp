/*
 * Holds the process-wide bearer token and token provider, and judges by URL which hubs may be
 * given a token. Setters and getters copy values under a lock, so callers hold no lock afterwards.
 * The host checks reduce a URL to its bare host and try loopback, then the scheme, then the
 * built-in and listed hosts. The two halves are not joined: signal_bearer_header knows no URL, so
 * a caller has to ask about the host itself.
 */
#include "signal/bearer.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "core/version.hpp"

namespace quarn {

namespace {

// Each value has its own lock, so reading the token never waits for a change of provider.
struct TokenState {
  std::shared_mutex token_mutex;
  std::optional<std::string> token;
  std::shared_mutex provider_mutex;
  SignalTokenProvider provider;
};

TokenState& token_state() {
  static TokenState state;
  return state;
}

// Length of the white-space character (ASCII or Unicode) that starts or ends `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::string_view multi[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  for (auto m : multi)
    if (s.starts_with(m)) return m.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // The sequences in leading_space are two or three bytes long, so both tails are tried. The match
  // must cover the whole tail: for " x" it is 1, not 2, and nothing is cut.
  for (std::size_t n : {2u, 3u})
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// "[::1]" becomes "::1", the form that make_address and the host comparisons expect.
std::string strip_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return ascii_lower(host);
}

std::string builtin_host(const char* url) {
  auto u = parse_absolute_uri(url);
  // An empty result matches nothing, because both callers have already refused an empty host.
  if (!u) return {};
  return strip_brackets(u->encoded_host());
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6().is_loopback();
}

}  // namespace

void set_signal_bearer(std::optional<std::string> token) {
  auto& s = token_state();
  std::unique_lock lock(s.token_mutex);
  s.token = std::move(token);
}

std::optional<std::string> signal_bearer() {
  auto& s = token_state();
  std::shared_lock lock(s.token_mutex);
  return s.token;
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Without the cast, bytes from 0x80 up could be negative and fail the test; as it is, UTF-8
    // passes and line breaks are refused.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> signal_bearer_header() {
  auto token = signal_bearer();
  if (!token) return std::nullopt;
  std::string header = "Bearer " + *token;
  if (!valid_header_value(header)) return std::nullopt;
  return header;
}

void set_signal_token_provider(SignalTokenProvider provider) {
  auto& s = token_state();
  std::unique_lock lock(s.provider_mutex);
  s.provider = std::move(provider);
}

// Returns a copy, so the provider is called with no lock held.
SignalTokenProvider signal_token_provider() {
  auto& s = token_state();
  std::shared_lock lock(s.provider_mutex);
  return s.provider;
}

std::vector<std::string> trusted_hosts_from_env() {
  std::vector<std::string> hosts;
  const auto raw = env_value("QUARN_SIGNAL_TRUSTED_HOSTS");
  if (!raw) return hosts;
  std::string_view rest(*raw);
  for (;;) {
    // Without a comma left, substr takes the whole rest and the loop ends after it: "Hub-A, ,b"
    // gives "hub-a" and "b".
    const auto comma = rest.find(',');
    auto item = trim(rest.substr(0, comma));
    if (!item.empty()) hosts.push_back(ascii_lower(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return hosts;
}

namespace {

// One rule for the hub's WebSocket and HTTP bases: loopback over either scheme of the pair, any
// other host only over the secure one and only when built in or listed.
bool trusted_base(std::string_view url, std::string_view plain, std::string_view secure) {
  auto u = parse_absolute_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  const auto scheme = ascii_lower(u->scheme());
  if (scheme != plain && scheme != secure) return false;
  // Only the host is compared; a user name before "@" or a port plays no part.
  const auto host = strip_brackets(u->encoded_host());
  if (host.empty()) return false;
  // Has to come before the test for the secure scheme, which would otherwise turn away plain
  // loopback.
  if (is_loopback_host(host)) return true;
  if (scheme != secure) return false;
  if (host == builtin_host(DEFAULT_SIGNAL_URL) || host == builtin_host(LEGACY_SIGNAL_URL)) return true;
  for (const auto& listed : trusted_hosts_from_env())
    if (listed == host) return true;
  return false;
}

}  // namespace

bool is_trusted_signal_host(std::string_view url) {
  auto u = parse_absolute_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  const auto host = strip_brackets(u->encoded_host());
  if (host.empty()) return false;
  if (is_loopback_host(host)) return true;
  if (u->scheme() != "wss") return false;
  // trusted_base makes the same built-in and listed checks, so a change to the host rule belongs
  // in both.
  if (host == builtin_host(DEFAULT_SIGNAL_URL) || host == builtin_host(LEGACY_SIGNAL_URL)) return true;
  for (const auto& listed : trusted_hosts_from_env())
    if (listed == host) return true;
  return false;
}

// The order of the schemes matters: the second is the one demanded of hosts that are not loopback.
bool is_trusted_hub_base(std::string_view url) { return trusted_base(url, "http", "https"); }

}  // namespace quarn

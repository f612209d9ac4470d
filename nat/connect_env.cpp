/*
 * Turns environment variables into connection settings: TURN servers with their credentials, the
 * TCP relay's host and port, and the addresses to advertise. Each public function tries its
 * variable first and falls back step by step, so blank settings act like missing ones. Comma lists
 * go through the readers in nat/connect_settings.cpp, and key material is wiped once used.
 */
#include "nat/connect_env.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "platform/lan_addresses.hpp"
#include "transport/socket_address.hpp"

namespace quarn {

namespace {

// Wipes the caller's `secret` as well, which is why it is taken by non-const reference; it holds
// only zero bytes afterwards. SHA-1 gives 20 bytes, so the result is 28 characters long.
std::string turn_rest_credential(std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  std::string out = base64_encode(std::span<const std::uint8_t>(mac, len));
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  OPENSSL_cleanse(mac, sizeof mac);
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

// "10.0.0.5:50000", "[2001:db8::1]:50000".
std::string with_port(const IpAddress& ip, std::uint16_t port) {
  return SocketAddress::parse(ip.to_string(), port)->to_string();
}

// The host of a URL that Boost.URL refused: after the scheme and any user-info, up to the path,
// without the port (a bracketed IPv6 literal is kept whole).
std::string host_by_hand(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    // An unclosed bracket returns all that is left, as there is no sure place to cut.
    return std::string(close == std::string_view::npos ? url : url.substr(0, close + 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

std::vector<TurnServer> turn_from_env() {
  const auto urls = env_trimmed("QUARN_TURN_URL");
  if (!urls) return {};
  std::string username;
  std::string credential;
  if (auto secret = env_trimmed("QUARN_TURN_SECRET")) {
    // The expiry must be fixed first because the credential is computed over it: at 1700000000 the
    // name is "1700003600".
    username = std::to_string(unix_now_seconds() + TURN_CREDENTIAL_SECONDS);
    credential = turn_rest_credential(*secret, username);
  } else {
    username = env_or_empty("QUARN_TURN_USER");
    credential = env_or_empty("QUARN_TURN_PASS");
  }
  auto servers = turn_server_list(*urls, username, credential);
  // The entries hold their own copies, so wiping this local one leaves them intact.
  OPENSSL_cleanse(credential.data(), credential.size());
  return servers;
}

std::string relay_tcp_from_env(std::string_view signal_url, std::uint16_t hub_relay_port) {
  if (auto relay = env_trimmed("QUARN_RELAY_TCP")) return *relay;
  std::string text(signal_url);
  // An absolute URI needs a scheme, so a bare "host:9000" gets one before parsing; only the host
  // is used, so the choice does not show.
  if (text.find("://") == std::string::npos) text = "wss://" + text;
  std::string host;
  // encoded_host keeps an IPv6 literal's brackets, as a host:port text needs them.
  if (auto url = parse_absolute_uri(text); url && url->has_authority()) host = std::string(url->encoded_host());
  else host = host_by_hand(signal_url);
  return fmt::format("{}:{}", host, hub_relay_port != 0 ? hub_relay_port : RELAY_TCP_PORT);
}

std::string advertise_ips_from_env(std::uint16_t port, const std::vector<platform::AdapterAddress>& adapters) {
  std::vector<std::string> out;
  if (const auto value = env_value("QUARN_ADVERTISE_IP")) {
    // The TURN list reader is the one comma-list reader: only its trimmed piece is used here.
    std::string_view rest = *value;
    while (auto piece = next_list_item(rest, {}, {})) {
      if (auto ip = IpAddress::parse(piece->url)) out.push_back(with_port(*ip, port));
      else out.push_back(fmt::format("{}:{}", piece->url, port));
    }
    // A value of only commas and blanks yields no pieces and falls through to the LAN addresses.
    if (!out.empty()) return join(out);
  }
  for (const auto& ip : lan_ipv4_addrs(adapters)) out.push_back(with_port(ip, port));
  if (out.empty()) return fmt::format("127.0.0.1:{}", port);
  return join(out);
}

std::string advertise_ips_from_env(std::uint16_t port) {
  return advertise_ips_from_env(port, platform::enumerate_adapter_addresses());
}

}  // namespace quarn

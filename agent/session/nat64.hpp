#pragma once
// The sender's half of the direct HTTPS rung: the receiver's advertised "host:port" list turned into
// dialable addresses (with NAT64-synthesised IPv6 ones for IPv6-only networks), staggered
// reachability probes, then the pinned TLS-over-TCP connect, winner first. Host names are resolved
// through a seam: the system resolver on the blocking pool in the product, scripted answers in tests.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "nat/dial.hpp"
#include "platform/ip_address.hpp"
#include "transport/https/https_conn.hpp"
#include "transport/socket_address.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

inline constexpr std::string_view NO_CANDIDATES_TEXT = "no candidate addresses";
// Each https_connect of the dial gets this long.
inline constexpr std::chrono::milliseconds HTTPS_CONNECT_LIMIT{4'000};
// The name whose answers reveal a NAT64 prefix, and the two addresses it stands for.
inline constexpr std::string_view NAT64_DISCOVERY_NAME = "ipv4only.arpa";

// The addresses of `host` with `port` in the resolver's order, or the resolver's error text.
using HostResolver =
    std::function<boost::asio::awaitable<Result<std::vector<SocketAddress>>>(std::string host, std::string port)>;

// getaddrinfo (stream sockets, either family) on the blocking pool.
boost::asio::awaitable<Result<std::vector<SocketAddress>>> system_resolve(std::string host, std::string port);

// "host:port" (an IPv6 literal may be bracketed) to the first address the resolver gives. Errors:
// "https: no address for {text}", "https: cannot resolve {text}: {resolver's text}". No time limit.
boost::asio::awaitable<Result<SocketAddress>> resolve_https_host(std::string text, HostResolver resolve = {});

// The IP part of a socket address (0.0.0.0 for an empty one).
IpAddress ip_of(const SocketAddress& address);

// 10/8, 127/8, 169.254/16, 100.64/10, 172.16/12 and 192.168/16: never given a NAT64 twin.
bool is_private_ipv4(const IpAddress& ip);

using Nat64Prefix = std::array<std::uint8_t, 12>;

// The first 96 bits of the first IPv6 answer whose last 32 bits are 192.0.0.170 or 192.0.0.171.
std::optional<Nat64Prefix> nat64_prefix_from(const std::vector<SocketAddress>& answers);

// Appends prefix + IPv4 bytes (port kept, flow information and scope 0) for every public IPv4
// candidate, in list order, unless already present. Nothing without a prefix.
void add_nat64_candidates(std::vector<SocketAddress>& candidates, const std::optional<Nat64Prefix>& prefix);

// A NAT64 prefix discovered at most once: callers arriving during the lookup wait for it and share
// its outcome, a failed lookup included. A caller dropped mid-lookup hands the lookup on to the next.
class Nat64Cell {
 public:
  Nat64Cell();
  boost::asio::awaitable<std::optional<Nat64Prefix>> get(HostResolver resolve);
  // The process's cell.
  static Nat64Cell& process();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// QUARN_HTTPS_FULL_REDIAL, trimmed, exactly "1".
bool https_full_redial_from_env();

struct HttpsDialed {
  std::shared_ptr<HttpsConn> conn;
  SocketAddress peer;
};

using HttpsProbe =
    std::function<boost::asio::awaitable<Result<SocketAddress>>(SocketAddress peer, std::size_t position, DialTiming timing)>;
using HttpsConnector = std::function<boost::asio::awaitable<Result<std::shared_ptr<HttpsConn>>>(SocketAddress peer)>;

// Seams for tests; the defaults are the product's.
struct HttpsDialSeams {
  HostResolver resolve;        // empty: system_resolve
  Nat64Cell* nat64 = nullptr;  // none: the process's cell
  DialTiming probe_timing{};   // 300 ms between probe starts, 4 s per probe
  std::chrono::milliseconds connect_limit = HTTPS_CONNECT_LIMIT;
  HttpsProbe probe;            // empty: https_dial_attempt
  HttpsConnector connect;      // empty: https_connect in direct mode
  HttpsDialOptions connect_options{};
};

// The candidates of a `tcp` text: pieces split at ",", trimmed, empty ones skipped, resolved,
// unusable peer addresses refused, duplicates dropped. `last_error` holds the last failure.
boost::asio::awaitable<std::vector<SocketAddress>> https_candidates(std::string tcp, HostResolver resolve,
                                                                   std::string& last_error);

// Candidates, NAT64 twins, staggered probes, then https_connect winner first (the rest in list order
// only with a winner or QUARN_HTTPS_FULL_REDIAL). The one error text is "https: could not reach the
// receiver at any advertised address [{tcp}] — … (last: {last error})".
boost::asio::awaitable<Result<HttpsDialed>> https_dial(std::string tcp, PairingToken token, std::string peer_fp,
                                                       TlsIdentity identity, std::vector<LocalInterface> lanes,
                                                       HttpsDialSeams seams = {});

}  // namespace quarn

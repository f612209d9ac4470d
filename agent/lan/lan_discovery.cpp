#include "agent/lan/lan_discovery.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/lan/lan_beacon.hpp"
#include "agent/lan/lan_socket.hpp"
#include "core/env.hpp"
#include "core/on_strand.hpp"
#include "core/text.hpp"
#include "nat/route.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_conn.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/udp_socket.hpp"

#ifndef QUARN_DOWNLOAD_URL
#define QUARN_DOWNLOAD_URL "https://quarn.app/download"
#endif

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto RECEIVER_BEACON_EVERY = 500ms;
constexpr auto RECEIVER_POLL = 300ms;
constexpr auto SENDER_POLL = 500ms;
constexpr int SENDER_BEACONS = 5;
constexpr auto SENDER_BEACON_GAP = 80ms;
constexpr auto DIAL_LIMIT = 5s;
constexpr auto ACCEPT_LIMIT = 15s;

using LanNotice = std::function<void(const std::string&)>;

void tell(const LanNotice& notice, const std::string& line) {
  if (notice) notice(line);
}

using ConnResult = Result<std::shared_ptr<QuicConnection>>;
// Room for the one result, so a finished handshake never waits for a reader that has gone.
using ConnChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ConnResult)>;

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::uint64_t current_window() { return lan_time_window(std::chrono::system_clock::now()); }

std::string timeout_text(Role role, bool other_version_seen) {
  if (other_version_seen) {
    return fmt::format(
        "LAN discovery timed out — a peer is here but running a different quarn version; both devices need a "
        "compatible version (update at {})",
        lan_download_page());
  }
  return fmt::format("LAN discovery timed out — {}",
                     role == Role::Sender ? "no host found on this network" : "no peer answered on this network");
}

// "1.2.3.4:80" or "[2001:db8::1]:80".
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view ip;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    ip = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    ip = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  const auto parsed_ip = IpAddress::parse(ip);
  if (number > 65535 || !parsed_ip || parsed_ip->is_v6() != text.starts_with('[')) return std::nullopt;
  return SocketAddress::parse(ip, static_cast<std::uint16_t>(number));
}

std::vector<SocketAddress> parse_address_list(std::string_view list) {
  std::vector<SocketAddress> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto piece = trim_white_space(list.substr(0, comma));
    if (auto a = parse_socket_address(piece)) out.push_back(*a);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Listens until a beacon of the other role arrives that carries what this role needs (the
// fingerprint on the receiving side, the addresses on the sending side) from a compatible version.
// `announce`, when set, goes out every 500 ms with the current window.
asio::awaitable<Result<LanBeacon>> listen_for_peer(LanSocket& socket, const LanBeaconKey& key,
                                                   std::chrono::milliseconds limit, Role role,
                                                   const std::optional<LanBeacon>& announce) {
  const auto start = Clock::now();
  auto last_beacon = start - RECEIVER_BEACON_EVERY;
  const auto poll = announce ? std::chrono::milliseconds(RECEIVER_POLL) : std::chrono::milliseconds(SENDER_POLL);
  const std::uint8_t wanted = role == Role::Receiver ? 0 : 1;
  bool other_version_seen = false;
  for (;;) {
    // Nobody came within the wait the caller gave: a new attempt would only wait again (kind NotFound
    // is not retried), so the wait bounds the whole search.
    if (Clock::now() - start > limit) co_return fail(ErrorKind::NotFound, timeout_text(role, other_version_seen));
    if (announce && Clock::now() - last_beacon >= RECEIVER_BEACON_EVERY) {
      LanBeacon b = *announce;
      b.window = current_window();
      (void)socket.send(build_lan_beacon(key, b));
      last_beacon = Clock::now();
    }
    auto receiving = socket.receive(poll);
    auto received = co_await std::move(receiving);
    if (!received) continue;
    auto beacon = parse_lan_beacon(key, *received, current_window());
    if (!beacon || beacon->advertises != wanted) continue;
    const std::string& needed = role == Role::Receiver ? beacon->cert_fingerprint : beacon->addr_list;
    if (needed.empty()) continue;
    if (!lan_revision_compatible(*beacon)) {
      other_version_seen = true;
      continue;
    }
    co_return std::move(*beacon);
  }
}

// Waits for the connection task's result until `deadline`; nothing when the deadline came first
// (the task is left to end on its own, and a connection it still makes is dropped and closed).
asio::awaitable<std::optional<ConnResult>> await_until(std::shared_ptr<ConnChannel> channel,
                                                       Clock::time_point deadline) {
  asio::steady_timer expiry(co_await asio::this_coro::executor, deadline);
  auto receive = channel->async_receive(asio::use_awaitable);
  auto limit = expiry.async_wait(asio::use_awaitable);
  auto raced = on_strand(std::move(receive) || std::move(limit));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// The endpoint's connect and accept cannot be cancelled, so each runs as its own task and reports
// into a channel. The task starts before this returns, while the caller still holds the endpoint.
std::shared_ptr<ConnChannel> spawn_conn_task(asio::any_io_executor ex, asio::awaitable<ConnResult> op) {
  auto channel = std::make_shared<ConnChannel>(ex, 1);
  asio::co_spawn(ex, std::move(op), [channel](std::exception_ptr e, ConnResult r) {
    if (e) r = fail(ErrorKind::Other, "QUIC handshake failed");
    channel->try_send(boost::system::error_code{}, std::move(r));
  });
  return channel;
}

// One incoming connection whose handshake completes within 15 s. An attempt that fails (another
// sender refused by the pin, say) does not end the wait: the chosen sender may still be dialing.
asio::awaitable<ConnResult> accept_one(asio::any_io_executor ex, std::shared_ptr<QuicEndpoint> endpoint) {
  const auto deadline = Clock::now() + ACCEPT_LIMIT;
  std::optional<std::string> last_failure;
  while (Clock::now() < deadline) {
    auto channel = spawn_conn_task(ex, endpoint->accept());
    auto waiting = await_until(channel, deadline);
    auto got = co_await std::move(waiting);
    if (!got) break;
    if (*got) co_return std::move(**got);
    if (got->error().kind == ErrorKind::Closed) {
      co_return fail(ErrorKind::Closed, "LAN QUIC: endpoint closed before a connection");
    }
    last_failure = got->error().message;
  }
  if (last_failure) co_return fail(ErrorKind::Io, "LAN QUIC accept: " + *last_failure);
  co_return fail(ErrorKind::Timeout, "LAN QUIC handshake timed out");
}

Result<EstablishedSession> complete_session(std::shared_ptr<QuicConnection> connection,
                                            std::shared_ptr<QuicEndpoint> endpoint, std::string_view room_code,
                                            std::string_view own_fp, std::string peer_fp, Role role) {
  const std::optional<IpAddress> remote = IpAddress::parse(connection->remote_address().ip_string());
  auto sas = derive_lan_sas(*connection, bytes_of(room_code), bytes_of(own_fp), bytes_of(peer_fp));
  if (!sas) {
    connection->close(0, bytes_of("export keying material failed"));
    return std::unexpected(std::move(sas.error()));
  }
  EstablishedSession s;
  s.peer_fingerprint = std::move(peer_fp);
  s.sas = std::move(*sas);
  s.conn = std::make_shared<QuicConn>(std::move(connection), std::move(endpoint));
  s.role = role;
  s.transport = RouteTransport::Quic;
  s.ipv6 = path_ipv6(false, remote);
  return s;
}

asio::awaitable<Result<EstablishedSession>> lan_receive(asio::any_io_executor ex, std::chrono::milliseconds limit,
                                                        std::string room_code, TlsIdentity identity,
                                                        CryptoProvider crypto, IpAddress lan_if,
                                                        std::vector<IpAddress> machine, const LanNotice& notice) {
  const LocalInterface any{std::nullopt, std::nullopt, SocketAddress::ipv4_any()};
  auto quic_socket = bind_udp_on_interface(any);
  if (!quic_socket) co_return fail(ErrorKind::Io, "bind LAN QUIC socket: " + quic_socket.error().message);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(quic_socket->fd(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    co_return fail(ErrorKind::Io, "LAN QUIC addr: " + std::error_code(errno, std::system_category()).message());
  }
  const std::uint16_t port = SocketAddress(reinterpret_cast<const sockaddr*>(&bound), bound_len).port();

  const auto env = env_value("QUARN_LAN_ADVERTISE");
  const std::string advertised = lan_advertised_list(
      env ? std::optional<std::string_view>(*env) : std::nullopt, machine, lan_if, port);
  tell(notice, fmt::format("[lan] receiver accepting on 0.0.0.0:{}; advertising {}\n", port, advertised));

  auto discovery = lan_udp_socket(ex, lan_if);
  if (!discovery) co_return std::unexpected(std::move(discovery.error()));
  const LanBeaconKey key = lan_beacon_tag(room_code);
  LanBeacon announce;
  announce.advertises = 1;
  announce.cert_fingerprint = identity.fingerprint;
  announce.addr_list = advertised;
  const std::optional<LanBeacon> announcing(std::move(announce));
  auto listening = listen_for_peer(*discovery, key, limit, Role::Receiver, announcing);
  auto peer = co_await std::move(listening);
  if (!peer) co_return std::unexpected(std::move(peer.error()));

  tell(notice, fmt::format("[lan] peer found on {}; accepting a direct QUIC connection\n", lan_if.to_string()));
  auto config = quic_server_config(identity, peer->cert_fingerprint, crypto);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto endpoint = prepare_udp_socket(ex, std::move(*quic_socket), std::move(*config));
  if (!endpoint) co_return fail(ErrorKind::Io, "LAN QUIC listen: " + endpoint.error().message);
  auto accepting = accept_one(ex, *endpoint);
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return complete_session(std::move(*accepted), std::move(*endpoint), room_code, identity.fingerprint,
                             std::move(peer->cert_fingerprint), Role::Receiver);
}

asio::awaitable<Result<EstablishedSession>> lan_send(asio::any_io_executor ex, std::chrono::milliseconds limit,
                                                     std::string room_code, TlsIdentity identity, CryptoProvider crypto,
                                                     IpAddress lan_if, const LanNotice& notice) {
  auto discovery = lan_udp_socket(ex, lan_if);
  if (!discovery) co_return std::unexpected(std::move(discovery.error()));
  const LanBeaconKey key = lan_beacon_tag(room_code);
  const std::optional<LanBeacon> silent;
  auto listening = listen_for_peer(*discovery, key, limit, Role::Sender, silent);
  auto peer = co_await std::move(listening);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  const std::vector<SocketAddress> addresses = parse_address_list(peer->addr_list);

  LanBeacon own;
  own.advertises = 0;
  own.cert_fingerprint = identity.fingerprint;
  for (int i = 0; i < SENDER_BEACONS; ++i) {
    own.window = current_window();
    (void)discovery->send(build_lan_beacon(key, own));
    asio::steady_timer gap(ex, SENDER_BEACON_GAP);
    co_await gap.async_wait(asio::use_awaitable);
  }

  auto endpoint = make_quic_endpoint(ex);
  if (!endpoint) co_return fail(ErrorKind::Io, "LAN QUIC client: " + endpoint.error().message);
  std::string last_record;
  for (const SocketAddress& address : addresses) {
    tell(notice, fmt::format("[lan] host found on {}; dialing {} (direct QUIC)\n", lan_if.to_string(), address.to_string()));
    auto config = quic_client_config(identity, peer->cert_fingerprint, crypto);
    if (!config) co_return std::unexpected(std::move(config.error()));
    const auto deadline = Clock::now() + DIAL_LIMIT;
    std::shared_ptr<const QuicClientConfig> shared_config = std::move(*config);
    auto channel = spawn_conn_task(ex, (*endpoint)->connect(address, std::move(shared_config)));
    auto waiting = await_until(channel, deadline);
    auto got = co_await std::move(waiting);
    if (!got) {
      last_record = address.to_string() + ": handshake timed out";
      continue;
    }
    if (!*got) {
      last_record = address.to_string() + ": " + got->error().message;
      continue;
    }
    co_return complete_session(std::move(**got), std::move(*endpoint), room_code, identity.fingerprint,
                               std::move(peer->cert_fingerprint), Role::Sender);
  }
  co_return fail(ErrorKind::Io, fmt::format("LAN QUIC: none of the host's advertised addresses connected ({})",
                                            last_record));
}

}  // namespace

double lan_code_strength_bits(std::string_view code) {
  // Malformed bytes are keyed past the last code point so each counts as a character of its own.
  std::map<std::uint32_t, std::size_t> counts;
  std::size_t n = 0;
  for (std::size_t i = 0; i < code.size();) {
    const long cp = next_code_point(code, i);
    if (cp < 0) {
      ++counts[0x110000u + static_cast<std::uint8_t>(code[i])];
      ++i;
    } else {
      ++counts[static_cast<std::uint32_t>(cp)];
    }
    ++n;
  }
  if (n == 0) return 0.0;
  double entropy = 0.0;
  for (const auto& [c, count] : counts) {
    const double p = static_cast<double>(count) / static_cast<double>(n);
    entropy -= p * std::log2(p);
  }
  return entropy * static_cast<double>(n);
}

Result<void> check_lan_code(std::string_view code) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < code.size(); ++chars) {
    if (next_code_point(code, i) < 0) ++i;
  }
  if (chars < LAN_CODE_MIN_CHARS || lan_code_strength_bits(code) < LAN_CODE_MIN_BITS) {
    return fail(ErrorKind::Invalid, std::string(LAN_WEAK_CODE_TEXT));
  }
  return {};
}

Result<IpAddress> choose_lan_interface(const std::vector<IpAddress>& lan_addrs,
                                       const std::vector<NetInterface>& interfaces) {
  for (const auto& ip : lan_addrs)
    if (ip.is_v4()) return ip;
  for (const auto& i : interfaces)
    if (i.reachable && !i.is_virtual && i.ip.is_v4()) return i.ip;
  return fail(ErrorKind::NotFound, std::string(LAN_NO_INTERFACE_TEXT));
}

std::string lan_advertised_list(std::optional<std::string_view> env_value, const std::vector<IpAddress>& machine,
                                const IpAddress& lan_interface, std::uint16_t port) {
  std::vector<IpAddress> chosen;
  if (env_value && !trim_white_space(*env_value).empty()) {
    std::string_view rest = *env_value;
    while (true) {
      const auto comma = rest.find(',');
      const auto ip = IpAddress::parse(trim_white_space(rest.substr(0, comma)));
      if (ip && ip->is_v4()) chosen.push_back(*ip);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    for (const auto& ip : machine)
      if (ip.is_v4()) chosen.push_back(ip);
  }
  if (chosen.empty()) chosen.push_back(lan_interface);

  std::string out;
  for (const auto& ip : chosen) {
    const std::string entry = fmt::format("{}:{}", ip.to_string(), port);
    const std::size_t grown = out.size() + (out.empty() ? 0 : 1) + entry.size();
    if (grown > LAN_BEACON_TEXT_MAX) break;
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

std::string_view lan_download_page() { return QUARN_DOWNLOAD_URL; }

asio::awaitable<Result<EstablishedSession>> lan_connect(std::chrono::milliseconds limit, std::string room_code,
                                                        TlsIdentity identity, Role role, CipherPolicy cipher,
                                                        std::function<void(const std::string&)> notice) {
  if (auto strong = check_lan_code(room_code); !strong) co_return std::unexpected(std::move(strong.error()));
  auto addrs = lan_ipv4_addrs();
  const auto interfaces = usable_interfaces();
  auto lan_if = choose_lan_interface(addrs, interfaces);
  if (!lan_if) co_return std::unexpected(std::move(lan_if.error()));
  auto ex = co_await asio::this_coro::executor;
  CryptoProvider crypto = build_crypto_provider(cipher);
  if (role == Role::Receiver) {
    auto run = lan_receive(ex, limit, std::move(room_code), std::move(identity), std::move(crypto), *lan_if,
                           std::move(addrs), notice);
    co_return co_await std::move(run);
  }
  auto run = lan_send(ex, limit, std::move(room_code), std::move(identity), std::move(crypto), *lan_if, notice);
  co_return co_await std::move(run);
}

}  // namespace quarn

/*
 * Runs a QUIC handshake over the link that ICE finds and packs the result into a session. The role
 * and switches are settled first, and the subflow socket and path count are prepared before ICE
 * because they travel in its input. One side then dials while the other listens, both pinned to
 * the fingerprint ICE returned. The finished connection is wrapped either as a bond, shared with a
 * detached task that adds subflows, or as a single QuicConn. A second detached task, watch_link,
 * ties the connection to the link.
 */
#include "nat/quic_path.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/env.hpp"
#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "core/text.hpp"
#include "nat/ice_url.hpp"
#include "nat/local_ips.hpp"
#include "nat/outcome.hpp"
#include "nat/route.hpp"
#include "nat/socket.hpp"
#include "transport/quic_conn.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::uint16_t local_port(const UdpSocket& socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed lookup gives 0, which connect_quic_path treats as having no subflow socket at all.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len).port();
}

std::optional<IpAddress> ip_of(const std::optional<SocketAddress>& a) {
  if (!a) return std::nullopt;
  return IpAddress::parse(a->ip_string());
}

// Holds the connection and the socket until the connection ends; closes it when the link under
// the socket goes down first.
asio::awaitable<void> watch_link(std::shared_ptr<QuicConnection> conn, std::shared_ptr<PacketSocket> socket) {
  auto ex = co_await asio::this_coro::executor;
  auto ended = connection_end(ex, conn);
  // The latest possible time point means no deadline, so this side of the race finishes only when
  // the connection ends.
  auto conn_end = take_until(ended, Clock::time_point::max());
  auto link_down = socket->wait_link_closed();
  auto r_race = on_strand(std::move(conn_end) || std::move(link_down));
  auto r = co_await std::move(r_race);
  // Index 1 is the link going down first. At index 0 the connection is already over and needs no
  // close.
  if (r.index() == 1) {
    const std::string_view reason = LINK_CLOSED_REASON;
    conn->close(0, ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  }
}

struct Handshaken {
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> conn;
};

// The endpoint settings, with the packets a link that carries datagrams whole takes from the first
// one on.
QuicTransportConfig link_transport_config(std::uint16_t whole_packet_size) {
  QuicTransportConfig t = quic_endpoint_config();
  // The link can only raise the first packet size: with a setting of 1200, a link value of 1400
  // gives 1400, while 0 or 1000 leaves 1200.
  if (whole_packet_size > t.initial_mtu) t.initial_mtu = whole_packet_size;
  return t;
}

asio::awaitable<Result<Handshaken>> listen_on_link(asio::any_io_executor ex, std::shared_ptr<PacketSocket> socket,
                                                   std::uint16_t packet_size, const TlsIdentity& identity,
                                                   const std::string& peer_fp, const CryptoProvider& crypto,
                                                   std::chrono::milliseconds wait) {
  auto made = quic_server_config(identity, peer_fp, crypto);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<QuicServerConfig> server = std::move(*made);
  // The transport settings go in before packet_endpoint receives the config, so the endpoint
  // starts with the link's packet size.
  server->transport = link_transport_config(packet_size);
  auto endpoint = packet_endpoint(ex, socket, server);
  // The endpoint hands a connection over once its handshake has finished or failed, so the arrival
  // and the handshake share this one wait.
  auto accepting = endpoint->accept();
  auto next = spawn_outcome(ex, std::move(accepting));
  auto got = co_await take_until(next, Clock::now() + wait);
  // Two layers can fail: an empty `got` means no outcome came in time, and an error inside it
  // means the accept itself failed. The endpoint is closed in both cases, because no caller will
  // receive it.
  if (!got || !*got) endpoint->close();
  if (!got) co_return fail(ErrorKind::Timeout, std::string(PEER_NEVER_DIALED_TEXT));
  if (!*got) {
    // A closed endpoint keeps its own kind and fixed text; other failures become Other, with the
    // cause's message appended.
    if ((*got).error().kind == ErrorKind::Closed)
      co_return std::unexpected(Error(ErrorKind::Closed, WireErrorKind::Quic, std::string(NO_INCOMING_TEXT)));
    const Error& cause = (*got).error();
    co_return std::unexpected(Error(ErrorKind::Other, step_wire_kind(cause, WireErrorKind::Quic),
                                    fmt::format("quic accept: {}", cause.message)));
  }
  co_return Handshaken{std::move(endpoint), std::move(**got)};
}

asio::awaitable<Result<Handshaken>> dial_on_link(asio::any_io_executor ex, std::shared_ptr<PacketSocket> socket,
                                                 std::uint16_t packet_size, const TlsIdentity& identity,
                                                 const std::string& peer_fp, const CryptoProvider& crypto) {
  auto made = quic_client_config(identity, peer_fp, crypto);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<QuicClientConfig> client = std::move(*made);
  client->transport = link_transport_config(packet_size);
  // Unlike the listener's, this endpoint is made without a config; the client config goes to the
  // connect call instead.
  auto endpoint = packet_endpoint(ex, socket);
  // No limit of its own: the stack abandons a handshake after its handshake time-out (the idle
  // time of the transport settings).
  const SocketAddress to = socket->remote_address();
  auto connecting = endpoint->connect(to, client);
  auto dialled = co_await std::move(connecting);
  if (!dialled) {
    endpoint->close();
    co_return std::unexpected(Error(ErrorKind::Other, step_wire_kind(dialled.error(), WireErrorKind::Quic),
                                    fmt::format("quic dial: {}", dialled.error().message)));
  }
  co_return Handshaken{std::move(endpoint), std::move(*dialled)};
}

// The label of the dialer's primary subflow: our address on the ICE pair, else the address the
// system would use towards the target, else "subflow0".
std::string primary_label(const std::optional<SocketAddress>& local, const SocketAddress& target, const SocketPlace& place) {
  // An unspecified address names no interface, so it is passed over like a missing one and the
  // routing lookup decides.
  if (auto ip = ip_of(local); ip && !ip->is_unspecified()) return ip->to_string();
  auto routed = made_in(place, [&] { return local_addr_for(target); });
  if (routed) return routed->ip_string();
  return "subflow0";
}

}  // namespace

bool direct_upgrade_setting(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string_view t = trim_white_space(*value);
  // Other values leave the upgrade on, an empty one included: " OFF " turns it off, "no" does not.
  return !(ascii_iequals(t, "false") || ascii_iequals(t, "off") || t == "0");
}

std::uint16_t mc_udp_port_setting(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view t = trim_white_space(*value);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint32_t n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also keeps the sum from overflowing, however long the text: n is
    // at most 65535 before a step, so it reaches 655359 at the most. "65536" stops here and gives
    // 0.
    if (n > 65535) return 0;
  }
  return static_cast<std::uint16_t>(n);
}

// At most one of the four multiconnect and upgrade flags is set: asking for multiconnect rules out
// the upgrade, and the role picks the dialer or listener half. With force_relay all four stay
// false and only `dialer` still tells the roles apart.
QuicPathSwitches quic_path_switches(Role role, const ConnectOptions& options, std::optional<std::string_view> upgrade_env) {
  QuicPathSwitches s;
  s.dialer = role == Role::Sender;
  const bool bondable = !options.force_relay;
  s.multiconnect_dialer = options.multiconnect && bondable && s.dialer;
  s.multiconnect_listener = options.multiconnect && bondable && !s.dialer;
  const bool upgrade = bondable && !options.multiconnect && direct_upgrade_setting(upgrade_env);
  s.upgrade_dialer = upgrade && s.dialer;
  s.upgrade_listener = upgrade && !s.dialer;
  return s;
}

std::vector<TurnServer> turn_servers_for(const std::optional<TurnConfig>& grant, std::vector<TurnServer> caller) {
  // A grant with an empty URL list counts as no grant, so the caller's servers are still used.
  if (!grant || grant->urls.empty()) return caller;
  std::vector<TurnServer> out;
  for (const auto& url : grant->urls) out.push_back(TurnServer{url, grant->username, grant->credential});
  return out;
}

IceConnectInput ice_input_for(const QuicPathInput& input, const QuicPathSwitches& switches, std::uint8_t mc_paths) {
  (void)switches;
  IceConnectInput in;
  in.client = input.client;
  in.local_fingerprint = input.identity.fingerprint;
  in.stun_url = stun_url_from_env();
  // With no_turn the list stays empty, so the hub's grant is dropped along with the caller's own
  // servers.
  if (!input.options.no_turn) in.turn_servers = turn_servers_for(input.client->turn(), input.options.turn_servers);
  in.phase = input.phase;
  in.force_relay = input.options.force_relay;
  in.relay_fallback = !input.options.no_fallback;
  in.force_turn = input.options.force_turn;
  in.require_verify = input.options.security.verification_required();
  in.direct_only = input.options.security.direct_only();
  in.mobile = input.options.mobile;
  in.mc_paths = mc_paths;
  return in;
}

asio::awaitable<Result<EstablishedSession>> connect_quic_path(asio::any_io_executor ex, QuicPathInput input,
                                                              QuicPathSeams seams) {
  const Role role = input.client->role();
  const QuicPathSwitches sw = quic_path_switches(role, input.options, env_value("QUARN_QUIC_DIRECT_UPGRADE"));
  const SocketPlace& place = seams.place;

  std::vector<LocalInterface> entries;
  std::uint8_t mc_paths = 0;
  if (sw.multiconnect_dialer) {
    entries = made_in(place, [&] { return local_ips(input.options.interfaces); });
    // The count is capped because the field has eight bits: 300 entries become 255, where a plain
    // cast would give 44. The entry list itself is not shortened.
    mc_paths = static_cast<std::uint8_t>(std::min<std::size_t>(entries.size(), 255));
  } else if (sw.upgrade_dialer) {
    // The upgrade adds a single path, and `entries` stays empty for it.
    mc_paths = 1;
  }

  // Bound before ICE so that its port goes into our answer; closed unless an extra endpoint takes it.
  std::optional<UdpSocket> subflow_socket;
  std::uint16_t mc_udp_port = 0;
  if (sw.needs_subflow_socket()) {
    const std::uint16_t wanted = mc_udp_port_setting(env_value("QUARN_MC_UDP_PORT"));
    auto bound = made_in(place, [&] { return bind_subflow_socket(wanted); });
    // A failed bind is not an error: the port stays 0, no socket is kept, and the transfer goes on
    // over the main connection alone.
    if (bound) {
      mc_udp_port = local_port(*bound);
      // A socket whose port can't be read is dropped, so a non-zero mc_udp_port and a held
      // subflow_socket go together.
      if (mc_udp_port != 0) subflow_socket.emplace(std::move(*bound));
    }
  }

  IceConnectInput ice_in = ice_input_for(input, sw, mc_paths);
  // ice_input_for leaves these two fields to this function, since the port depends on the bind
  // above and the time-out on the seams.
  ice_in.mc_udp_port = mc_udp_port;
  ice_in.connect_timeout = seams.timing.ice_connect;
  auto connecting = seams.ice_connect ? seams.ice_connect(ex, std::move(ice_in), seams.ice)
                                      : ice_connect(ex, std::move(ice_in), seams.ice);
  auto ice = co_await std::move(connecting);
  if (!ice) co_return std::unexpected(std::move(ice.error()));

  const std::uint16_t packet_size = ice->link->whole_packet_size();
  auto socket = PacketSocket::create(ex, ice->link);
  // Built once from this transfer's own policy, so every subflow of the session offers the same suites.
  const CryptoProvider crypto = build_crypto_provider(input.options.cipher);
  // Only the chosen side's coroutine is created, and it does not start until awaited below. The
  // peer's fingerprint comes from the ICE result, so QUIC accepts only the peer that signalling
  // identified.
  auto handshake = sw.dialer ? dial_on_link(ex, socket, packet_size, input.identity, ice->peer_fingerprint, crypto)
                             : listen_on_link(ex, socket, packet_size, input.identity, ice->peer_fingerprint, crypto,
                                              seams.timing.listener_wait);
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  auto [endpoint, conn] = std::move(*shaken);

  // Without a security code the users would have nothing to compare, so a connection that is
  // otherwise ready is closed and refused.
  if (ice->security_code.empty()) {
    conn->close(0, {});
    co_return std::unexpected(Error(ErrorKind::Other, WireErrorKind::Quic, std::string(NO_COMMITTED_SAS_TEXT)));
  }

  ReportLine report = seams.ice.report;
  std::shared_ptr<const DataConn> data;
  // A bond needs a direct pair with a known peer address, because extra subflows are plain UDP and
  // cannot go through the relay.
  const bool direct = !ice->relayed && ice->peer_address.has_value();
  // The listener bonds only if the peer announced paths and our own socket was bound. If either is
  // missing, the code falls through to the single connection.
  if (direct && !sw.dialer && sw.needs_subflow_socket() && ice->peer_mc_paths > 0 && subflow_socket) {
    // The main endpoint holds its own server config, so the extra one gets a fresh config with the
    // same identity, peer fingerprint and suites.
    auto extra_config = quic_server_config(input.identity, ice->peer_fingerprint, crypto);
    if (!extra_config) {
      conn->close(0, {});
      co_return std::unexpected(std::move(extra_config.error()));
    }
    auto extra = prepare_udp_socket(ex, std::move(*subflow_socket), std::move(*extra_config));
    if (!extra) {
      // No session will take over the main connection after this failure, and watch_link has not
      // started, so it must be closed here.
      conn->close(0, {});
      co_return std::unexpected(std::move(extra.error()));
    }
    // The bond starts with the main connection as its only subflow. The accept task and the
    // session get the same bond, so a subflow added later serves the running transfer.
    auto bond = bond_quic_listener(ex, {conn}, {endpoint});
    if (!bond) co_return std::unexpected(std::move(bond.error()));
    // Several subflows spread over cores; the one-path upgrade keeps its single task thread.
    if (ice->peer_mc_paths > 1) widen_task_threads(ex);
    ExtraAcceptInput task{*extra,  *bond, conn, ice->peer_mc_paths, sw.upgrade_listener, seams.timing.subflow_limit,
                          report, seams.subflow_task_done};
    asio::co_spawn(ex, accept_extra_subflows(std::move(task)), asio::detached);
    data = *bond;
  } else if (direct && sw.dialer && (sw.multiconnect_dialer || sw.upgrade_dialer) && ice->peer_mc_udp_port != 0) {
    SocketAddress target = *ice->peer_address;
    // Only the port changes: if ICE reached the peer on port 50000 and it announced 41000,
    // subflows dial the same IP on 41000.
    target.set_port(ice->peer_mc_udp_port);
    auto bond = bond_quic_dialer({conn}, {endpoint}, {primary_label(ice->local_address, target, place)});
    if (!bond) co_return std::unexpected(std::move(bond.error()));
    if (mc_paths > 1) widen_task_threads(ex);
    ExtraDialInput task;
    task.bond = *bond;
    task.main = conn;
    task.target = target;
    task.primary_local = ip_of(ice->local_address);
    // The list can be moved because mc_paths was already counted from it.
    task.interfaces = std::move(entries);
    task.mc_paths = mc_paths;
    task.upgrade = sw.upgrade_dialer;
    task.identity = input.identity;
    task.crypto = crypto;
    task.peer_fingerprint = ice->peer_fingerprint;
    task.limit = seams.timing.subflow_limit;
    task.place = place;
    task.report = report;
    task.done = seams.subflow_task_done;
    asio::co_spawn(ex, dial_extra_subflows(std::move(task)), asio::detached);
    if (sw.multiconnect_dialer) {
      // Holds the result back a little so a quick second subflow is there from the start.
      const auto deadline = Clock::now() + seams.timing.multiconnect_wait;
      asio::steady_timer step(ex);
      // The wait ends as soon as a second subflow joins, or after the limit: with the defaults,
      // 1000 ms in steps of 25 ms, about 40 rounds. Running out is no failure, as the session
      // starts on one subflow and the dial task goes on. Sleeping on the timer lets that task run
      // in between.
      while ((*bond)->subflow_count() <= 1 && Clock::now() < deadline) {
        step.expires_after(seams.timing.multiconnect_step);
        co_await step.async_wait(asio::use_awaitable);
      }
    }
    data = *bond;
  } else {
    data = std::make_shared<QuicConn>(conn, endpoint);
  }
  // Started after the last error return, for bonds and single connections alike. The task's own
  // references keep the connection and packet socket alive once this coroutine has returned.
  asio::co_spawn(ex, watch_link(conn, socket), asio::detached);

  EstablishedSession session;
  session.peer_fingerprint = ice->peer_fingerprint;
  session.sas = ice->security_code;
  session.identity = ice->peer_identity;
  session.conn = std::move(data);
  session.room_seat = input.client;
  // The flag is shared, so a limit reported after this point still shows in the session. A missing
  // flag leaves the session's own default in place.
  if (ice->relay_limited) session.relay_limited = ice->relay_limited;
  session.role = role;
  session.relayed = ice->relayed;
  // Records what was asked for and not whether a bond was made: it stays true when the transfer
  // ended up on a relay.
  session.multiconnect = input.options.multiconnect;
  session.peer_require_verify = ice->peer_require_verify;
  session.peer_mobile = ice->peer_mobile;
  session.turn = ice->turn;
  session.transport = RouteTransport::Quic;
  session.ipv6 = path_ipv6(ice->relayed, ip_of(ice->peer_address));
  co_return session;
}

}  // namespace quarn

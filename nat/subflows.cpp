/*
 * Adds further QUIC connections to a bond that already has its main connection, from the dialling
 * or the accepting side. The dialler either makes one upgrade attempt or dials once per chosen
 * interface; the listener collects arrivals until it has enough or its time is up. Both sides run
 * their work in a race against the end of the main connection, then call the done callback. Failed
 * dials and handshakes are dropped without an error to the caller, so the bond simply gains fewer
 * subflows.
 */
#include "nat/subflows.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "nat/dial.hpp"
#include "nat/outcome.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Reads errno, so it must be called straight after the failing system call, before anything else
// can overwrite it.
std::string os_error() { return std::error_code(errno, std::system_category()).message(); }

Result<UdpSocket> bind_any(int family, std::uint16_t port) {
  UdpSocket sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!sock.valid()) return fail(ErrorKind::Io, os_error());
  if (family == AF_INET6) {
    // Turning V6ONLY off lets the IPv6 socket carry IPv4 as mapped addresses too. It has to happen
    // before bind, which fixes the choice.
    const int off = 0;
    if (::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return fail(ErrorKind::Io, os_error());
  }
  const SocketAddress any = family == AF_INET6 ? SocketAddress::ipv6_any(port) : SocketAddress::ipv4_any(port);
  if (::bind(sock.fd(), any.data(), any.size()) != 0) return fail(ErrorKind::Io, os_error());
  return sock;
}

std::optional<IpAddress> ip_of(const SocketAddress& a) { return IpAddress::parse(a.ip_string()); }

bool same_family(const SocketAddress& a, const SocketAddress& b) { return a.family() == b.family(); }

// The upgrade's one attempt: an endpoint on an ephemeral port of the any-address, the pinned client
// configuration with the subflow transport settings, the handshake within the limit.
asio::awaitable<void> dial_upgrade(ExtraDialInput in, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // The socket is made through in.place, which may run the factory on a separate thread; the
  // endpoint still uses this coroutine's executor.
  auto endpoint = made_in(in.place, [&] { return make_quic_endpoint(ex); });
  if (!endpoint) co_return;
  auto config = quic_client_config(in.identity, in.peer_fingerprint, in.crypto);
  if (!config) co_return;
  // The endpoint serves this one dial: closing it ends a handshake still under way, on every way out
  // but the bond's (the main connection closing cancels this task mid-dial).
  struct CloseUnlessBonded {
    std::shared_ptr<QuicEndpoint> ep;
    // A null pointer disarms the guard, which is how a successful dial keeps its endpoint open.
    ~CloseUnlessBonded() {
      if (ep) ep->close();
    }
  } dialling{*endpoint};
  auto connecting = dialling.ep->connect(in.target, *config);
  auto dialled = spawn_outcome(ex, std::move(connecting));
  auto got = co_await take_until(dialled, deadline);
  // The outer test catches the deadline passing, the inner one a failed handshake; both leave
  // through the guard, which closes the endpoint.
  if (!got || !*got) co_return;
  // The exchange hands the endpoint to the bond and empties the guard in one step. Passing a plain
  // copy would let the guard close the endpoint under the new subflow.
  add_bonded_subflow(*in.bond, std::move(**got), std::exchange(dialling.ep, nullptr), std::string(UPGRADE_SUBFLOW_LABEL));
  in.report.detail(UPGRADE_BONDED_LINE);
}

asio::awaitable<void> dial_multiconnect(ExtraDialInput in) {
  auto ex = co_await asio::this_coro::executor;
  const auto picks = pick_extra_interfaces(in.interfaces, in.target, in.primary_local, in.mc_paths);
  if (picks.empty()) co_return;
  auto config = quic_client_config(in.identity, in.peer_fingerprint, in.crypto);
  if (!config) co_return;
  std::shared_ptr<const QuicClientConfig> shared_config = std::move(*config);
  DialTiming timing;
  // The limit applies to each handshake here, unlike the upgrade, which measures against one
  // deadline set by the caller.
  timing.quic_handshake = in.limit;
  using Dialled = Result<std::optional<QuicDialed>>;
  auto results = detail::AsyncQueue<Dialled>::create();
  for (const auto& pick : picks) {
    auto dial = quic_dial(in.target, pick, shared_config, timing, in.place);
    asio::co_spawn(ex, std::move(dial), [results](std::exception_ptr e, Dialled r) {
      // An exception becomes an ordinary error result, so each dial still pushes exactly one entry
      // and the loop below can count to picks.size() without waiting for a missing one.
      if (e) r = std::unexpected(Error(ErrorKind::Other, WireErrorKind::Quic, "quic: dial failed"));
      results->push(std::move(r));
    });
  }
  std::size_t added = 0;
  for (std::size_t finished = 0; finished < picks.size(); ++finished) {
    auto next = co_await take_until(results, Clock::time_point::max());
    if (!next) break;
    // Skips both a failed dial and one that succeeded without yielding a connection. Results
    // arrive in order of completion, not of interface.
    if (!*next || !**next) continue;
    QuicDialed& d = ***next;
    add_bonded_subflow(*in.bond, std::move(d.conn), nullptr, std::move(d.label));
    ++added;
  }
  if (added > 0) in.report(fmt::format("[multiconnect] QUIC bonded {} extra subflow(s) (dialer)\n", added));
}

asio::awaitable<void> accept_phase(ExtraAcceptInput in) {
  auto ex = co_await asio::this_coro::executor;
  // One deadline covers the whole phase: with a limit of 10 s and a first arrival after 4 s, 6 s
  // remain for all the others.
  const auto deadline = Clock::now() + in.limit;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  while (accepted.size() < in.expected) {
    if (Clock::now() >= deadline) break;
    // The endpoint's accept yields a connection once its handshake has finished or failed, so the
    // arrival and the handshake share the one deadline.
    auto accepting = in.endpoint->accept();
    auto next = spawn_outcome(ex, std::move(accepting));
    auto got = co_await take_until(next, deadline);
    if (!got) break;
    if (!*got) {
      // A closed endpoint ends the phase, but connections accepted before that are still bonded
      // below.
      if ((*got).error().kind == ErrorKind::Closed) break;
      continue;  // a failed handshake: wait for the next
    }
    accepted.push_back(std::move(**got));
  }
  // Bonding waits until the loop has ended, so early arrivals are held in the vector meanwhile.
  // Each subflow is given the same shared endpoint.
  for (auto& c : accepted) add_bonded_subflow(*in.bond, c, in.endpoint, "");
  if (accepted.empty()) co_return;
  if (in.upgrade) {
    in.report.detail(UPGRADE_ACCEPTED_LINE);
  } else {
    in.report(fmt::format("[multiconnect] QUIC bonded {} extra subflow(s) (listener)\n", accepted.size()));
  }
}

// Runs `work` until it ends or the main connection closes, whichever is first.
asio::awaitable<void> until_main_closes(std::shared_ptr<QuicConnection> main, asio::awaitable<void> work) {
  auto ex = co_await asio::this_coro::executor;
  auto ended = connection_end(ex, main);
  auto waiting = take_until(ended, Clock::time_point::max());
  // The side that finishes first cancels the other, so a dial or accept still pending does not
  // outlive the main connection.
  auto r_race = on_strand(std::move(work) || std::move(waiting));
  co_await std::move(r_race);
}

}  // namespace

// Keeps the order of entries, and skipped ones do not use up mc_paths. With mc_paths 2, an IPv4
// target and entries A (primary), B (IPv6), C, D and E (IPv4), the result is C and D. Without a
// primary address nothing is excluded on that ground.
std::vector<LocalInterface> pick_extra_interfaces(const std::vector<LocalInterface>& entries, const SocketAddress& target,
                                                  const std::optional<IpAddress>& primary_local, std::uint8_t mc_paths) {
  std::vector<LocalInterface> out;
  for (const auto& e : entries) {
    if (out.size() >= mc_paths) break;
    if (!same_family(e.address, target)) continue;
    if (primary_local && ip_of(e.address) == primary_local) continue;
    out.push_back(e);
  }
  return out;
}

asio::awaitable<void> dial_extra_subflows(ExtraDialInput input) {
  // Both are copied out first because input is moved into the work below, and they are needed
  // after that.
  auto main = input.main;
  auto done = input.done;
  const auto deadline = Clock::now() + input.limit;
  auto work = input.upgrade ? dial_upgrade(std::move(input), deadline) : dial_multiconnect(std::move(input));
  co_await until_main_closes(std::move(main), std::move(work));
  if (done) done();
}

asio::awaitable<void> accept_extra_subflows(ExtraAcceptInput input) {
  auto main = input.main;
  auto done = input.done;
  auto work = accept_phase(std::move(input));
  co_await until_main_closes(std::move(main), std::move(work));
  if (done) done();
}

// Tries a dual-stack socket first and falls back to IPv4, for instance on a host without IPv6. If
// both fail, the caller sees the IPv4 error.
Result<UdpSocket> bind_subflow_socket(std::uint16_t port) {
  if (auto dual = bind_any(AF_INET6, port)) return dual;
  return bind_any(AF_INET, port);
}

}  // namespace quarn

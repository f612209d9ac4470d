/*
 * Turns a connect request into an established session. The route plan picks LAN discovery, a room
 * join followed by the QUIC path, or the rung ladder, and the three branches leave their outcome
 * in one shared result. After that a single path applies: the pinned fingerprint is checked first,
 * and only a session that passes is recorded in the ledger. Separate helpers build the ledger row
 * and reword a relayed session's failure when its hub connection has ended too.
 */
#include "agent/session/establish.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "agent/lan/lan_discovery.hpp"
#include "core/digest.hpp"
#include "core/proto.hpp"
#include "core/env.hpp"
#include "core/salt.hpp"
#include "nat/local_ips.hpp"
#include "nat/quic_path.hpp"
#include "nat/route.hpp"
#include "platform/lan_addresses.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// number; it becomes 0 instead.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Both parameters are references held across suspension points, so the caller must keep them alive
// until this finishes. establish_session does so by holding them in its own coroutine frame. The
// client from the join moves into the path input; a failed join returns its error before any QUIC
// work.
asio::awaitable<Result<EstablishedSession>> quic_route(const EstablishRequest& req, const EstablishSeams& seams) {
  auto joining = join_room(req.signal_url, req.room_code, req.role, req.options.signal_timeout, seams.ladder);
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(joined.error());
  QuicPathInput in;
  in.client = std::move(*joined);
  in.options = req.options;
  in.identity = req.identity;
  auto ex = co_await asio::this_coro::executor;
  auto connecting = connect_quic_path(ex, std::move(in), seams.ladder.quic);
  co_return co_await std::move(connecting);
}

}  // namespace

std::string fingerprint_changed_text(std::string_view expected, std::string_view got) {
  return fmt::format("peer fingerprint changed on reconnect (expected {}, got {}) — aborting for safety", expected, got);
}

// Both sides go through parse_fingerprint before the comparison, so two spellings of the same
// fingerprint match. A pinned text that does not parse fails against every certificate, even one
// presented with the identical text; the raw text then serves only the error message.
Result<void> check_pinned_fingerprint(const std::optional<std::string>& presented,
                                      const std::optional<std::string>& pinned) {
  if (!pinned) return {};
  auto expected = parse_fingerprint(*pinned);
  const std::string want = expected ? *expected : *pinned;
  std::optional<std::string> got;
  if (presented) {
    auto normal = parse_fingerprint(*presented);
    got = normal ? *normal : *presented;
  }
  if (expected && got && *got == want) return {};
  return std::unexpected(Error(ErrorKind::Auth, WireErrorKind::FingerprintChanged,
                               fingerprint_changed_text(want, got ? *got : std::string("none"))));
}

// Takes the client by shared pointer and by value, so it stays alive while this waits on it.
asio::awaitable<Error> with_hub_loss(Error error, bool relayed, std::shared_ptr<const SignalClient> room_seat) {
  if (!relayed || !room_seat) co_return error;
  bool ended = signal_connection_ended(*room_seat);
  // Only a connection that broke may be waiting on the hub's end; a refusal, a pause or the
  // user's cancel is answered at once.
  const bool broke = error.kind == ErrorKind::Closed || error.kind == ErrorKind::ConnectionLost ||
                     error.kind == ErrorKind::Io || error.kind == ErrorKind::Timeout;
  // The wait applies only while the hub connection still looks alive. For example, a Closed error
  // whose hub ends 300 ms later is reworded, but if the hub outlasts the 2000 ms grace the error
  // comes back as it was.
  if (!ended && broke) {
    auto waiting = signal_connection_ends_within(*room_seat, HUB_LOSS_GRACE);
    ended = co_await std::move(waiting);
  }
  if (!ended) co_return error;
  error.message = fmt::format("{} ({})", HUB_WENT_AWAY_TEXT, error.message);
  co_return error;
}

ConnectRow connect_row(const EstablishedSession& session, std::uint64_t ts, std::string net) {
  ConnectRow row;
  row.ts = ts;
  row.role = std::string(role_name(session.role));
  row.transport = route_label(session);
  row.relayed = session.relayed;
  row.turn = session.turn;
  row.multiconnect = session.multiconnect;
  // A session without a connection counts as 0 subflows.
  row.subflows = session.conn ? static_cast<std::uint32_t>(session.conn->subflow_count()) : 0;
  row.rungs = session.rungs;
  row.net = std::move(net);
  return row;
}

void record_connect_row(const EstablishedSession& session) {
  // Checked before the row is built, so with recording off the salt is neither loaded nor created.
  if (!ledger_enabled()) return;
  push_row(Row(connect_row(session, unix_seconds_now(), load_or_create_salt())));
}

void use_machine_interfaces_for_network_tag() {
  // The interfaces are listed anew each time the source is called, so the tag can follow a change
  // of network while the process runs.
  set_interface_source([] {
    std::vector<InterfaceAddress> out;
    for (const auto& i : usable_interfaces())
      out.push_back(InterfaceAddress{i.name, i.ip.to_string(), i.reachable, i.is_virtual});
    return out;
  });
}

// Request and seams are taken by value because the coroutine changes them and lends them to the
// routes across its awaits.
asio::awaitable<Result<EstablishedSession>> establish_session(EstablishRequest req, EstablishSeams seams) {
  static std::once_flag interface_source_installed;
  // Runs once per process, before the first row can need the network tag, even when several
  // sessions start at the same time.
  std::call_once(interface_source_installed, use_machine_interfaces_for_network_tag);
  // The user's notice sink only fills empty report seams; one set by the caller stays.
  if (!seams.ladder.report) seams.ladder.report = req.notice;
  if (!seams.ladder.quic.ice.report) seams.ladder.quic.ice.report = req.notice;

  const std::optional<Rung> hint = first_rung_hint(req.previous);
  InterfaceResolver resolve = seams.resolve_interfaces;
  if (!resolve) resolve = [](const std::vector<IpAddress>& requested) { return local_ips(requested); };
  // A transfer under the paranoid level stays off relays, whatever other transfers do.
  const bool direct_only = req.options.security.direct_only();
  auto decision = plan_route(req.options, req.role, resolve, env_value("QUARN_AUTO_HTTPS_BUDGET_MS"), direct_only);
  if (!decision) co_return std::unexpected(decision.error());
  for (const auto& line : decision->lines) report_line(seams.ladder.report, line);
  // The routes below must run with the options the plan settled on, not those requested.
  req.options = decision->options;

  Result<EstablishedSession> r = fail(ErrorKind::Other, "no route");
  if (const auto* lan = std::get_if<LanRoute>(&decision->route)) {
    if (seams.lan) {
      auto connecting = seams.lan(lan->limit, req.room_code, req.identity, req.role);
      r = co_await std::move(connecting);
    } else {
      auto connecting = lan_connect(lan->limit, req.room_code, req.identity, req.role, req.options.cipher, req.notice);
      r = co_await std::move(connecting);
    }
  } else if (std::holds_alternative<QuicRoute>(decision->route)) {
    auto connecting = quic_route(req, seams);
    r = co_await std::move(connecting);
    // ICE found no direct pair, and the relay fall-back is ruled out.
    if (!r && direct_only && r.error().kind == ErrorKind::NotFound) r = std::unexpected(no_direct_route_error());
  } else {
    LadderInput in;
    in.signal_url = req.signal_url;
    in.room_code = req.room_code;
    in.identity = req.identity;
    in.options = req.options;
    // The last branch assumes a ladder route: a further route alternative would land here and make
    // std::get throw.
    in.plan = std::move(std::get<LadderRoute>(decision->route).plan);
    in.first_rung_hint = hint;
    in.role = req.role;
    auto climbing = run_rung_ladder(std::move(in), seams.ladder);
    r = co_await std::move(climbing);
  }
  if (!r) co_return r;

  // Stands after the branches so that it covers all three routes. A session without a connection
  // presents nothing, which passes when no fingerprint is pinned and fails when one is.
  std::optional<std::string> presented = r->conn ? r->conn->peer_fingerprint() : std::nullopt;
  if (auto pinned = check_pinned_fingerprint(presented, req.pinned_fingerprint); !pinned) {
    if (r->conn) {
      static constexpr std::string_view reason = "peer fingerprint changed";
      // The connection is closed with a reason before the error returns, so the session is not
      // handed on.
      r->conn->close(0, ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    }
    co_return std::unexpected(pinned.error());
  }
  // Comes after the pin check, so a refused connection leaves no row.
  record_connect_row(*r);
  co_return r;
}

}  // namespace quarn

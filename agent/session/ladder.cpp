#include "agent/session/ladder.hpp"

#include <cstdlib>
#include <algorithm>
#include <deque>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/session/route_plan.hpp"
#include "core/display_text.hpp"
#include "core/env.hpp"
#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"
#include "nat/room.hpp"
#include "nat/route.hpp"

namespace quarn {

namespace asio = boost::asio;
namespace ev = signal_events;
using Clock = std::chrono::steady_clock;

namespace {

bool is_version_mismatch(const Error& e) { return wire_kind_of(e) == WireErrorKind::VersionMismatch; }

// A rung that fails this way ends the ladder: another rung meets the same peer, which will not
// speak a newer build's protocol, nor take back its refusal of the security code (a peer that
// answered fast can close our dial before our own side of the rung stood).
bool ends_the_ladder(const Error& e) {
  const WireErrorKind kind = wire_kind_of(e);
  return kind == WireErrorKind::VersionMismatch || kind == WireErrorKind::SasRejected;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

asio::awaitable<Result<std::shared_ptr<SignalClient>>> join_for(const LadderInput& in, const LadderSeams& seams) {
  auto joining = join_room(in.signal_url, in.room_code, in.role, in.options.signal_timeout, seams);
  co_return co_await std::move(joining);
}

bool is_code_in_use(const Error& e) { return e.kind == ErrorKind::Conflict; }

// Every rung joins the same hub with the same code: a join refused for the URL, the code or the
// room's seat, or a hub that refuses connections, fails the next rung's join the same way.
bool join_ends_the_walk(const Error& e) {
  return is_version_mismatch(e) || e.kind == ErrorKind::Invalid || e.kind == ErrorKind::Conflict ||
         e.kind == ErrorKind::Unreachable;
}

// A join while our own earlier connection may still hold the seat for a moment (the hub refuses the
// code as already in use until it has seen that connection end): the refusal is waited out within
// the join's own limit.
asio::awaitable<Result<std::shared_ptr<SignalClient>>> rejoin_for(const LadderInput& in, const LadderSeams& seams) {
  const auto deadline = Clock::now() + in.options.signal_timeout.value_or(JOIN_DEFAULT_LIMIT);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto joining = join_room(in.signal_url, in.room_code, in.role, std::max(left, std::chrono::milliseconds(1)), seams);
    auto joined = co_await std::move(joining);
    if (joined || !is_code_in_use(joined.error()) || Clock::now() + JOIN_IN_USE_RETRY >= deadline) co_return joined;
    co_await pause_for(JOIN_IN_USE_RETRY);
  }
}

asio::awaitable<Result<EstablishedSession>> attempt_rung(RungAttempt attempt, const LadderSeams& seams) {
  // A rung's failure can be the peer's word: the reason it closed our connection with ("SAS not
  // confirmed") gives the failure its kind where the close arrived. Otherwise its own kind says
  // whether the path broke (tried again) or not.
  if (seams.try_rung) {
    auto trying = seams.try_rung(std::move(attempt));
    co_return co_await std::move(trying);
  }
  auto trying = try_rung(std::move(attempt), seams);
  co_return co_await std::move(trying);
}

RungAttempt attempt_of(const LadderInput& in, Rung rung, std::shared_ptr<SignalClient> client, PhaseContext phase) {
  RungAttempt a;
  a.rung = rung;
  a.plan = in.plan;
  a.options = in.options;
  a.room_code = in.room_code;
  a.signal_url = in.signal_url;
  a.identity = in.identity;
  a.role = in.role;
  a.client = std::move(client);
  a.phase = std::move(phase);
  return a;
}

// What the following receiver got while it waited for the announcement.
struct Announcement {
  std::optional<ev::SasCommit> commit;  // none: the wait ended without one
  std::deque<SignalEvent> held;         // other messages, in arrival order
};

asio::awaitable<Announcement> await_announcement(SignalClient& client, std::chrono::milliseconds wait) {
  Announcement out;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto receiving = recv_signal_until(client, deadline);
    SignalOrTimeout got = co_await std::move(receiving);
    if (std::holds_alternative<SignalTimedOut>(got)) co_return out;
    auto& event = std::get<0>(got);
    if (!event) co_return out;
    if (auto* c = std::get_if<ev::SasCommit>(&*event)) {
      out.commit = std::move(*c);
      co_return out;
    }
    if (std::holds_alternative<ev::PeerJoined>(*event) || std::holds_alternative<ev::Bye>(*event)) continue;
    if (out.held.size() < MAX_HELD_SIGNALS) out.held.push_back(std::move(*event));
  }
}

// Puts the held messages in front of anything the client has not handed out yet.
void hand_back(SignalClient& client, std::deque<SignalEvent> held) {
  auto& aside = client.put_aside();
  for (auto it = held.rbegin(); it != held.rend(); ++it) aside.push_front(std::move(*it));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<SignalClient>>> join_room(std::string url, std::string code, Role role,
                                                                 std::optional<std::chrono::milliseconds> limit,
                                                                 const LadderSeams& seams) {
  if (seams.join) {
    auto joining = seams.join(std::move(url), std::move(code), role);
    co_return co_await std::move(joining);
  }
  auto joining = join_and_wait_peer(std::move(url), std::move(code), role, limit, seams.signal);
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(joined.error());
  co_return std::make_shared<SignalClient>(std::move(*joined));
}

void report_line(const LineSink& sink, const std::string& line) {
  if (sink) sink(line);
}

std::vector<Rung> walk_order(const RungPlan& plan, std::optional<Rung> hint, bool lead,
                             std::optional<std::string_view> reconnect_env, std::vector<std::string>& lines) {
  std::vector<Rung> order = plan.rungs;
  if (!lead || !hint || order.empty()) return order;
  if (reconnect_env && trim_white_space(*reconnect_env) == "0") return order;
  std::size_t k = 0;
  for (Rung r : order)
    if (r != Rung::Relay) ++k;
  for (std::size_t i = 0; i < k && i < order.size(); ++i) {
    if (order[i] != *hint) continue;
    const Rung moved = order[i];
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
    order.insert(order.begin(), moved);
    break;
  }
  if (order.front() != plan.rungs.front())
    lines.push_back(fmt::format("[{}] reconnecting: trying {} first (the path the last connection was on)\n", plan.label,
                                rung_human_name(order.front())));
  return order;
}

asio::awaitable<Result<EstablishedSession>> bounded_attempt(std::optional<std::chrono::milliseconds> limit, Rung rung,
                                                            asio::awaitable<Result<EstablishedSession>> attempt) {
  using namespace asio::experimental::awaitable_operators;
  try {
    if (!limit) co_return co_await std::move(attempt);
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The parallel group cancels the loser and waits for it to finish, so a lost attempt has
    // released its sockets, signalling connection and tasks by the time the race returns.
    auto race = on_strand(std::move(attempt) || std::move(expiry));
    auto won = co_await std::move(race);
    if (won.index() == 0) co_return std::move(std::get<0>(won));
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Other, fmt::format("{}: {}", rung_name(rung), e.what()));
  }
  co_return fail(ErrorKind::Timeout, fmt::format("{} timed out", rung_human_name(rung)));
}

asio::awaitable<Result<EstablishedSession>> try_rung(RungAttempt a, LadderSeams seams) {
  if (a.rung == Rung::Ice || a.rung == Rung::Relay) {
    QuicPathInput in;
    in.client = std::move(a.client);
    in.options = std::move(a.options);
    in.options.force_relay = a.rung == Rung::Relay;
    // The ladder climbs to its own relay rung; the QUIC path must not fall back into it.
    in.options.no_fallback = a.rung == Rung::Ice ? true : in.options.no_fallback;
    in.phase = std::move(a.phase);
    in.identity = std::move(a.identity);
    auto ex = co_await asio::this_coro::executor;
    auto connecting = connect_quic_path(ex, std::move(in), std::move(seams.quic));
    co_return co_await std::move(connecting);
  }
  HttpsSetupInput in;
  in.client = std::move(a.client);
  in.room_code = std::move(a.room_code);
  in.identity = std::move(a.identity);
  in.signal_url = std::move(a.signal_url);
  in.relay = a.rung == Rung::HttpsRelay;
  if (!in.relay) in.interfaces = a.plan.interfaces;
  in.phase = std::move(a.phase);
  in.listener = a.role == Role::Receiver;
  in.mobile = a.options.mobile;
  in.require_verify = a.options.security.verification_required();
  in.cipher = a.options.cipher;
  // The session keeps both seats while it lives, so the receiver, which gives the rung up when the
  // sender leaves the room before it has admitted the connection, never sees the sender leave early.
  auto setup = https_session_setup(std::move(in), std::move(seams.https));
  auto bounded = bounded_attempt(a.plan.https_rung_limit, a.rung, std::move(setup));
  co_return co_await std::move(bounded);
}

asio::awaitable<Result<EstablishedSession>> walk_rungs(LadderInput in, bool lead, std::shared_ptr<SignalClient> handed,
                                                       LadderSeams seams) {
  std::vector<std::string> lines;
  const std::vector<Rung> order =
      walk_order(in.plan, in.first_rung_hint, lead, env_value("QUARN_RECONNECT_FIRST_RUNG"), lines);
  for (const auto& l : lines) report_line(seams.report, l);

  Error last(ErrorKind::Other, fmt::format("{}: no fallback path connected", in.plan.label));
  std::vector<RungOutcome> outcomes;
  // Whether our own connection may still hold our seat: after a rung that held one, and on a
  // reconnect (the lost connection's).
  bool seated = in.first_rung_hint.has_value();
  bool tried = false;  // some rung met the peer
  for (std::size_t n = 1; n <= order.size(); ++n) {
    const Rung rung = order[n - 1];
    if (n > 1) co_await pause_for(seams.rung_pause);
    const auto start = Clock::now();
    std::shared_ptr<SignalClient> client = std::move(handed);
    handed.reset();
    if (!client) {
      auto joining = seated ? rejoin_for(in, seams) : join_for(in, seams);
      auto joined = co_await std::move(joining);
      if (!joined) {
        if (join_ends_the_walk(joined.error())) co_return std::unexpected(joined.error());
        push_rung_outcome(outcomes, make_rung_outcome(rung, start, wire_kind_of(joined.error())));
        last = joined.error();
        seated = false;
        continue;
      }
      client = std::move(*joined);
    }
    seated = true;
    PhaseContext phase;
    if (lead) {
      phase.phase = std::string(rung_name(rung));
      phase.epoch = static_cast<std::uint32_t>(n);
    }
    tried = true;
    auto trying = attempt_rung(attempt_of(in, rung, std::move(client), std::move(phase)), seams);
    auto r = co_await std::move(trying);
    if (r) {
      push_rung_outcome(outcomes, make_rung_outcome(rung, start, std::nullopt));
      r->rungs = std::move(outcomes);
      co_return r;
    }
    if (ends_the_ladder(r.error())) co_return r;
    push_rung_outcome(outcomes, make_rung_outcome(rung, start, wire_kind_of(r.error())));
    if (n < order.size())
      report_line(seams.report, fmt::format("[{}] {} did not connect ({}); trying {}…\n", in.plan.label,
                                     rung_human_name(rung), escape_unsafe_chars(r.error().message),
                                     rung_human_name(order[n])));
    else
      report_line(seams.report, fmt::format("[{}] {} did not connect ({})\n", in.plan.label, rung_human_name(rung),
                                     escape_unsafe_chars(r.error().message)));
    last = r.error();
  }
  if (tried && in.plan.direct_only) co_return std::unexpected(no_direct_route_error());
  if (tried && tls_only(in.plan)) co_return std::unexpected(no_tls_route_error(last, in.first_rung_hint.has_value()));
  co_return std::unexpected(last);
}

asio::awaitable<Result<EstablishedSession>> run_rung_ladder(LadderInput in, LadderSeams seams) {
  if (in.role == Role::Sender) {
    auto walking = walk_rungs(std::move(in), true, {}, std::move(seams));
    co_return co_await std::move(walking);
  }
  const std::string& label = in.plan.label;
  Error last(ErrorKind::Other, fmt::format("{}: the peer never announced which transport phase it was attempting", label));
  std::vector<RungOutcome> outcomes;
  bool tried = false;  // some rung met the peer
  std::vector<Rung> failed;
  const std::size_t cycles = 2 * in.plan.rungs.size() + 1;
  for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
    auto joining = join_for(in, seams);
    auto joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(joined.error());
    std::shared_ptr<SignalClient> client = std::move(*joined);

    auto waiting = await_announcement(*client, seams.phase_wait);
    Announcement heard = co_await std::move(waiting);
    if (!heard.commit) {
      last = Error(ErrorKind::Timeout,
                   fmt::format("{}: timed out waiting for the peer to announce its transport phase", label));
      continue;
    }
    const std::optional<std::string>& phase = heard.commit->phase;
    if (!phase || phase->empty()) {
      report_line(seams.report, fmt::format("[{}] the peer announces no transport phase (older build, or its transport is "
                                     "forced) — walking the ladder on our own timers\n",
                                     label));
      // The commitment goes back behind the held messages, where it arrived: the first rung reads it.
      heard.held.push_back(std::move(*heard.commit));
      hand_back(*client, std::move(heard.held));
      in.first_rung_hint.reset();
      auto walking = walk_rungs(std::move(in), false, std::move(client), std::move(seams));
      co_return co_await std::move(walking);
    }
    const std::optional<Rung> rung = rung_from_name(*phase);
    const bool planned = rung && std::find(in.plan.rungs.begin(), in.plan.rungs.end(), *rung) != in.plan.rungs.end();
    // A peer that has come to the relays has no direct rung left to offer.
    if (!planned && rung && in.plan.direct_only && (*rung == Rung::HttpsRelay || *rung == Rung::Relay))
      co_return std::unexpected(no_direct_route_error());
    if (!planned) {
      last = Error(ErrorKind::Invalid,
                   rung ? fmt::format("{}: the peer is attempting a transport phase this side is not configured for ({})",
                                      label, *phase)
                        : fmt::format("{}: the peer is attempting a transport phase this build does not know ({})",
                                      label, *phase));
      report_line(seams.report, fmt::format("[{}] {}\n", label, escape_unsafe_chars(last.message)));
      continue;
    }
    const auto start = Clock::now();
    hand_back(*client, std::move(heard.held));
    PhaseContext context;
    context.epoch = heard.commit->epoch;
    context.peer_commit = heard.commit->commit;
    tried = true;
    auto trying = attempt_rung(attempt_of(in, *rung, std::move(client), std::move(context)), seams);
    auto r = co_await std::move(trying);
    if (r) {
      push_rung_outcome(outcomes, make_rung_outcome(*rung, start, std::nullopt));
      r->rungs = std::move(outcomes);
      co_return r;
    }
    if (ends_the_ladder(r.error())) co_return r;
    push_rung_outcome(outcomes, make_rung_outcome(*rung, start, wire_kind_of(r.error())));
    report_line(seams.report, fmt::format("[{}] {} did not connect ({}); waiting for the peer's next phase…\n", label,
                                   rung_human_name(*rung), escape_unsafe_chars(r.error().message)));
    last = r.error();
    if (*rung == Rung::Relay) break;
    // Kept off relays, a receiver whose every rung failed has nothing left to wait for.
    failed.push_back(*rung);
    const auto has_failed = [&failed](Rung each) { return std::ranges::find(failed, each) != failed.end(); };
    if (in.plan.direct_only && std::ranges::all_of(in.plan.rungs, has_failed))
      co_return std::unexpected(no_direct_route_error());
    // Nor has a receiver on TLS alone, whose plan has no relay rung to end on.
    if (tls_only(in.plan) && std::ranges::all_of(in.plan.rungs, has_failed))
      co_return std::unexpected(no_tls_route_error(last, in.first_rung_hint.has_value()));
    co_await pause_for(seams.rung_pause);
  }
  if (tried && in.plan.direct_only) co_return std::unexpected(no_direct_route_error());
  if (tried && tls_only(in.plan)) co_return std::unexpected(no_tls_route_error(last, in.first_rung_hint.has_value()));
  co_return std::unexpected(last);
}

}  // namespace quarn

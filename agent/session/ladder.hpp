#pragma once
// The rung ladder: the two peers try the rungs of a plan (ICE, HTTPS direct, the hub's HTTPS
// rendezvous relay, the WebSocket relay) until one connects. The sender leads: it walks the rungs
// on its own timers and announces each as the phase of the commitment it sends. The receiver
// follows the announced phases, or walks on its own timers when the sender announces none.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/session/https_session.hpp"
#include "core/error.hpp"
#include "nat/quic_path.hpp"
#include "nat/session_records.hpp"
#include "signal/client.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

// Between two rungs of a walk, and after a failed rung on the following receiver.
inline constexpr std::chrono::milliseconds RUNG_PAUSE{2'000};
// How long the following receiver waits for the sender's announced phase.
inline constexpr std::chrono::milliseconds PHASE_ANNOUNCE_WAIT{45'000};
// Messages the following receiver holds for the attempt while it waits; later ones are dropped.
inline constexpr std::size_t MAX_HELD_SIGNALS = 256;

// One rung attempt. The client is joined; the messages held for the attempt wait in its put-aside
// queue, which its reads take first.
struct RungAttempt {
  Rung rung = Rung::Ice;
  RungPlan plan;
  ConnectOptions options;
  std::string room_code;
  std::string signal_url;
  TlsIdentity identity;
  Role role = Role::Sender;
  std::shared_ptr<SignalClient> client;
  PhaseContext phase;
};

using TryRungFn = std::function<boost::asio::awaitable<Result<EstablishedSession>>(RungAttempt)>;
// Joins the room and returns once the peer is present.
using JoinRoomFn =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<SignalClient>>>(std::string url, std::string code, Role)>;
// Hands `line` to `sink`; without one the line is dropped.
void report_line(const LineSink& sink, const std::string& line);

// Time limits and seams; the defaults are the product's.
struct LadderSeams {
  std::chrono::milliseconds rung_pause{RUNG_PAUSE};
  std::chrono::milliseconds phase_wait{PHASE_ANNOUNCE_WAIT};
  TryRungFn try_rung;  // empty: the real attempt (try_rung)
  JoinRoomFn join;     // empty: join_and_wait_peer bounded by the options' signalling limit
  LineSink report;     // empty: the request's notice sink
  QuicPathSeams quic;
  HttpsSetupSeams https;
  SignalOptions signal;
};

struct LadderInput {
  std::string signal_url;
  std::string room_code;
  TlsIdentity identity;
  ConnectOptions options;
  RungPlan plan;
  std::optional<Rung> first_rung_hint;
  Role role = Role::Sender;
};

// The seams' join, or join_and_wait_peer bounded by `limit` with the seams' signalling options.
boost::asio::awaitable<Result<std::shared_ptr<SignalClient>>> join_room(std::string url, std::string code, Role role,
                                                                        std::optional<std::chrono::milliseconds> limit,
                                                                        const LadderSeams& seams);

// The walk's order: the plan's, or on a leading walk with a hint, the hint rung moved to the front
// when it stands among the rungs before the trailing relay ones. `reconnect_env` is
// QUARN_RECONNECT_FIRST_RUNG: exactly "0" once trimmed keeps the plan's order. Appends the reconnect
// line to `lines` when the first rung changed.
std::vector<Rung> walk_order(const RungPlan& plan, std::optional<Rung> hint, bool lead,
                             std::optional<std::string_view> reconnect_env, std::vector<std::string>& lines);

// Runs `attempt` under `limit`: when the limit passes first the attempt is cancelled, and its
// frame is gone before this returns, with "{human rung name} timed out".
boost::asio::awaitable<Result<EstablishedSession>> bounded_attempt(std::optional<std::chrono::milliseconds> limit,
                                                                   Rung rung,
                                                                   boost::asio::awaitable<Result<EstablishedSession>> attempt);

// One rung: ice and relay over the QUIC path (the ladder's own relay rung replaces the QUIC path's
// fall-back), the two HTTPS rungs over the HTTPS set-up under the plan's HTTPS rung limit. The
// session that connects keeps the rung's room connection (its seat) for as long as it lives.
boost::asio::awaitable<Result<EstablishedSession>> try_rung(RungAttempt attempt, LadderSeams seams = {});

// The rungs in walk order, 2 s apart, a fresh room join for each (the handed client serves the
// first); after a rung that held a seat, and on a reconnect, an "already in use" refusal is joined
// again until the join limit, as our own earlier connection may still be seated. Leading, each
// attempt announces its rung and number. The session carries the outcomes.
boost::asio::awaitable<Result<EstablishedSession>> walk_rungs(LadderInput input, bool lead,
                                                              std::shared_ptr<SignalClient> handed = {},
                                                              LadderSeams seams = {});

// The sender walks and leads; the receiver follows the announced phases for up to
// 2 × rungs + 1 cycles.
boost::asio::awaitable<Result<EstablishedSession>> run_rung_ladder(LadderInput input, LadderSeams seams = {});

}  // namespace quarn

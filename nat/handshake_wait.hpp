#pragma once
// The waits of the commit-then-reveal exchange shared by the ICE connect and the relay-only
// handshake: a one-shot from the signalling pump raced against one tick after another, with our
// last message repeated on every tick that passes without it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/queue.hpp"
#include "core/error.hpp"
#include "core/on_strand.hpp"
#include "core/proto.hpp"
#include "core/sas_hash.hpp"
#include "nat/relay.hpp"
#include "signal/client.hpp"
#include "transport/sas.hpp"

namespace quarn::detail {

// The one-shot's value; the closed text when the pump ended without one; the timed-out text after
// `ticks` ticks. `repeat` runs on ticks 1 to ticks-1 (a failed repeat is no worse than a lost one).
template <class T>
boost::asio::awaitable<Result<T>> wait_with_repeats(std::shared_ptr<AsyncQueue<T>> q, std::chrono::milliseconds tick,
                                                    int ticks, std::function<void()> repeat, std::string closed_text,
                                                    std::string timeout_text) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  int passed = 0;
  for (;;) {
    if (auto v = q->try_pop()) co_return std::move(*v);
    // The signalling connection ended under the wait.
    if (q->finished()) co_return std::unexpected(Error(ErrorKind::Closed, WireErrorKind::Signal, closed_text));
    timer.expires_after(tick);
    auto arrived = q->wait();
    auto ticked = timer.async_wait(boost::asio::use_awaitable);
    auto r_race = on_strand(std::move(arrived) || std::move(ticked));
    auto r = co_await std::move(r_race);
    if (r.index() == 0) continue;
    if (++passed >= ticks) co_return fail(ErrorKind::Timeout, timeout_text);
    if (repeat) repeat();
  }
}

inline std::optional<std::pair<std::string, std::uint32_t>> phase_of(const PhaseContext& ctx) {
  if (ctx.phase.empty()) return std::nullopt;
  return std::make_pair(ctx.phase, ctx.epoch);
}

// "offer" from the sender, "answer" from the receiver.
inline Result<void> send_reveal(const SignalClient& client, const Offer& offer) {
  return client.role() == Role::Sender ? send_offer_envelope(client, offer) : send_answer_envelope(client, offer);
}

struct CommitExchange {
  SasKeyPair keys;  // ours; the secret half is used once, for the agreement
  Key32 our_public{};
  Hash32 peer_commit{};
};

// Our fresh key pair and its commitment, sent at once and repeated on every tick until the peer's
// commitment arrives (or taken from the phase, without waiting). Texts begin "{step}: ".
inline boost::asio::awaitable<Result<CommitExchange>> exchange_commitments(
    std::shared_ptr<SignalClient> client, std::string local_fingerprint, PhaseContext phase,
    std::shared_ptr<AsyncQueue<signal_events::SasCommit>> commits, std::chrono::milliseconds tick, int ticks,
    std::string step) {
  auto keys = sas_keypair();
  if (!keys) co_return std::unexpected(keys.error());
  CommitExchange out{std::move(*keys), {}, {}};
  out.our_public = out.keys.public_key;
  const Hash32 commitment = sas_commit_hash(local_fingerprint, out.our_public);
  const auto stamp = phase_of(phase);
  auto send_commit = [client, commitment, stamp] { return encode_sas_commit(*client, commitment, stamp); };
  if (auto sent = send_commit(); !sent) co_return std::unexpected(sent.error());
  if (phase.peer_commit) {
    out.peer_commit = *phase.peer_commit;
    co_return out;
  }
  std::function<void()> repeat = [send_commit] { (void)send_commit(); };
  auto waiting = wait_with_repeats(std::move(commits), tick, ticks, std::move(repeat),
                                   step + ": signaling closed before SAS commit",
                                   step + ": timed out waiting for the peer's SAS commit");
  auto got = co_await std::move(waiting);
  if (!got) co_return std::unexpected(got.error());
  out.peer_commit = got->commit;
  co_return out;
}

// The result's fields every path fills the same way once the peer's reveal passed its checks.
inline IceConnectResult result_of(RevealOutcome outcome, const Offer& peer, RelayLimitedFlag relay_limited) {
  IceConnectResult result;
  result.peer_fingerprint = std::move(outcome.peer_fingerprint);
  result.security_code = std::move(outcome.security_code);
  result.peer_identity = std::move(outcome.peer_identity);
  result.relay_limited = std::move(relay_limited);
  result.peer_require_verify = peer.require_verify;
  result.peer_mobile = peer.mobile;
  return result;
}

}  // namespace quarn::detail

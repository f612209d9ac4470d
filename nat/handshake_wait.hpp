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

#include "core/error.hpp"
#include "nat/relay.hpp"
#include "signal/client.hpp"
#include "signal/detail/queue.hpp"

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
    if (q->finished()) co_return fail(ErrorKind::Closed, closed_text);
    timer.expires_after(tick);
    auto arrived = q->wait();
    auto ticked = timer.async_wait(boost::asio::use_awaitable);
    auto r_race = std::move(arrived) || std::move(ticked);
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

}  // namespace quarn::detail

#include "agent/jobs/fanout_job.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/host_job.hpp"
#include "agent/send/send.hpp"
#include "agent/session/reconnect.hpp"

namespace quarn {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::optional<std::chrono::milliseconds> FanoutRetryRule::after(const Result<void>& ended, bool served_receiver) {
  if (ended) {
    hub_reached_ = true;
  } else {
    // A lobby the hub turns away, by its kind, is not asked for again.
    const bool worth = worth_retrying(ended.error(), hub_reached_);
    hub_reached_ = hub_reached_ || reached_the_hub(ended.error());
    if (!worth) return std::nullopt;
  }
  if (served_receiver) failures_ = 0;
  return host_retry_delay(++failures_);
}

asio::awaitable<Result<void>> run_fanout_hosting(FanoutLobbyRequest request, FanoutHostingHooks hooks,
                                                 FanoutHostingSeams seams) {
  if (!seams.sleep) seams.sleep = timer_sleep;
  if (request.identity.certificate.empty()) {
    auto identity = make_self_signed_cert();
    if (!identity) co_return std::unexpected(std::move(identity.error()).context("identity"));
    request.identity = std::move(*identity);
  }
  // One set of sender switches over every lobby, so the deliveries count on across them.
  if (!request.flags) request.flags = std::make_shared<SenderFlags>();
  FanoutRetryRule rule;
  for (;;) {
    if (hooks.lobby_started) hooks.lobby_started();
    auto served = std::make_shared<std::atomic<bool>>(false);
    FanoutReceiverCallback on_receiver = [served, seen = hooks.receiver](FanoutReceiverSeen receiver) {
      served->store(true);
      if (seen) seen(std::move(receiver));
    };
    FanoutLobbyRequest lobby = request;
    lobby.joined = hooks.lobby_joined;
    auto lobbying = run_fanout_lobby(std::move(lobby), std::move(on_receiver), seams.lobby);
    Result<void> ended = co_await std::move(lobbying);
    const std::optional<std::chrono::milliseconds> wait = rule.after(ended, served->load());
    if (hooks.lobby_ended) hooks.lobby_ended(ended, wait);
    if (!wait) co_return ended;
    auto pausing = seams.sleep(*wait);
    co_await std::move(pausing);
  }
}

}  // namespace quarn

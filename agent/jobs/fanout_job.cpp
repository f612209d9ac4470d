/*
 * Keeps a one-to-many hosting alive by running one lobby after another and letting a retry rule
 * choose, from how each lobby ended, between a pause and the end. The job wrapper puts its own
 * receiver and lobby-end hooks around the front end's, so that one shared set of rows follows the
 * running lobby and feeds the job's samples. It then races the whole loop against the job's
 * cancel. Identity, sender switches and retry state are set up before the loop and carry over from
 * lobby to lobby.
 */
#include "agent/jobs/fanout_job.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/fanout_rows.hpp"
#include "agent/jobs/host_job.hpp"
#include "agent/send/send.hpp"
#include "agent/session/reconnect.hpp"
#include "core/on_strand.hpp"

namespace quarn {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// A clean end proves that the hub was reached, and that stays known for the rest of the hosting,
// so later errors are judged with it.
std::optional<std::chrono::milliseconds> FanoutRetryRule::after(const Result<void>& ended, bool served_receiver) {
  if (ended) {
    hub_reached_ = true;
  } else {
    // A lobby the hub turns away, by its kind, is not asked for again.
    const bool worth = worth_retrying(ended.error(), hub_reached_);
    // Noted only after the verdict above, which rests on what earlier lobbies showed; this error's
    // own evidence counts from the next lobby on.
    hub_reached_ = hub_reached_ || reached_the_hub(ended.error());
    if (!worth) return std::nullopt;
  }
  // Three lobbies in a row without a receiver ask for the delays of counts 1, 2 and 3; if the
  // fourth serves one, the count restarts and its delay is again that of 1.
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
    // A fresh flag for each lobby, so a receiver served earlier does not reset the back-off for a
    // later lobby that had none.
    auto served = std::make_shared<std::atomic<bool>>(false);
    FanoutReceiverCallback on_receiver = [served, seen = hooks.receiver](FanoutReceiverSeen receiver) {
      served->store(true);
      if (seen) seen(std::move(receiver));
    };
    // The lobby consumes its request, so it gets a copy and the original stays whole for the next
    // round.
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

std::shared_ptr<TransferJob> start_fanout_job(const asio::any_io_executor& executor, FanoutLobbyRequest request,
                                              FanoutHostingHooks hooks, JobOptions options, FanoutHostingSeams seams,
                                              std::function<asio::awaitable<void>()> before) {
  auto job = std::make_shared<TransferJob>(executor, std::move(options));
  auto rows = std::make_shared<FanoutRows>();
  job->add_to_samples([rows](jobs::Progress& p, std::chrono::steady_clock::time_point now) { rows->sample(p, now); });
  // The row is added before the front end hears of the receiver, and from a reference, since the
  // record is moved away afterwards.
  hooks.receiver = [rows, seen = std::move(hooks.receiver)](FanoutReceiverSeen receiver) {
    rows->add(receiver, std::chrono::steady_clock::now());
    if (seen) seen(std::move(receiver));
  };
  // The receivers go with their lobby, before the front end hears of its end.
  hooks.lobby_ended = [rows, ended = std::move(hooks.lobby_ended)](const Result<void>& result,
                                                                   std::optional<std::chrono::milliseconds> wait) {
    rows->clear();
    if (ended) ended(result, wait);
  };
  auto abort = job->abort();
  job->start([request = std::move(request), hooks = std::move(hooks), seams = std::move(seams),
              before = std::move(before), abort]() mutable -> asio::awaitable<Result<void>> {
    using namespace asio::experimental::awaitable_operators;
    if (before) {
      auto preparing = before();
      co_await std::move(preparing);
    }
    // Raced against the cancel on one strand: the job may run on the pool.
    auto hosting = run_fanout_hosting(std::move(request), std::move(hooks), std::move(seams));
    auto cancelled = abort->slot()->wait();
    auto race = on_strand(std::move(hosting) || std::move(cancelled));
    auto raced = co_await std::move(race);
    // Index 0 means the hosting finished first. Even then an interrupted job reports the cancel,
    // not whatever error the stopped lobby happened to end with.
    if (raced.index() != 0 || abort->interrupted()) co_return fail(ErrorKind::Cancelled, "transfer cancelled");
    co_return std::move(std::get<0>(raced));
  });
  return job;
}

}  // namespace quarn

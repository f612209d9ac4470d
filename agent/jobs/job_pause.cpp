#include "agent/jobs/job_pause.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/on_strand.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Error takes_no_more() { return Error(ErrorKind::Closed, "the transfer takes no more requests"); }

}  // namespace

Result<void> ReceiveSteering::select(Selection files) {
  auto& selections = *commands_.selections;
  // The front end must not wait on a session that takes nothing, so a full queue is refused.
  if (selections.size() >= SESSION_SELECTIONS) {
    Error full(ErrorKind::Conflict, std::string(STEERING_QUEUE_FULL));
    full.http_status = 429;
    return std::unexpected(std::move(full));
  }
  if (!selections.offer(std::move(files))) return std::unexpected(takes_no_more());
  return {};
}

Result<void> ReceiveSteering::pause() {
  if (!commands_.pauses->push(PauseRequest{})) return std::unexpected(takes_no_more());
  return {};
}

Result<void> ReceiveSteering::resume(std::optional<Selection> files) {
  if (!files) return fail(ErrorKind::Invalid, "a receive resumes with the files to take");
  return select(std::move(*files));
}

std::shared_ptr<TransferJob> start_session_receive_job(const boost::asio::any_io_executor& executor,
                                                       SessionReceiveRequest request, JobOptions options,
                                                       ReceiveJobSeams seams, SessionReceiveSeams session_seams) {
  auto job = std::make_shared<TransferJob>(executor, std::move(options));
  job->set_steering(std::make_shared<ReceiveSteering>(request.commands));
  request.meter = job->progress();
  request.abort = job->abort();
  request.options.security = job->security();
  // The session's attempts, connections and stored files are also the job's events, in the order
  // the session reports them, right after the request's own listener heard them.
  request.listener = [reporter = std::weak_ptr<jobs::JobReporter>(job->reporter()), weak = std::weak_ptr(job),
                      root = request.destination,
                      connections = std::make_shared<std::atomic<std::uint32_t>>(0),
                      also = std::move(request.listener)](const SessionEvent& event) {
    if (also) also(event);
    auto r = reporter.lock();
    if (!r) return;
    if (const auto* attempt = std::get_if<jobs::Connecting>(&event)) {
      r->emit(*attempt);
    } else if (const auto* lost = std::get_if<jobs::ConnectionLost>(&event)) {
      r->emit(*lost);
    } else if (const auto* notice = std::get_if<jobs::Notice>(&event)) {
      r->emit(*notice);
    } else if (const auto* up = std::get_if<SessionConnected>(&event)) {
      const bool again = connections->fetch_add(1) != 0;
      if (auto self = weak.lock()) self->set_relay_limited(up->relay_limited);
      r->emit(jobs::RouteReached{up->https ? jobs::RouteTransport::Https : jobs::RouteTransport::Quic, up->relayed,
                                 again, up->ipv6, up->sas, up->label});
    } else if (const auto* ready = std::get_if<FileReady>(&event)) {
      r->emit(jobs::FileDone{ready->name, (root / ready->name).string(), ready->bytes});
    }
  };
  if (!seams.confirm) {
    seams.confirm = job->confirm();
    seams.confirm_asks = true;
  }
  auto cancelled = job->abort();
  job->start([request = std::move(request), seams = std::move(seams), session_seams = std::move(session_seams),
              cancelled]() mutable -> asio::awaitable<Result<void>> {
    // Raced against the job's cancellation, so a cancel also ends a wait for the peer or for the
    // user's next selection (once the sender was told); on one strand, since the job runs on the pool.
    auto receiving = receive_with_reconnect(std::move(request), std::move(seams), std::move(session_seams));
    auto waiting = cancelled->stopped();
    auto race = on_strand(std::move(receiving) || std::move(waiting));
    auto raced = co_await std::move(race);
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return fail(ErrorKind::Cancelled, "transfer cancelled");
  });
  return job;
}

}  // namespace quarn

#include "agent/jobs/job_pause.hpp"

#include <utility>

namespace quarn {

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
  // Each stored file is also the job's FileDone, in the order the session stored them.
  request.listener = [reporter = std::weak_ptr<jobs::JobReporter>(job->reporter()), root = request.destination,
                      also = std::move(request.listener)](const SessionEvent& event) {
    if (also) also(event);
    if (const auto* ready = std::get_if<FileReady>(&event))
      if (auto r = reporter.lock()) r->emit(jobs::FileDone{ready->name, (root / ready->name).string(), ready->bytes});
  };
  if (!seams.confirm) seams.confirm = job->confirm();
  job->start([request = std::move(request), seams = std::move(seams), session_seams = std::move(session_seams)]() mutable {
    return receive_with_reconnect(std::move(request), std::move(seams), std::move(session_seams));
  });
  return job;
}

}  // namespace quarn

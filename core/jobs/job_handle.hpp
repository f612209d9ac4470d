#pragma once
// What a front end holds of a running job: its status, and the few things a user may do to it.
// Every kind of job (a send, a receive, a one-to-many host) answers the same calls; one that cannot
// do something says so with an error of kind Invalid instead of pretending.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/stop_flag.hpp"
#include "core/error.hpp"
#include "core/jobs/job_events.hpp"
#include "core/jobs/job_snapshot.hpp"

namespace quarn::jobs {

// Called inline, on the job's own thread, for every event: a front end that draws or sends posts
// the work elsewhere.
using JobListener = std::function<void(const JobEvent&)>;

// The one way a job reports: each event updates the job's board, then goes to the listener.
class JobReporter {
 public:
  explicit JobReporter(JobListener listener = {}) : listener_(std::move(listener)) {}
  void emit(const JobEvent& event);
  JobBoard& board() { return board_; }
  const JobBoard& board() const { return board_; }

 private:
  JobListener listener_;
  JobBoard board_;
};

// A job's own cancellation: raised once by its front end (Ctrl-C in the command line, a request in
// the daemon), read by the job between steps and waited on where it blocks. Hooks run on the
// cancelling thread, once; a hook added after the cancel runs at once.
class CancelSlot {
 public:
  void cancel();
  bool cancelled() const { return flag_.is_set(); }
  // True once cancelled; false when the wait itself was cancelled.
  boost::asio::awaitable<bool> wait() { return flag_.wait(); }
  // The hook stays registered while the returned token lives.
  [[nodiscard]] std::shared_ptr<void> on_cancel(std::function<void()> hook);

 private:
  StopFlag flag_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<std::function<void()>>> hooks_;
};

// The user's answer to a security-code prompt, handed from the front end to the waiting job.
class CodeAnswer {
 public:
  // False when no prompt waits or it was answered already.
  bool answer(bool matches);
  // Opens a prompt: an earlier unread answer is dropped.
  void open();
  bool waiting() const;
  // The answer; none when the wait was cancelled.
  boost::asio::awaitable<std::optional<bool>> wait();

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::optional<bool> answer_;
  ChangeSignal changed_;
};

class JobHandle {
 public:
  virtual ~JobHandle() = default;
  virtual JobSnapshot status() const = 0;
  // The members that changed since `since` (0 for all), and the cursor of the next poll.
  virtual SnapshotDelta poll(std::uint64_t since) const = 0;
  virtual Result<void> pause() = 0;
  // Goes on after a pause; a receive takes the files it names (catalog indices) instead of its
  // earlier selection.
  virtual Result<void> resume(std::optional<std::vector<std::uint32_t>> selection = std::nullopt) = 0;
  // Ends the job; its Finished event carries an error of kind Cancelled.
  virtual void cancel() = 0;
  // The user's comparison of the security code the job's prompt showed.
  virtual Result<void> answer_security_code(bool matches) = 0;
};

}  // namespace quarn::jobs

#pragma once
// A job's status as a front end polls it: the whole snapshot, or only the members that changed
// since the front end's last poll, so one front end can watch many jobs without copying each one's
// whole state every time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/jobs/job_events.hpp"

namespace quarn::jobs {

enum class JobState { Starting, Connecting, WaitingForCode, Running, Paused, Retrying, Succeeded, Failed, Cancelled };
// "starting", "connecting", "waiting-for-code", "running", "paused", "retrying", "succeeded",
// "failed", "cancelled".
std::string_view job_state_name(JobState state);
bool job_state_final(JobState state);

struct JobSnapshot {
  JobState state = JobState::Starting;
  std::uint32_t attempt = 0;
  std::optional<RouteReached> route;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  double bytes_per_sec = 0;
  std::string file;
  std::uint32_t files_done = 0;
  std::optional<std::string> last_notice;
  std::optional<Error> error;  // set once the job failed or was cancelled
};

// The members that changed since the poll's cursor; the others are empty.
struct SnapshotDelta {
  std::uint64_t cursor = 0;  // give it to the next poll
  std::optional<JobState> state;
  std::optional<std::uint32_t> attempt;
  std::optional<RouteReached> route;
  std::optional<std::uint64_t> done_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<double> bytes_per_sec;
  std::optional<std::string> file;
  std::optional<std::uint32_t> files_done;
  std::optional<std::string> last_notice;
  std::optional<Error> error;

  bool empty() const;
};

// One job's snapshot, kept up to date from its events. Every member carries the version at which it
// last changed; a poll gives the members newer than its cursor. Thread-safe.
class JobBoard {
 public:
  void apply(const JobEvent& event);
  void set_state(JobState state);
  JobSnapshot snapshot() const;
  // Cursor 0 gives every member that was ever set.
  SnapshotDelta poll(std::uint64_t since) const;

 private:
  template <class T>
  void put(T& field, std::uint64_t& at, T value);

  mutable std::mutex mutex_;
  JobSnapshot now_;
  std::uint64_t version_ = 0;
  struct Versions {
    std::uint64_t state = 0, attempt = 0, route = 0, done_bytes = 0, total_bytes = 0, bytes_per_sec = 0, file = 0,
                  files_done = 0, last_notice = 0, error = 0;
  } at_;
};

}  // namespace quarn::jobs

#pragma once
// A job's status as a front end polls it: the whole snapshot, or only the members that changed
// since the front end's last poll, so one front end can watch many jobs without copying each one's
// whole state every time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/jobs/job_events.hpp"

namespace quarn::jobs {

enum class JobState { Starting, Connecting, WaitingForCode, Running, Paused, Retrying, Succeeded, Failed, Cancelled };
// "starting", "connecting", "waiting-for-code", "running", "paused", "retrying", "succeeded",
// "failed", "cancelled".
std::string_view job_state_name(JobState state);
bool job_state_final(JobState state);

// Where the security code of the current connection stands: none yet, shown with the route, the
// user asked to compare it, compared (the transfer went on after the question).
enum class CodeState { None, Shown, Asked, Compared };

// A file of the job as it moves: started, then stored (receiving) or acknowledged (sending).
enum class FileState { Moving, Done };
struct FileStatus {
  std::string name;
  FileState state = FileState::Moving;
  std::uint64_t bytes = 0;  // once done
  std::string path;         // where it was saved; empty on the sending side
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// The latest notices a snapshot keeps; a front end polling slower than this many lines loses the oldest.
inline constexpr std::size_t SNAPSHOT_NOTICES = 64;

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
  std::uint64_t done_chunks = 0;
  std::uint64_t total_chunks = 0;
  std::int64_t elapsed_ms = 0;
  std::optional<std::string> bottleneck;
  std::vector<LinkRate> links;
  bool speedtest = false;
  std::uint64_t speedtest_bps = 0;
  bool relay_limited = false;
  std::optional<std::string> public_address;
  CodeState code = CodeState::None;
  std::string sas;  // the current connection's code; empty between connections
  std::vector<FileStatus> files;  // in the order they began to move
  std::vector<std::string> notices;  // the latest SNAPSHOT_NOTICES, oldest first
  std::uint64_t peers_served = 0;    // a host's receivers that got every file they selected
  std::vector<ReceiverRate> receivers;  // a one-to-many host's receivers of the running lobby
  std::uint64_t hosted_bytes = 0;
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
  std::optional<std::uint64_t> done_chunks;
  std::optional<std::uint64_t> total_chunks;
  std::optional<std::int64_t> elapsed_ms;
  std::optional<std::optional<std::string>> bottleneck;
  std::optional<std::vector<LinkRate>> links;
  std::optional<bool> speedtest;
  std::optional<std::uint64_t> speedtest_bps;
  std::optional<bool> relay_limited;
  std::optional<std::optional<std::string>> public_address;
  std::optional<CodeState> code;
  std::optional<std::string> sas;
  std::optional<std::vector<FileStatus>> files;  // the whole list, when any file changed
  std::vector<std::string> notices;              // only the notices newer than the cursor
  std::optional<std::uint64_t> peers_served;
  std::optional<std::vector<ReceiverRate>> receivers;
  std::optional<std::uint64_t> hosted_bytes;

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

  void apply_progress(const Progress& p);
  void add_file(const std::string& name);

  mutable std::mutex mutex_;
  JobSnapshot now_;
  std::uint64_t version_ = 0;
  struct Versions {
    std::uint64_t state = 0, attempt = 0, route = 0, done_bytes = 0, total_bytes = 0, bytes_per_sec = 0, file = 0,
                  files_done = 0, last_notice = 0, error = 0, done_chunks = 0, total_chunks = 0, elapsed_ms = 0,
                  bottleneck = 0, links = 0, speedtest = 0, speedtest_bps = 0, relay_limited = 0, public_address = 0,
                  code = 0, sas = 0, files = 0, peers_served = 0, receivers = 0, hosted_bytes = 0;
  } at_;
  std::vector<std::uint64_t> notice_at_;  // the version of each kept notice
};

}  // namespace quarn::jobs

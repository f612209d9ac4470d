#pragma once
// The daemon's table of cloud uploads and downloads running as background tasks: each gets an id
// ("c1", "c2", ...) and a shared progress record its task keeps current; the page polls the table
// and may cancel entries through their tasks' abort handles. The same counter numbers the upload
// confirmation tokens ("u0", ...), so ids and tokens share one sequence per daemon run. Inactive
// entries stay visible until later registrations push the table past its size limit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace quarn::webd {

class SessionTask;
struct WebRequest;

// Entries kept beyond the active ones.
inline constexpr std::size_t CLOUD_TRANSFERS_KEPT = 20;
// Uploads parked for confirmation; the oldest goes when one more would pass it.
inline constexpr std::size_t PENDING_UPLOADS_KEPT = 20;

// (done, total) bytes of one transfer, replaced together under their own lock; total 0 while
// unknown. `stopped` tells the task, between its steps, that its entry was cancelled.
struct CloudProgress {
  void set(std::uint64_t done, std::uint64_t total);
  std::pair<std::uint64_t, std::uint64_t> get() const;
  bool stopped() const { return stopped_.load(); }
  void stop() { stopped_.store(true); }

 private:
  mutable std::mutex lock_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::atomic<bool> stopped_{false};
};

struct CloudTransfer {
  using Instant = std::chrono::steady_clock::time_point;
  Instant started;
  std::optional<Instant> finished;
  std::string id;
  std::string label;
  std::optional<std::string> error;
  std::optional<std::string> done_message;
  std::shared_ptr<CloudProgress> progress;
  std::shared_ptr<SessionTask> abort;
  bool uploading = false;
  bool active = true;
  bool cancelled = false;
};

// A choice of local paths waiting for the page to confirm overwriting cloud names.
struct PendingUpload {
  std::vector<std::string> paths;  // in the chooser's order
  std::string dest;                // the request's destination as received
  bool folder = false;
};

struct CloudTransfers {
  using Clock = std::function<CloudTransfer::Instant()>;

  std::atomic<std::uint64_t> next_id{0};
  // The table's lock before any entry's progress lock; nothing awaits while holding it.
  std::mutex lock;
  std::vector<CloudTransfer> entries;  // in order of registration
  // A test's clock; the steady clock otherwise.
  Clock now = [] { return std::chrono::steady_clock::now(); };

  // Token -> parked upload, oldest first, behind its own lock.
  std::mutex pending_lock;
  std::deque<std::pair<std::string, PendingUpload>> pending;
};

struct RegisteredTransfer {
  std::string id;
  std::shared_ptr<CloudProgress> progress;
};

// A new active entry with progress (0, 0); the oldest inactive entries go while the table holds
// more than CLOUD_TRANSFERS_KEPT.
RegisteredTransfer register_cloud_transfer(CloudTransfers& table, std::string label, bool uploading);

// Keeps the task's handle on its entry while the entry is active. An entry cancelled before its
// handle arrived has the task aborted at once; a finished or unknown one just lets the handle go.
void attach_cloud_abort(CloudTransfers& table, const std::string& id, std::shared_ptr<SessionTask> task);

// The task's outcome: success with its message (gaining " · <rate>/s" when the transfer took over
// 50 ms), or failure with its error text. Discarded for an entry no longer active.
struct CloudOutcome {
  bool ok = true;
  std::string text;
};
void finish_cloud_transfer(CloudTransfers& table, const std::string& id, CloudOutcome outcome);

// Starts `task` for the registered entry on a strand of its own and attaches its handle. The task
// does not start its work at all when its entry is cancelled before it runs.
void start_cloud_task(CloudTransfers& table, const boost::asio::any_io_executor& executor, const RegisteredTransfer& entry,
                      boost::asio::awaitable<void> task);

// Cancels an active entry by its exact id: marked cancelled and ended now, its task aborted. False
// when there is no such entry; an entry that has ended already stays as it was.
bool cancel_cloud_transfer(CloudTransfers& table, std::string_view id);
// Cancels every active entry; how many there were.
std::size_t cancel_all_cloud_transfers(CloudTransfers& table);

// {"transfers": [...]} as the progress route answers it, rates and estimates as of now.
json::Value cloud_progress_json(CloudTransfers& table);

// A confirmation token ("u" and the counter's value before it advances by one).
std::string next_confirm_token(CloudTransfers& table);
// Parks `upload` under `token`, replacing one parked under the same token; past
// PENDING_UPLOADS_KEPT the oldest goes.
void park_upload(CloudTransfers& table, std::string token, PendingUpload upload);
// Takes the upload parked under `token`; none when there is none (never parked, used or dropped).
std::optional<PendingUpload> take_parked_upload(CloudTransfers& table, std::string_view token);

// GET /api/cloud/progress, POST /api/cloud/cancel ({"id"}) and POST /api/cloud/cancel-all.
boost::asio::awaitable<void> api_cloud_progress(WebRequest& req);
boost::asio::awaitable<void> api_cloud_cancel(WebRequest& req);
boost::asio::awaitable<void> api_cloud_cancel_all(WebRequest& req);

}  // namespace quarn::webd

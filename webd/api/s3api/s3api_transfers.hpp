#pragma once
// The storage transfer table: every upload and download runs as a background job with a row here
// ("t1", "t2", ...) that its job keeps current and the page polls; a row ends once (finished,
// failed or cancelled) and stays visible until later registrations push the table past 20 rows.
// The table's lock comes before a row's progress lock; nothing waits while holding either.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "webd/api/s3api/s3api_state.hpp"

namespace quarn::webd {

struct WebRequest;

// Rows kept beyond the running ones.
inline constexpr std::size_t STORAGE_TRANSFERS_KEPT = 20;

struct AddedTransfer {
  std::string id;
  std::shared_ptr<TransferProgress> progress;
};

// A new running row with progress (0, 0); then the oldest ended rows go while more than
// STORAGE_TRANSFERS_KEPT remain (running rows never).
AddedTransfer add_transfer(StorageState& st, std::string label, bool uploading);
// Keeps the job's cancellation slot on its running row. A row cancelled before the slot arrived
// has the job cancelled at once; for an ended or unknown row the slot is let go.
void set_transfer_abort(StorageState& st, const std::string& id, std::shared_ptr<jobs::CancelSlot> handle);
// The job's end: success with its text (a total still 0 becomes the bytes done) or failure with
// its text. Dropped for a row that has ended or is gone.
struct TransferOutcome {
  bool ok = true;
  std::string text;
};
void finish_transfer(StorageState& st, const std::string& id, TransferOutcome outcome);
// Cancels a running row by its exact id; false when there is no such row. An ended row stays as it
// was.
bool cancel_transfer(StorageState& st, std::string_view id);
// Cancels every running row; how many there were.
std::size_t cancel_all_transfers(StorageState& st);

// The pure parts of the table and its snapshot.
void prune_transfers(std::vector<StorageTransfer>& rows, std::size_t kept = STORAGE_TRANSFERS_KEPT);
// Bytes per second over [started, end], the span floored at 1 µs.
double transfer_rate(std::uint64_t done, TransferInstant started, TransferInstant end);
// Milliseconds left at `rate`, truncated; -1 for an ended row, a total below done or a rate of at
// most 1 B/s.
std::int64_t transfer_eta_ms(bool active, std::uint64_t done, std::uint64_t total, double rate);

// {"perNic": [...], "transfers": [...]} as of now.
json::Value storage_progress_json(StorageState& st);

// A transfer's work: it reports (done, total) through `report` and gives its success text or its
// failure text.
using TransferWork = std::function<boost::asio::awaitable<Result<std::string>>(s3::StorageProgress report)>;

// Runs `work` as the row's job on a strand of its own: the row's cancellation slot is attached
// before the work starts, so a cancel that came first stops it before anything moves; a cancelled
// job is dropped at its next suspension point and never ends the row itself.
void start_transfer_job(std::shared_ptr<StorageState> st, const boost::asio::any_io_executor& executor,
                        const AddedTransfer& row, TransferWork work);

// GET /api/s3/progress, POST /api/s3/cancel ({"id"}) and POST /api/s3/cancel-all.
boost::asio::awaitable<void> get_s3_progress(WebRequest& req);
boost::asio::awaitable<void> post_s3_cancel(WebRequest& req);
boost::asio::awaitable<void> post_s3_cancel_all(WebRequest& req);

}  // namespace quarn::webd

/*
 * Keeps the table of storage transfers, runs each job on a strand of its own and answers the
 * progress and cancel routes. A row comes from add_transfer; start_transfer_job gives it a cancel
 * slot and spawns run_job, which races the work against that slot and hands the outcome to
 * finish_transfer. A row's end is written under the table lock and only while it is active, so
 * whichever of finishing and cancelling takes the lock first decides how it ends. Slots leave
 * their rows under the lock and are cancelled after its release.
 */
#include "core/on_strand.hpp"
#include "webd/api/s3api/s3api_transfers.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "s3/client.hpp"
#include "webd/api/s3api/s3api_frame.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// The pointer leads into the vector, so it holds only under the table lock and until the next
// push_back or erase.
StorageTransfer* find_row(std::vector<StorageTransfer>& rows, std::string_view id) {
  for (auto& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

// Ends a running row as cancelled; the slot it held, to cancel once the lock is released.
std::shared_ptr<jobs::CancelSlot> cancel_row(StorageTransfer& r, TransferInstant now) {
  r.active = false;
  r.cancelled = true;
  r.finished = now;
  // Emptying the handle ends the row's share in the slot; the caller now holds it and must do the
  // cancelling.
  return std::exchange(r.abort_handle, nullptr);
}

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

// JSON has no NaN or infinity, so such a rate goes out as null.
json::Value finite_or_null(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }

// A snapshot's numbers copied under the locks; the arithmetic happens after.
struct RowCopy {
  std::string id, label;
  bool uploading = false, active = false, cancelled = false;
  std::uint64_t done = 0, total = 0;
  TransferInstant started, end;
  std::optional<std::string> error, done_msg;
};

// Needs a non-null pointer, because rethrowing a null one is undefined; the completion handler in
// start_transfer_job tests for that first.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The parameters are taken by value because the coroutine frame outlives start_transfer_job;
// references to its locals would dangle. The frame also keeps `work` alive while its awaitable
// runs.
asio::awaitable<void> run_job(std::shared_ptr<StorageState> st, AddedTransfer row, TransferWork work,
                              std::shared_ptr<jobs::CancelSlot> stop) {
  using namespace asio::experimental::awaitable_operators;
  // Catches a cancel that set_transfer_abort passed on before the job was spawned, so `work` is
  // not even called.
  if (stop->cancelled()) co_return;
  auto progress = row.progress;
  // Holds the progress object itself, so a report needs neither the table lock nor a row that is
  // still in the table.
  s3::StorageProgress report = [progress](std::uint64_t done, std::uint64_t total) { progress->set(done, total); };
  auto steps = work(std::move(report));
  auto stopped = stop->wait();
  // The first side to succeed cancels the other; index 0 is the work's result and index 1 the
  // stop.
  auto race = on_strand(std::move(steps) || std::move(stopped));
  auto first = co_await std::move(race);
  // The cancel functions mark the row before they cancel its slot, so there is no outcome left to
  // record.
  if (first.index() == 1) co_return;
  auto outcome = std::move(std::get<0>(first));
  if (outcome)
    finish_transfer(*st, row.id, {true, std::move(*outcome)});
  else
    finish_transfer(*st, row.id, {false, std::move(outcome.error().message)});
}

struct CancelReq {
  std::string id;
  static constexpr records::RecordNames NAMES{"struct CancelReq", "struct CancelReq with 1 element"};
  static constexpr records::Field<CancelReq> FIELDS[] = {{"id", true, &CancelReq::id}};
};

using Reply = asio::awaitable<httpd::StringResponse>;

Reply cancel_reply(WebRequest& req) {
  auto reading = read_storage_body<CancelReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  // Only an unknown id is an error: cancelling a row that has already ended but is still listed
  // answers ok.
  if (!cancel_transfer(storage_of(req), body->id)) co_return storage_error_reply("no such transfer");
  co_return storage_ok();
}

Reply cancel_all_reply(WebRequest& req) {
  auto reading = read_storage_any_body(req);
  if (auto refused = co_await std::move(reading)) co_return std::move(*refused);
  json::Object o;
  o.set("cancelled", static_cast<std::uint64_t>(cancel_all_transfers(storage_of(req))));
  co_return storage_ok(std::move(o));
}

Reply progress_reply(WebRequest& req) {
  co_return httpd::json_reply(200, json::to_string(storage_progress_json(storage_of(req))));
}

}  // namespace

// Rows are appended, so the first inactive one is the oldest ended. With kept = 20 and 22 rows of
// which 21 run, the one ended row goes and the loop returns with 21 rows left.
void prune_transfers(std::vector<StorageTransfer>& rows, std::size_t kept) {
  while (rows.size() > kept) {
    auto oldest = std::find_if(rows.begin(), rows.end(), [](const StorageTransfer& r) { return !r.active; });
    if (oldest == rows.end()) return;
    rows.erase(oldest);
  }
}

double transfer_rate(std::uint64_t done, TransferInstant started, TransferInstant end) {
  // An end at or before the start counts as 0 seconds, and the floor below keeps the division
  // finite: 500 bytes in 0 s give 500 / 0.000001 = 500,000,000 B/s.
  const double s = end > started ? std::chrono::duration<double>(end - started).count() : 0.0;
  return static_cast<double>(done) / std::max(s, 0.000001);
}

std::int64_t transfer_eta_ms(bool active, std::uint64_t done, std::uint64_t total, double rate) {
  // The test on total also keeps the unsigned subtraction below from wrapping, and writing !(rate
  // > 1.0) turns away NaN as well.
  if (!active || total < done || !(rate > 1.0)) return -1;
  // With done 1000, total 4000 and a rate of 2000 this is 3000 / 2000 * 1000 = 1500 ms.
  const double ms = static_cast<double>(total - done) / rate * 1000.0;
  // Converting a double beyond the int64 range is undefined. The limit itself rounds up to 2^63 as
  // a double, hence >= and not >.
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

AddedTransfer add_transfer(StorageState& st, std::string label, bool uploading) {
  // fetch_add gives the value before the addition, so a counter at 0 yields "t1"; being atomic, it
  // keeps ids distinct without the table lock.
  const std::uint64_t n = st.next_transfer_id.fetch_add(1) + 1;
  AddedTransfer out{"t" + std::to_string(n), std::make_shared<TransferProgress>()};
  StorageTransfer row;
  row.id = out.id;
  row.label = std::move(label);
  row.uploading = uploading;
  row.progress = out.progress;
  row.started = st.now();
  st.transfers.with([&](std::vector<StorageTransfer>& rows) {
    // Pushed before pruning so that the new row counts: 20 ended rows and this one make 21, and
    // the oldest ended row goes.
    rows.push_back(std::move(row));
    prune_transfers(rows);
  });
  return out;
}

void set_transfer_abort(StorageState& st, const std::string& id, std::shared_ptr<jobs::CancelSlot> handle) {
  // Storing the slot and looking for an earlier cancel happen under one lock. A cancel therefore
  // either finds the slot on the row or has left the mark seen here, and none falls in between.
  const bool cancel_now = st.transfers.with([&](std::vector<StorageTransfer>& rows) {
    StorageTransfer* r = find_row(rows, id);
    if (r && r->active) {
      r->abort_handle = handle;
      return false;
    }
    // A cancel that came before the slot is remembered: the job stops before it starts.
    return r && r->cancelled;
  });
  if (cancel_now && handle) handle->cancel();
}

void finish_transfer(StorageState& st, const std::string& id, TransferOutcome outcome) {
  const auto now = st.now();
  auto released = st.transfers.with([&](std::vector<StorageTransfer>& rows) -> std::shared_ptr<jobs::CancelSlot> {
    StorageTransfer* r = find_row(rows, id);
    // A row already cancelled keeps that state, even when its work completes at the same moment.
    if (!r || !r->active) return nullptr;
    r->active = false;
    r->finished = now;
    auto slot = std::exchange(r->abort_handle, nullptr);
    if (!outcome.ok) {
      r->error = std::move(outcome.text);
      return slot;
    }
    // Work that never learned its total ends as complete: (4096, 0) becomes (4096, 4096). A failed
    // row returns earlier and keeps its numbers.
    auto [done, total] = r->progress->get();
    if (total == 0) r->progress->set(done, done);
    r->done_msg = std::move(outcome.text);
    r->error.reset();
    return slot;
  });
  // The slot was carried out of the lambda so that this reference is dropped after the table lock
  // is released.
  released.reset();
}

bool cancel_transfer(StorageState& st, std::string_view id) {
  const auto now = st.now();
  // Kept apart from the slot, since a null slot can mean an unknown row, an ended row or a running
  // row whose slot has not arrived.
  bool found = false;
  auto stopping = st.transfers.with([&](std::vector<StorageTransfer>& rows) -> std::shared_ptr<jobs::CancelSlot> {
    StorageTransfer* r = find_row(rows, id);
    if (!r) return nullptr;
    found = true;
    if (!r->active) return nullptr;
    return cancel_row(*r, now);
  });
  if (stopping) stopping->cancel();
  return found;
}

std::size_t cancel_all_transfers(StorageState& st) {
  const auto now = st.now();
  std::vector<std::shared_ptr<jobs::CancelSlot>> stopping;
  std::size_t count = 0;
  st.transfers.with([&](std::vector<StorageTransfer>& rows) {
    for (auto& r : rows) {
      if (!r.active) continue;
      // Counted before the slot is looked at: a running row without one is cancelled too, and its
      // job is stopped when set_transfer_abort brings the slot.
      ++count;
      if (auto slot = cancel_row(r, now)) stopping.push_back(std::move(slot));
    }
  });
  for (const auto& slot : stopping) slot->cancel();
  return count;
}

json::Value storage_progress_json(StorageState& st) {
  // One instant serves all rows and lanes, so their rates belong to the same moment.
  const auto now = st.now();
  std::vector<RowCopy> copies;
  st.transfers.view([&](const std::vector<StorageTransfer>& rows) {
    copies.reserve(rows.size());
    for (const auto& r : rows) {
      // An ended row is measured up to its finish, so its rate stands still; a running one is
      // measured up to now.
      RowCopy c{r.id, r.label, r.uploading, r.active, r.cancelled, 0, 0, r.started, r.finished.value_or(now),
                r.error, r.done_msg};
      std::tie(c.done, c.total) = r.progress->get();
      copies.push_back(std::move(c));
    }
  });
  json::Array list;
  for (const RowCopy& c : copies) {
    const double rate = transfer_rate(c.done, c.started, c.end);
    json::Object o;
    o.set("active", c.active);
    o.set("bytesPerSec", finite_or_null(rate));
    o.set("cancelled", c.cancelled);
    o.set("done", c.done);
    o.set("doneMsg", text_or_null(c.done_msg));
    o.set("error", text_or_null(c.error));
    o.set("etaMs", transfer_eta_ms(c.active, c.done, c.total, rate));
    o.set("id", c.id);
    o.set("label", c.label);
    o.set("total", c.total);
    o.set("uploading", c.uploading);
    list.push_back(std::move(o));
  }
  // The lanes' record is read under the connection's lock, never with the table's.
  const auto lanes = st.connection.view([&](const std::optional<StorageConnection>& c) {
    std::vector<s3::LaneSnapshot> out;
    // Without a connection or a lane record the list stays empty, and the reply still carries
    // "perNic" as an empty array.
    if (c && c->client.lanes) out = s3::lane_snapshot(*c->client.lanes, now);
    return out;
  });
  json::Array nics;
  for (const auto& lane : lanes) {
    json::Object o;
    o.set("bps", finite_or_null(lane.rate));
    o.set("bytes", lane.bytes);
    o.set("ip", lane.addr.to_string());
    nics.push_back(std::move(o));
  }
  json::Object reply;
  reply.set("perNic", std::move(nics));
  reply.set("transfers", std::move(list));
  return reply;
}

void start_transfer_job(std::shared_ptr<StorageState> st, const asio::any_io_executor& executor,
                        const AddedTransfer& row, TransferWork work) {
  // Runs while the row is listed but has no slot yet; a cancel made from this hook is picked up by
  // the set_transfer_abort call below.
  if (st->after_add_transfer) st->after_add_transfer(row.id);
  auto stop = std::make_shared<jobs::CancelSlot>();
  set_transfer_abort(*st, row.id, stop);
  auto job = run_job(st, row, std::move(work), stop);
  // The awaitable does not start until it is spawned, so the slot is on the row by then. The
  // handler keeps the state alive and turns an exception that escapes the job into a failed row,
  // unless the row has ended.
  asio::co_spawn(asio::make_strand(executor), std::move(job), [st, id = row.id](std::exception_ptr e) {
    if (e) finish_transfer(*st, id, {false, "task: " + exception_text(e)});
  });
}

asio::awaitable<void> get_s3_progress(WebRequest& req) {
  auto replying = respond_storage(req, progress_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_cancel(WebRequest& req) {
  auto replying = respond_storage(req, cancel_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_cancel_all(WebRequest& req) {
  auto replying = respond_storage(req, cancel_all_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd

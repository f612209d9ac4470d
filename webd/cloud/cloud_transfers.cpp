/*
 * Tracks background cloud transfers from registration to their end and reports them to the polling
 * page. A caller registers an entry, starts its task with start_cloud_task, and the task's result
 * arrives through finish_cloud_transfer unless a cancel comes first; both act only on active
 * entries under the table's lock, so the first one decides how the entry ends. Task handles are
 * moved out under that lock and aborted after it is released. Uploads awaiting confirmation sit in
 * a separate queue with its own lock and are taken out by token.
 */
#include "webd/cloud/cloud_transfers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "cloud/error.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"
#include "webd/cloud/cloud_frame.hpp"
#include "webd/records/record_reader.hpp"
#include "webd/state/session_entry.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// Equal or reversed instants give 0, so callers never work with a negative span.
double seconds_between(CloudTransfer::Instant from, CloudTransfer::Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

// The caller must hold table.lock, and the pointer is good only while it does: adding or erasing
// entries can move the elements.
CloudTransfer* find_entry(CloudTransfers& table, std::string_view id) {
  for (auto& e : table.entries)
    if (e.id == id) return &e;
  return nullptr;
}

// Ends an active entry as cancelled; the handle it held, to abort once the lock is released.
std::shared_ptr<SessionTask> cancel_entry(CloudTransfer& e, CloudTransfer::Instant now) {
  e.active = false;
  e.cancelled = true;
  e.finished = now;
  // Reaches a task whose handle is not attached yet, since the task shares this progress record.
  e.progress->stop();
  // Null when no handle has been attached; callers must check before aborting.
  return std::exchange(e.abort, nullptr);
}

// The flag is checked when this coroutine first runs, not when it is created. If it is set by
// then, task is destroyed without having started. The shared pointer is held by value, so the
// record survives removal of the entry from the table.
asio::awaitable<void> unless_stopped(std::shared_ptr<CloudProgress> progress, asio::awaitable<void> task) {
  if (progress->stopped()) co_return;
  co_await std::move(task);
}

std::uint64_t whole_rate(double rate) {
  // Written as a negation so that NaN lands here too, along with zero and negatives.
  if (!(rate > 0)) return 0;
  // Casting a double outside the target's range is undefined. The maximum rounds up to 2^64 as a
  // double, so the comparison must include equality.
  if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

std::int64_t eta_millis(double ms) {
  // NaN has to be caught first: it would fail both range checks and reach the cast.
  if (std::isnan(ms)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  if (ms <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

// A missing id reads as an empty string, which matches no entry because registered ids start with
// "c".
struct CancelReq {
  std::string id;
  static constexpr records::RecordNames NAMES{"struct CancelReq", ""};
  static constexpr records::Field<CancelReq> FIELDS[] = {{"id", false, &CancelReq::id}};
};

using Reply = asio::awaitable<httpd::StringResponse>;

Reply cancel_reply(WebRequest& req) {
  auto reading = read_cloud_body<CancelReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  // " c3 " finds c3. An entry that has already ended still answers ok, because the lookup succeeds
  // and nothing more is done.
  if (!cancel_cloud_transfer(*req.state.cloud_transfers, trim_white_space(body->id))) co_return json_error("no such transfer");
  co_return cloud_ok();
}

// The body must be JSON of any shape; it is not read.
Reply cancel_all_reply(WebRequest& req) {
  auto bytes = co_await json_body_bytes(req);
  if (auto* refused = std::get_if<httpd::StringResponse>(&bytes)) co_return std::move(*refused);
  if (auto parsed = json::parse(std::get<std::string>(bytes)); !parsed) {
    records::RecordFault fault;
    fault.malformed = true;
    fault.description = parsed.error().message;
    co_return record_refusal(fault);
  }
  // Comes after the body check, so a malformed body is refused as such whatever the token.
  if (auto refused = check_csrf(req, req.route.csrf)) co_return std::move(*refused);
  json::Object o;
  o.set("cancelled", static_cast<std::uint64_t>(cancel_all_cloud_transfers(*req.state.cloud_transfers)));
  co_return cloud_ok(std::move(o));
}

asio::awaitable<void> respond_with(WebRequest& req, Reply computing) {
  auto res = co_await std::move(computing);
  auto sent = req.respond(std::move(res));
  co_await std::move(sent);
}

}  // namespace

void CloudProgress::set(std::uint64_t done, std::uint64_t total) {
  std::lock_guard guard(lock_);
  done_ = done;
  total_ = total;
}

std::pair<std::uint64_t, std::uint64_t> CloudProgress::get() const {
  std::lock_guard guard(lock_);
  return {done_, total_};
}

RegisteredTransfer register_cloud_transfer(CloudTransfers& table, std::string label, bool uploading) {
  // fetch_add returns the old value: the first id is c1 and the counter then stands at 1, so a
  // confirmation token drawn next is u1. The number is drawn before the lock, so two simultaneous
  // registrations may enter the table out of number order.
  const std::uint64_t n = table.next_id.fetch_add(1) + 1;
  RegisteredTransfer out{"c" + std::to_string(n), std::make_shared<CloudProgress>()};
  std::lock_guard guard(table.lock);
  CloudTransfer e;
  e.started = table.now();
  e.id = out.id;
  e.label = std::move(label);
  e.progress = out.progress;
  e.uploading = uploading;
  table.entries.push_back(std::move(e));
  // With 21 entries, the first active and the second ended, the second is removed. The new entry
  // is active and cannot be chosen.
  while (table.entries.size() > CLOUD_TRANSFERS_KEPT) {
    auto oldest = std::find_if(table.entries.begin(), table.entries.end(), [](const auto& x) { return !x.active; });
    // When all entries are active the table is allowed to exceed the limit; erasing end() would be
    // undefined.
    if (oldest == table.entries.end()) break;
    table.entries.erase(oldest);
  }
  return out;
}

void attach_cloud_abort(CloudTransfers& table, const std::string& id, std::shared_ptr<SessionTask> task) {
  // Declared outside the locked block so that a handle let go here is released after the mutex.
  std::shared_ptr<SessionTask> released;
  bool abort_now = false;
  {
    std::lock_guard guard(table.lock);
    CloudTransfer* e = find_entry(table, id);
    if (e && e->active) {
      released = std::exchange(e->abort, std::move(task));
    } else {
      // A cancel that came before the handle still stops the task.
      abort_now = e && e->cancelled;
      released = std::move(task);
    }
  }
  // Aborting waits until the lock is free, so nothing the abort sets off on this thread can run
  // into the held mutex.
  if (abort_now && released) released->abort();
}

void finish_cloud_transfer(CloudTransfers& table, const std::string& id, CloudOutcome outcome) {
  // Declared before the guard, hence destroyed after it: the handle is dropped with the lock
  // already released.
  std::shared_ptr<SessionTask> released;
  std::lock_guard guard(table.lock);
  CloudTransfer* e = find_entry(table, id);
  // A task that completes after its cancel changes nothing, and the entry stays marked cancelled.
  if (!e || !e->active) return;
  e->active = false;
  released = std::exchange(e->abort, nullptr);
  e->finished = table.now();
  if (!outcome.ok) {
    e->error = std::move(outcome.text);
    return;
  }
  auto [done, total] = e->progress->get();
  // The size was never known, so the bytes moved become the total: (500, 0) turns into (500, 500)
  // and the page sees a complete transfer.
  if (total == 0) {
    total = done;
    e->progress->set(done, total);
  }
  // The larger figure counts, since a successful task may have last reported (900, 1000).
  const std::uint64_t bytes = std::max(done, total);
  const double s = seconds_between(e->started, *e->finished);
  // 10,000,000 bytes in 2 s give a rate of 5,000,000 for the suffix. Very short or empty transfers
  // keep the plain text, as a rate over so small a span says little.
  if (s > 0.05 && bytes != 0)
    e->done_message = outcome.text + " \u00b7 " + format_size(whole_rate(static_cast<double>(bytes) / s)) + "/s";
  else
    e->done_message = std::move(outcome.text);
  e->error.reset();
}

// The entry must be registered already. The task may run, or even finish, before its handle is
// attached; attach_cloud_abort then finds an inactive entry and drops the handle. A cancel in
// between is caught by the stop flag or by the late abort there.
void start_cloud_task(CloudTransfers& table, const asio::any_io_executor& executor, const RegisteredTransfer& entry,
                      asio::awaitable<void> task) {
  auto spawned = SessionTask::spawn(executor, unless_stopped(entry.progress, std::move(task)));
  attach_cloud_abort(table, entry.id, std::move(spawned));
}

bool cancel_cloud_transfer(CloudTransfers& table, std::string_view id) {
  std::shared_ptr<SessionTask> stopping;
  {
    std::lock_guard guard(table.lock);
    CloudTransfer* e = find_entry(table, id);
    if (!e) return false;
    if (e->active) stopping = cancel_entry(*e, table.now());
  }
  if (stopping) stopping->abort();
  return true;
}

std::size_t cancel_all_cloud_transfers(CloudTransfers& table) {
  std::vector<std::shared_ptr<SessionTask>> stopping;
  std::size_t count = 0;
  {
    std::lock_guard guard(table.lock);
    const auto now = table.now();
    for (auto& e : table.entries) {
      if (!e.active) continue;
      // Counts entries rather than handles, so one cancelled before its handle arrived is
      // included.
      ++count;
      if (auto task = cancel_entry(e, now)) stopping.push_back(std::move(task));
    }
  }
  for (const auto& task : stopping) task->abort();
  return count;
}

json::Value cloud_progress_json(CloudTransfers& table) {
  json::Array list;
  std::lock_guard guard(table.lock);
  const auto now = table.now();
  for (const auto& e : table.entries) {
    const auto [done, total] = e.progress->get();
    // An ended entry uses its finish time, so its rate no longer falls from one poll to the next.
    const double s = seconds_between(e.started, e.finished.value_or(now));
    // The floor of a microsecond prevents a division by zero for an entry polled at the instant it
    // started.
    const double rate = static_cast<double>(done) / std::max(s, 0.000001);
    // Stays -1 when no estimate is possible. The total >= done test also protects the unsigned
    // subtraction, which would wrap while the total is still 0. With 25 of 100 bytes done in 5 s
    // the rate is 5, and the remaining 75 give 15000 ms.
    std::int64_t eta = -1;
    if (total >= done && e.active && rate > 1) eta = eta_millis(static_cast<double>(total - done) / rate * 1000);
    json::Object o;
    o.set("active", e.active);
    o.set("bytesPerSec", std::isfinite(rate) ? json::Value(rate) : json::Value(nullptr));
    o.set("cancelled", e.cancelled);
    o.set("done", done);
    o.set("doneMsg", optional_text(e.done_message));
    o.set("error", optional_text(e.error));
    o.set("etaMs", eta);
    o.set("id", e.id);
    o.set("label", e.label);
    o.set("total", total);
    o.set("uploading", e.uploading);
    list.push_back(std::move(o));
  }
  json::Object reply;
  reply.set("transfers", std::move(list));
  return reply;
}

std::string next_confirm_token(CloudTransfers& table) { return "u" + std::to_string(table.next_id.fetch_add(1)); }

void park_upload(CloudTransfers& table, std::string token, PendingUpload upload) {
  std::lock_guard guard(table.pending_lock);
  auto same = std::find_if(table.pending.begin(), table.pending.end(), [&](const auto& p) { return p.first == token; });
  // Erasing and appending, rather than overwriting in place, makes a token parked again the
  // newest, so it is the last to be pushed out.
  if (same != table.pending.end()) table.pending.erase(same);
  table.pending.emplace_back(std::move(token), std::move(upload));
  while (table.pending.size() > PENDING_UPLOADS_KEPT) table.pending.pop_front();
}

std::optional<PendingUpload> take_parked_upload(CloudTransfers& table, std::string_view token) {
  // Lookup and removal share one lock, so two requests with the same token cannot both receive the
  // upload.
  std::lock_guard guard(table.pending_lock);
  auto it = std::find_if(table.pending.begin(), table.pending.end(), [&](const auto& p) { return p.first == token; });
  if (it == table.pending.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element.
  PendingUpload out = std::move(it->second);
  table.pending.erase(it);
  return out;
}

asio::awaitable<void> api_cloud_progress(WebRequest& req) {
  auto sent = req.respond(httpd::json_reply(200, json::to_string(cloud_progress_json(*req.state.cloud_transfers))));
  co_await std::move(sent);
}

asio::awaitable<void> api_cloud_cancel(WebRequest& req) {
  auto replying = respond_with(req, cancel_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_cancel_all(WebRequest& req) {
  auto replying = respond_with(req, cancel_all_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd

/*
 * Connects saved storage in a job of its own and reports or drops the result. connect_reply takes
 * a new generation, registers the job's stop slot, cancels the job it replaces and clears the old
 * connection and error before spawning connect_job. The job writes to the shared slots only while
 * its generation is current, and its outcome returns to the waiting request over a channel. Cancel
 * and disconnect go through cancel_pending_connect, while state_reply only reads the slots.
 */
#include "core/on_strand.hpp"
#include "webd/api/s3api/s3api_connect.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/event_channel.hpp"
#include "s3/endpoint.hpp"
#include "s3/storage_client.hpp"
#include "webd/api/s3api/s3api_frame.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;
using Reply = asio::awaitable<httpd::StringResponse>;

// Superseded is the default, so an outcome nobody filled in never reads as a success. co_spawn
// also needs a default value to hand over beside an exception.
struct ConnectOutcome {
  enum class Kind { Connected, Failed, Superseded } kind = Kind::Superseded;
  std::string message;  // a failure's
};

// An exception_ptr can only be inspected by rethrowing it. The pointer must not be null.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the steps in order and stops at the first failure. The client is returned only once its
// check has passed, so an unchecked one is never published.
asio::awaitable<Result<s3::StorageClient>> open_and_check(std::string id) {
  auto loading = load_saved_connection(std::move(id));
  auto saved = co_await std::move(loading);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto opening = s3::open_storage_client(std::move(saved->profile), std::move(saved->secret));
  auto client = co_await std::move(opening);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto checking = s3::storage_check(*client);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*client);
}

// The steps with a failure of their own kind for an exception: raced against the job's stop, a
// thrown step must not leave the race waiting for the stop alone.
asio::awaitable<Result<s3::StorageClient>> connect_steps(std::string id) {
  try {
    auto steps = open_and_check(std::move(id));
    // Awaited inside the try, because the steps throw only while they run, not when the awaitable
    // is made.
    co_return co_await std::move(steps);
  } catch (const boost::system::system_error& e) {
    // An abort is how a stopped step ends, so it is passed on rather than reported as a "task:"
    // failure. This handler has to precede the one for std::exception, which would catch the same
    // error.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(ErrorKind::Other, std::string("task: ") + e.what());
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Other, std::string("task: ") + e.what());
  }
}

asio::awaitable<ConnectOutcome> connect_job(std::shared_ptr<StorageState> st, std::uint64_t generation, std::string id,
                                            std::shared_ptr<jobs::CancelSlot> stop) {
  using namespace asio::experimental::awaitable_operators;
  using Kind = ConnectOutcome::Kind;
  // Stopping the slot ends the steps at their next suspension point.
  auto steps = connect_steps(id);
  auto stopped = stop->wait();
  auto race = on_strand(std::move(steps) || std::move(stopped));
  auto first = co_await std::move(race);
  // Index 0 holds the steps' result and index 1 means the stop came first. A stopped job leaves
  // without touching any slot.
  if (first.index() == 1) co_return ConnectOutcome{Kind::Superseded, {}};
  Result<s3::StorageClient> outcome = std::move(std::get<0>(first));

  // Each write checks the generation under its slot's lock: whoever moved it first then takes the
  // slot after this job has written, and clears what it wrote.
  auto own = [&] { return st->generation.load() == generation; };
  if (!own()) co_return ConnectOutcome{Kind::Superseded, {}};
  // The entry is removed only if it is this job's: when job 5 ends after job 6 has registered, the
  // entry of job 6 stays.
  st->pending_connect.with([&](std::optional<PendingConnect>& p) {
    if (p && p->generation == generation) p.reset();
  });
  if (!outcome) {
    const std::string message = outcome.error().message;
    // The generation is tested again under this lock, since it can move after the earlier test. A
    // failure that may not be written is reported as superseded, not as an error.
    const bool wrote = st->connect_error.with([&](std::optional<std::string>& e) {
      if (!own()) return false;
      e = message;
      return true;
    });
    if (!wrote) co_return ConnectOutcome{Kind::Superseded, {}};
    co_return ConnectOutcome{Kind::Failed, message};
  }
  // Declared outside the lambda so that the old connection is destroyed after the slot's lock is
  // released, not under it.
  std::optional<StorageConnection> replaced;
  const bool wrote = st->connection.with([&](std::optional<StorageConnection>& c) {
    if (!own()) return false;
    replaced = std::exchange(c, StorageConnection{id, std::move(*outcome)});
    return true;
  });
  if (!wrote) co_return ConnectOutcome{Kind::Superseded, {}};
  co_return ConnectOutcome{Kind::Connected, {}};
}

Reply connect_reply(WebRequest& req) {
  auto reading = read_storage_body<records::IdReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  // A shared pointer of its own, because the job may outlive the request and still needs the
  // state.
  std::shared_ptr<StorageState> st = req.state.storage;
  const std::string id = body->id;
  // fetch_add returns the old value, so a counter at 4 becomes 5 and this job is number 5. This
  // has to come before the slots are cleared: from here on an older job can no longer publish into
  // them.
  const std::uint64_t generation = st->generation.fetch_add(1) + 1;
  // The slot goes in with the job, so a cancel that comes before the task runs still stops it.
  auto stop = std::make_shared<jobs::CancelSlot>();
  auto previous = st->pending_connect.with([&](std::optional<PendingConnect>& p) {
    return std::exchange(p, PendingConnect{generation, id, stop});
  });
  // Cancelled after the pending slot's lock is released. Even if the older job misses the stop,
  // its generation no longer matches.
  if (previous && previous->abort_handle) previous->abort_handle->cancel();
  // The connection is taken out under the lock and destroyed on the next line, outside it.
  auto dropped = st->connection.with([](std::optional<StorageConnection>& c) { return std::exchange(c, std::nullopt); });
  dropped.reset();
  st->connect_error.with([](std::optional<std::string>& e) { e.reset(); });

  // The job is a task of its own: a request that goes away leaves it running to its end.
  EventChannel<ConnectOutcome> ended;
  auto ex = co_await asio::this_coro::executor;
  // The job gets shared pointers and copies only, with no reference to req or this frame, since
  // both can be gone before it ends.
  auto job = connect_job(st, generation, id, stop);
  // The completion handler turns an escaped exception into a Failed outcome and always pushes one
  // outcome, so the request's wait comes to an end.
  asio::co_spawn(asio::make_strand(ex), std::move(job),
                 [sender = ended.sender()](std::exception_ptr e, ConnectOutcome outcome) {
                   if (e) outcome = ConnectOutcome{ConnectOutcome::Kind::Failed, "task: " + exception_text(e)};
                   sender.push(std::move(outcome));
                 });
  auto waiting = ended.next();
  auto outcome = co_await std::move(waiting);
  // A wait that ends without an outcome is answered in the same way as a superseded job.
  if (!outcome) co_return storage_cancelled_reply();
  switch (outcome->kind) {
    case ConnectOutcome::Kind::Connected: {
      json::Object o;
      o.set("id", id);
      co_return storage_ok(std::move(o));
    }
    case ConnectOutcome::Kind::Failed: co_return storage_error_reply(outcome->message);
    case ConnectOutcome::Kind::Superseded: break;
  }
  co_return storage_cancelled_reply();
}

Reply connect_cancel_reply(WebRequest& req) {
  auto reading = read_storage_any_body(req);
  // The read yields a response only when the request is refused; nothing from the body itself is
  // used.
  if (auto refused = co_await std::move(reading)) co_return std::move(*refused);
  json::Object o;
  o.set("cancelled", storage_of(req).cancel_pending_connect());
  co_return storage_ok(std::move(o));
}

Reply disconnect_reply(WebRequest& req) {
  auto reading = read_storage_any_body(req);
  if (auto refused = co_await std::move(reading)) co_return std::move(*refused);
  StorageState& st = storage_of(req);
  (void)st.cancel_pending_connect();
  // The pending job is cancelled before the connection is taken. In the other order, a job ending
  // in between could leave a new connection behind.
  auto dropped = st.connection.with([](std::optional<StorageConnection>& c) { return std::exchange(c, std::nullopt); });
  dropped.reset();
  co_return storage_ok();
}

json::Value text_or_null(const std::optional<std::string>& text) {
  if (text) return json::Value(*text);
  return json::Value(nullptr);
}

// Only the ids and the error text are copied out of the slots, so the JSON is built without
// holding their locks.
Reply state_reply(WebRequest& req) {
  const StorageState& st = storage_of(req);
  const auto connected = st.connection.view([](const std::optional<StorageConnection>& c) -> std::optional<std::string> {
    if (!c) return std::nullopt;
    return c->profile_id;
  });
  const auto connecting = st.pending_connect.view([](const std::optional<PendingConnect>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return p->profile_id;
  });
  const auto error = st.connect_error.copy();
  json::Object o;
  o.set("connectedId", text_or_null(connected));
  o.set("connecting", connecting.has_value());
  o.set("connectingId", text_or_null(connecting));
  o.set("error", text_or_null(error));
  // Decided from the error's text, so rewording the messages stored in connect_error can change
  // this flag.
  o.set("missing", error && s3::is_no_such_bucket(*error));
  // Sent through json_reply rather than storage_ok, so the report has no "ok" member.
  co_return httpd::json_reply(200, json::to_string(json::Value(std::move(o))));
}

}  // namespace

asio::awaitable<void> post_s3_connect(WebRequest& req) {
  auto replying = respond_storage(req, connect_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_connect_cancel(WebRequest& req) {
  auto replying = respond_storage(req, connect_cancel_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_disconnect(WebRequest& req) {
  auto replying = respond_storage(req, disconnect_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> get_s3_state(WebRequest& req) {
  auto replying = respond_storage(req, state_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd

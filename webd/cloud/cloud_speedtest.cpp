/*
 * Runs the cloud speed test, or forgets its stored record, inside the request that asked for it.
 * Both routes go through refused_frame first, so a bad body or CSRF token stops them before any
 * work starts. The test then claims a busy flag shared through the application state, broadcasts
 * its phases through a callback while it runs, and has its outcome turned into JSON by
 * cloud_speedtest_reply. respond_with sends whatever response results, refusals included.
 */
#include "webd/cloud/cloud_speedtest.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "cloud/store.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "webd/cloud/cloud_frame.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;
using Reply = asio::awaitable<httpd::StringResponse>;

constexpr std::string_view ALREADY_RUNNING = "a cloud speed test is already running";

// JSON has no NaN or infinity, so such a figure goes out as null.
json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// The frame of both routes: a JSON body of any shape (not read), then the CSRF token.
asio::awaitable<std::optional<httpd::StringResponse>> refused_frame(WebRequest& req) {
  auto bytes = co_await json_body_bytes(req);
  if (auto* refused = std::get_if<httpd::StringResponse>(&bytes)) co_return std::move(*refused);
  // Only whether the text parses matters; the parsed value is dropped. On failure the position
  // goes into the fault along with the message.
  if (auto parsed = json::parse(std::get<std::string>(bytes)); !parsed) {
    records::RecordFault fault;
    fault.malformed = true;
    fault.description = parsed.error().message;
    fault.line = parsed.error().line;
    fault.column = parsed.error().column;
    co_return record_refusal(fault);
  }
  // An empty result means that both the body and the token passed, and the caller may go on.
  co_return check_csrf(req, req.route.csrf);
}

// Phase events go to the sockets open now; none being open is no failure.
void emit_phase(const AppState& state, std::string_view phase) {
  // The phase name travels in file_name; the id, role and state are the same for each phase event.
  ProgressEvent e;
  e.transfer_id = "cloud-speedtest";
  e.role = "cloud";
  e.state = "cloudStPhase";
  e.file_name = std::string(phase);
  (void)broadcast_event(state, WsEvent{std::move(e)});
}

Reply speedtest_reply(WebRequest& req) {
  auto framing = refused_frame(req);
  if (auto refused = co_await std::move(framing)) co_return std::move(*refused);
  std::atomic<bool>& busy = *req.state.cloud_speedtest_busy;
  // Test and claim are one atomic step, so of two requests arriving together exactly one goes on.
  // The loser returns before the Release guard below exists, and therefore cannot clear the
  // winner's flag.
  if (bool idle = false; !busy.compare_exchange_strong(idle, true)) co_return json_error(ALREADY_RUNNING);
  // Released however the request ends, a dropped connection included.
  struct Release {
    // Shares ownership of the flag, so the destructor has something valid to write to even if the
    // request's state goes first.
    std::shared_ptr<std::atomic<bool>> busy;
    ~Release() { busy->store(false); }
  } release{req.state.cloud_speedtest_busy};

  const cloud::CloudClient client = route_cloud_client(req.state);
  // The phase callback captures this copy by value and so does not depend on req.
  const AppState state = req.state;
  auto running = cloud::run_cloud_speedtest(client, CLOUD_SPEEDTEST_STREAMS,
                                            [state](std::string_view phase) { emit_phase(state, phase); });
  auto outcome = co_await std::move(running);
  if (!outcome) co_return cloud_error_json(outcome.error());
  co_return cloud_speedtest_reply(*outcome, cloud::http_mode_label(client.http_mode));
}

Reply forget_reply(WebRequest& req) {
  auto framing = refused_frame(req);
  if (auto refused = co_await std::move(framing)) co_return std::move(*refused);
  // The job below captures its own copy of base_url, so it refers to nothing in this coroutine's
  // frame while it runs on another thread.
  const cloud::CloudClient client = route_cloud_client(req.state);
  // The store is a file of the account's folder: changed off the runtime's threads.
  auto forgetting = spawn_blocking([base = client.base_url]() { return cloud::forget_speedtest(base); });
  auto forgot = co_await std::move(forgetting);
  if (!forgot) co_return json_error(forgot.error().message);
  co_return cloud_ok();
}

// The computing coroutine has not begun when it is passed in: asio awaitables start when awaited.
// All its work, including the release of the busy flag, is over before the response is sent.
asio::awaitable<void> respond_with(WebRequest& req, Reply computing) {
  auto res = co_await std::move(computing);
  auto sent = req.respond(std::move(res));
  co_await std::move(sent);
}

}  // namespace

httpd::StringResponse cloud_speedtest_reply(const cloud::SpeedtestOutcome& outcome, std::string_view http_mode) {
  const cloud::SpeedtestRecord& r = outcome.record;
  json::Object o;
  o.set("stored", outcome.stored.has_value());
  o.set("httpMode", http_mode);
  o.set("mb", r.mb);
  o.set("parallel", r.parallel);
  o.set("singleUp", finite_or_null(r.single_up_bps));
  o.set("parallelUp", finite_or_null(r.parallel_up_bps));
  o.set("singleDown", finite_or_null(r.single_down_bps));
  o.set("parallelDown", finite_or_null(r.parallel_down_bps));
  // A single-stream rate of 50 and a parallel one of 150 give 3. When the single rate is 0 or NaN
  // the comparison fails and the ratio is 0, which avoids the division.
  o.set("upRatio", finite_or_null(r.single_up_bps > 0 ? r.parallel_up_bps / r.single_up_bps : 0.0));
  o.set("downRatio", finite_or_null(r.single_down_bps > 0 ? r.parallel_down_bps / r.single_down_bps : 0.0));
  o.set("protocol", r.protocol ? json::Value(*r.protocol) : json::Value(nullptr));
  // Null stands both for a rate that was not measured and for one that is not finite.
  o.set("quicUp", r.quic_up_bps ? finite_or_null(*r.quic_up_bps) : json::Value(nullptr));
  return cloud_ok(std::move(o));
}

asio::awaitable<void> api_cloud_speedtest(WebRequest& req) {
  auto replying = respond_with(req, speedtest_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_speedtest_forget(WebRequest& req) {
  auto replying = respond_with(req, forget_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd

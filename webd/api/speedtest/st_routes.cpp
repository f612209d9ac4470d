/*
 * Turns a start body into a client request, runs one test at a time in the background and shows it
 * to a polling page. A start resets the shared progress and outcome, creates the run's `ended`
 * flag and its job under the handle lock, then spawns a coroutine that awaits the job. That
 * coroutine writes the final phase and outcome under the progress mutex and a finished report
 * under the history lock. The status route reads under those same two locks, one after the other.
 * A cancel reaches the run both through the progress flag and through the job's handle.
 */
#include "webd/api/speedtest/st_routes.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/speedtest/speedtest_info.hpp"
#include "core/httpd/reply.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/ip_address.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

constexpr std::string_view ALREADY_RUNNING = "a speedtest is already running";
constexpr std::uint32_t DEFAULT_STREAMS = 8;
constexpr std::uint64_t DEFAULT_SECS = 10;

// No flag exists before the first start, so a null `ended` counts as not running; later the newest
// run's flag decides. Call it with the handle lock held, since a start replaces the pointer.
bool running(const SpeedtestState& st) { return st.ended && !st.ended->load(); }

// A phase without its own case, SPEEDTEST_IDLE among them, reads as idle.
std::string_view stage_name(std::uint8_t phase) {
  switch (phase) {
    case SPEEDTEST_CONNECTING: return "connecting";
    case SPEEDTEST_PING: return "ping";
    case SPEEDTEST_DOWN: return "down";
    case SPEEDTEST_UP: return "up";
    case SPEEDTEST_DONE: return "done";
    case SPEEDTEST_FAILED: return "failed";
    default: return "idle";
  }
}

// An absent figure becomes null and not 0, so "not measured" stays distinct from a measured zero.
json::Value rate(std::optional<double> bps) { return bps ? json::Value(*bps) : json::Value(nullptr); }
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

json::Array link_list(const std::vector<SpeedtestLinkRate>& links) {
  json::Array out;
  for (const auto& l : links) {
    json::Object o;
    o.set("label", l.label);
    o.set("downBps", l.down_bps);
    o.set("upBps", l.up_bps);
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Value history_entry(const SpeedtestReport& r) {
  json::Object o;
  o.set("serverName", r.server_name);
  o.set("transport", r.https ? "HTTPS" : "QUIC");
  o.set("streams", r.streams);
  o.set("secs", r.secs);
  o.set("multiconnect", r.multiconnect);
  o.set("pingMs", rate(r.ping_ms));
  o.set("downBps", r.down_bps);
  o.set("upBps", r.up_bps);
  o.set("links", link_list(r.links));
  o.set("whenMs", r.when_ms);
  o.set("myIp", text_or_null(r.my_ip));
  o.set("myGeo", text_or_null(r.my_geo));
  o.set("serverGeo", text_or_null(r.server_geo));
  return o;
}

// One run's end: its outcome goes to the live record, a finished one to the front of the history.
asio::awaitable<void> st_task(std::shared_ptr<SpeedtestState> st, std::shared_ptr<SpeedtestJob> job,
                              std::shared_ptr<std::atomic<bool>> ended) {
  // Marks the run ended on each way out of the body, an exception included. It is declared before
  // the lock guards and so destroyed after them: once `ended` reads true, this run writes nothing
  // more and the next start may reset the record.
  struct EndsRun {
    std::shared_ptr<std::atomic<bool>> ended;
    ~EndsRun() { ended->store(true); }
  } ends{ended};
  auto ending = job->finished();
  auto result = co_await std::move(ending);
  SpeedtestProgress& p = *st->progress;
  if (!result) {
    std::lock_guard l(p.mutex);
    p.live_bps = 0;
    // A cancelled run leaves no trace; any other failure is shown, whatever its words.
    if (result.error().kind == ErrorKind::Cancelled) {
      p.phase = SPEEDTEST_IDLE;
    } else {
      p.phase = SPEEDTEST_FAILED;
      st->outcome.error = result.error().message;
    }
    co_return;
  }
  {
    // The progress mutex guards the outcome as well as the phase, so a status never pairs "done"
    // with the figures of an earlier state.
    std::lock_guard l(p.mutex);
    p.phase = SPEEDTEST_DONE;
    p.live_bps = 0;
    p.server_name = result->server_name;
    // The figures are copied, because the same report is moved whole into the history below.
    st->outcome = SpeedtestOutcomeFields{result->ping_ms, result->down_bps, result->up_bps, result->links, {}};
  }
  std::lock_guard l(st->history_lock);
  st->history.push_front(std::move(*result));
  // Each finished run adds one entry, so dropping one is enough to hold the limit.
  if (st->history.size() > SpeedtestState::HISTORY_KEPT) st->history.pop_back();
}

}  // namespace

SpeedtestRequest speedtest_request_of(const StStartReq& req) {
  SpeedtestRequest out;
  // Only the blank test trims; a server that is not blank is passed on as given, surrounding
  // spaces included.
  out.server = req.server && !trim_white_space(*req.server).empty() ? *req.server : default_speedtest_server();
  out.https = req.transport && (*req.transport == "https" || *req.transport == "HTTPS");
  const std::uint32_t streams = req.streams.value_or(DEFAULT_STREAMS);
  // Values out of range move to the nearest bound and are not refused: 0 streams becomes 1, and 17
  // becomes 16.
  out.streams = std::clamp<std::uint32_t>(streams, 1, SPEEDTEST_MAX_STREAMS);
  const std::uint64_t secs = req.secs.value_or(DEFAULT_SECS);
  out.secs = std::clamp<std::uint64_t>(secs, 1, SPEEDTEST_MAX_SECS);
  out.multiconnect = req.multiconnect;
  // Entries that fail the test are left out without an error, so the list can end up empty while
  // multiconnect stays true.
  if (req.multiconnect)
    for (const auto& entry : req.interfaces)
      if (entry.find('\0') == std::string::npos && IpAddress::parse(entry)) out.interfaces.push_back(entry);
  return out;
}

asio::awaitable<void> post_st_start(WebRequest& req) {
  // The body is judged before the CSRF token, so a malformed one gets its own error even when the
  // token is bad.
  auto body = co_await read_json_body<StStartReq>(req);
  if (!body) {
    co_await req.respond(std::move(body.error()));
    co_return;
  }
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  SpeedtestState& st = *req.state.speedtest;
  // Fetched before the lock is taken: a coroutine must not suspend while it holds a
  // std::lock_guard, as it may resume on another thread.
  const auto executor = co_await asio::this_coro::executor;
  bool started = false;
  {
    // Held from the check to the new run's handle, so two starts cannot both begin one.
    std::lock_guard handle(st.handle);
    if (!running(st)) {
      // Reset before the answer, so a cancel the page sends after it reaches this run.
      {
        std::lock_guard l(st.progress->mutex);
        st.progress->cancel.store(false);
        st.progress->phase = SPEEDTEST_CONNECTING;
        st.progress->live_bps = 0;
        st.progress->server_name.clear();
        st.outcome = {};
      }
      // Each run gets a fresh flag, and its coroutine holds a share of that one, so the end of an
      // earlier run cannot mark this one as ended.
      st.ended = std::make_shared<std::atomic<bool>>(false);
      st.job = start_speedtest_job(
          executor, speedtest_request_of(*body),
          [progress = st.progress](const jobs::JobEvent& event) { note_speedtest_event(*progress, event); }, st.seams);
      asio::co_spawn(executor, st_task(req.state.speedtest, st.job, st.ended), asio::detached);
      started = true;
    }
  }
  auto reply = started ? httpd::empty_reply(httpd::http::status::ok) : text_reply(409, ALREADY_RUNNING);
  co_await req.respond(std::move(reply));
}

asio::awaitable<void> get_st_status(WebRequest& req) {
  SpeedtestState& st = *req.state.speedtest;
  json::Object out;
  {
    // One hold makes stage, rates and error a single snapshot. The history is copied later under
    // its own lock, and the two are not held together.
    std::lock_guard l(st.progress->mutex);
    out.set("stage", stage_name(st.progress->phase));
    out.set("liveBps", st.progress->live_bps);
    out.set("serverName", st.progress->server_name);
    out.set("pingMs", rate(st.outcome.ping_ms));
    out.set("downBps", rate(st.outcome.down_bps));
    out.set("upBps", rate(st.outcome.up_bps));
    out.set("links", link_list(st.outcome.links));
    out.set("error", text_or_null(st.outcome.error));
  }
  json::Object known;
  known.set("name", default_speedtest_label());
  known.set("url", default_speedtest_server());
  out.set("knownServers", json::Array{json::Value(std::move(known))});
  json::Array history;
  {
    std::lock_guard l(st.history_lock);
    for (const auto& r : st.history) history.push_back(history_entry(r));
  }
  out.set("history", std::move(history));
  auto reply = json_reply(200, json::to_string(out));
  co_await req.respond(std::move(reply));
}

asio::awaitable<void> post_st_cancel(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  SpeedtestState& st = *req.state.speedtest;
  // The flag is set even with no run going; the next start clears it. The handle lock keeps `job`
  // from being replaced during the call, which may also land on a job that has already ended,
  // since the pointer stays until the next start.
  st.progress->cancel.store(true);
  {
    std::lock_guard handle(st.handle);
    if (st.job) st.job->cancel();
  }
  auto reply = httpd::empty_reply(httpd::http::status::ok);
  co_await req.respond(std::move(reply));
}

}  // namespace quarn::webd

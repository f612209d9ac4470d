#include "webd/firewall/firewall_routes.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "core/httpd/reply.hpp"
#include "core/httpd/status.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "webd/firewall/firewall_jobs.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace {

boost::asio::awaitable<void> start_job(WebRequest& req, void (*job)(FirewallRecord&)) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  std::shared_ptr<FirewallRecord> record = req.state.firewall;
  bool start = false;
  {
    std::lock_guard lock(record->lock);
    if (!record->state.busy) {
      record->state.busy = true;
      record->state.message.reset();
      start = true;
    }
  }
  // Dropped unawaited: the job runs to its end and reports through the record.
  if (start) (void)BlockingJob::start([record, job] { job(*record); });
  co_await req.respond(httpd::empty_reply(httpd::http::status::ok));
}

}  // namespace

boost::asio::awaitable<void> get_firewall(WebRequest& req) {
  FirewallState s;
  {
    std::lock_guard lock(req.state.firewall->lock);
    s = req.state.firewall->state;
  }
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("busy").boolean(s.busy);
  w.key("checked").boolean(s.checked);
  w.key("enabled").boolean(s.enabled);
  w.key("message");
  if (s.message)
    w.string(*s.message);
  else
    w.null();
  w.key("rulePresent").boolean(s.rule_present);
  w.end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

boost::asio::awaitable<void> post_firewall_add(WebRequest& req) {
  auto op = start_job(req, add_firewall_exception);
  co_await std::move(op);
}

boost::asio::awaitable<void> post_firewall_remove(WebRequest& req) {
  auto op = start_job(req, remove_firewall_exception);
  co_await std::move(op);
}

}  // namespace quarn::webd

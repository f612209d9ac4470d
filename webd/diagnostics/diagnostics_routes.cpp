#include "webd/diagnostics/diagnostics_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "agent/ledger/ledger.hpp"
#include "agent/ledger/ledger_status.hpp"
#include "core/httpd/status.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace {

void optional_number(json::Writer& w, const std::optional<std::uint64_t>& n) {
  if (n)
    w.integer(*n);
  else
    w.null();
}

}  // namespace

boost::asio::awaitable<void> get_diagnostics(WebRequest& req) {
  auto work = [] { return Result<LedgerStatus>(ledger_status()); };
  auto op = spawn_blocking(std::move(work));
  auto status = co_await std::move(op);
  if (!status) {
    co_await req.respond(text_reply(500, status.error().message));
    co_return;
  }
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("buffered").integer(status->pending);
  w.key("bytes").integer(status->total_bytes);
  w.key("enabled").boolean(ledger_enabled());
  w.key("newest");
  optional_number(w, status->newest);
  w.key("oldest");
  optional_number(w, status->oldest);
  w.key("persisted").boolean(status->on_disk);
  w.key("rows").integer(status->rows);
  w.key("segments").integer(status->segments);
  w.end_object();
  auto res = httpd::json_reply(200, std::move(body));
  res.set(httpd::http::field::cache_control, "no-store");
  co_await req.respond(std::move(res));
}

boost::asio::awaitable<void> post_diagnostics_clear(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  auto work = [] { return clear_ledger(); };
  auto op = spawn_blocking(std::move(work));
  auto removed = co_await std::move(op);
  if (!removed) {
    co_await req.respond(text_reply(500, removed.error().message));
    co_return;
  }
  std::string body;
  json::Writer w(body);
  w.begin_object().key("ok").boolean(true).key("removed").integer(*removed).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

}  // namespace quarn::webd

#include "webd/settings/settings_routes.hpp"

#include <optional>
#include <string>
#include <variant>

#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "core/httpd/status.hpp"
#include "core/json_writer.hpp"
#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace {

namespace http = httpd::http;

bool profile_locked_now() {
  auto probe = read_user_settings();
  return !probe && probe.error().kind == ErrorKind::Locked;
}

httpd::StringResponse no_store(httpd::StringResponse res) {
  res.set(http::field::cache_control, "no-store");
  return res;
}

// The body as a free JSON value; a key given twice keeps its later value, as in any map.
std::variant<json::Value, httpd::StringResponse> parse_patch(const std::string& bytes) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::LastWins;
  auto value = json::parse(bytes, options);
  if (value) return std::move(*value);
  records::RecordFault fault{true, value.error().message, value.error().line, value.error().column};
  return record_refusal(fault);
}

// The five switches the record drives in the running daemon, from the whole merged record.
void apply_live_settings(const AppSettings& s) {
  if (s.share_usage) set_usage_sharing(*s.share_usage);
  if (s.share_diagnostics) set_diagnostics_sharing(*s.share_diagnostics);
  // Off also drops the rows held in memory.
  set_ledger_enabled(s.diagnostics_enabled.value_or(true));
  if (s.security_profile)
    if (auto level = parse_security_profile(*s.security_profile)) set_security_profile(*level);
  if (s.enforce_verification) set_enforce_verification(*s.enforce_verification);
}

}  // namespace

boost::asio::awaitable<void> get_settings(WebRequest& req) {
  if (profile_locked_now()) {
    co_await req.respond(no_store(httpd::json_reply(423, R"({"locked":true})")));
    co_return;
  }
  co_await req.respond(no_store(httpd::json_reply(200, encode_app_settings(load_settings()))));
}

boost::asio::awaitable<void> post_settings(WebRequest& req) {
  auto bytes = co_await json_body_bytes(req);
  if (auto* refused = std::get_if<httpd::StringResponse>(&bytes)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  auto parsed = parse_patch(std::get<std::string>(bytes));
  if (auto* refused = std::get_if<httpd::StringResponse>(&parsed)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  const json::Value& patch = std::get<json::Value>(parsed);
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  if (profile_locked_now()) {
    co_await req.respond(text_reply(423, SETTINGS_LOCKED_TEXT));
    co_return;
  }

  auto guard = co_await req.state.settings_lock->lock();
  // Read again under the lock: a stored file that cannot be read now must not be replaced by a
  // record made from the patch alone.
  auto stored = read_user_settings();
  if (!stored) {
    if (stored.error().kind == ErrorKind::Locked)
      co_await req.respond(text_reply(423, SETTINGS_LOCKED_TEXT));
    else
      co_await req.respond(text_reply(500, "settings: " + stored.error().message));
    co_return;
  }
  AppSettings effective = *stored ? std::move(**stored) : load_settings();
  auto merged = apply_settings_patch(std::move(effective), patch);
  if (!merged) {
    co_await req.respond(text_reply(400, merged.error().message));
    co_return;
  }
  if (auto saved = save_settings_checked(*merged); !saved) {
    co_await req.respond(text_reply(500, "settings: " + saved.error().message));
    co_return;
  }
  apply_live_settings(*merged);
  if (const json::Value* tag = patch.as_object()->find("tag_enabled"); tag && !tag->is_null()) req.state.tag->wake.ring();
  co_await req.respond(httpd::json_reply(200, encode_app_settings(*merged)));
}

boost::asio::awaitable<void> get_defaults(WebRequest& req) {
  std::string body;
  json::Writer(body)
      .begin_object()
      .key("downloadDir")
      .string(to_valid_utf8(req.state.download_dir.native()))
      .key("signalUrl")
      .string(req.state.signal_url)
      .key("version")
      .string(APP_VERSION)
      .end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

}  // namespace quarn::webd

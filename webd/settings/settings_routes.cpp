#include "webd/settings/settings_routes.hpp"

#include <optional>
#include <string>
#include <variant>

#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "core/httpd/status.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "core/shared_json_file.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/settings/settings_watch.hpp"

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
  // The patch is laid over the file as it stands under its lock, so keys the patch does not name
  // keep what another program wrote; a stored file that cannot be read is never replaced.
  bool file_read = false;  // the change runs only once the file was read
  bool patch_refused = false;
  auto work = [&patch, &file_read, &patch_refused]() {
    return update_user_settings([&](AppSettings& record) -> Result<void> {
      file_read = true;
      auto merged = apply_settings_patch(std::move(record), patch);
      if (!merged) {
        patch_refused = true;
        return std::unexpected(std::move(merged.error()));
      }
      record = std::move(*merged);
      return {};
    });
  };
  auto op = spawn_blocking(std::move(work), "settings task", ErrorKind::Other);
  auto merged = co_await std::move(op);
  if (!merged) {
    // A locked file that could not be read is the lock's answer; a save refused is the save's.
    if (patch_refused)
      co_await req.respond(text_reply(400, merged.error().message));
    else if (!file_read && merged.error().kind == ErrorKind::Locked)
      co_await req.respond(text_reply(423, SETTINGS_LOCKED_TEXT));
    else
      co_await req.respond(text_reply(500, "settings: " + merged.error().message));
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

boost::asio::awaitable<void> get_notices(WebRequest& req) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("notices").begin_array();
  for (const std::string& line : take_damaged_file_notices()) w.string(line);
  w.end_array().end_object();
  co_await req.respond(no_store(httpd::json_reply(200, std::move(body))));
}

}  // namespace quarn::webd

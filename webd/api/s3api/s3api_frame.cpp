#include "webd/api/s3api/s3api_frame.hpp"

#include <algorithm>

#include "s3/endpoint.hpp"
#include "s3/profile_store.hpp"

namespace quarn::webd {

namespace {

httpd::StringResponse reply_of(json::Object o) { return httpd::json_reply(200, json::to_string(json::Value(std::move(o)))); }

}  // namespace

httpd::StringResponse storage_ok(json::Object members) {
  members.set("ok", true);
  return reply_of(std::move(members));
}

httpd::StringResponse storage_error_reply(std::string_view message) {
  json::Object o;
  o.set("error", std::string(message));
  o.set("missing", s3::is_no_such_bucket(message));
  o.set("ok", false);
  return reply_of(std::move(o));
}

httpd::StringResponse storage_cancelled_reply() {
  json::Object o;
  o.set("cancelled", true);
  o.set("ok", false);
  return reply_of(std::move(o));
}

boost::asio::awaitable<std::optional<httpd::StringResponse>> read_storage_any_body(WebRequest& req) {
  auto reading = json_body_bytes(req);
  auto bytes = co_await std::move(reading);
  if (auto* refused = std::get_if<httpd::StringResponse>(&bytes)) co_return std::move(*refused);
  if (auto parsed = json::parse(std::get<std::string>(bytes)); !parsed) {
    records::RecordFault fault;
    fault.malformed = true;
    fault.description = parsed.error().message;
    co_return record_refusal(fault);
  }
  if (auto refused = check_csrf(req, req.route.csrf)) co_return std::move(*refused);
  co_return std::nullopt;
}

boost::asio::awaitable<Result<std::string>> read_saved_secret(std::string id) {
  auto read = [id = std::move(id)] { return s3::read_s3_secret_key(id); };
  auto op = storage_blocking(std::move(read));
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<SavedConnection>> load_saved_connection(std::string id) {
  auto load = [] { return s3::load_s3_profiles(); };
  auto loading = storage_blocking(std::move(load));
  auto profiles = co_await std::move(loading);
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  auto it = std::find_if(profiles->begin(), profiles->end(), [&](const s3::Profile& p) { return p.id == id; });
  if (it == profiles->end()) co_return fail(ErrorKind::NotFound, "no such integration");
  SavedConnection out{std::move(*it), {}};
  // The read's own failure gains the context here; a lost task keeps its "task: " text.
  auto read = [id = std::move(id)]() -> Result<std::string> {
    auto secret = s3::read_s3_secret_key(id);
    if (!secret) return fail(secret.error().kind, "could not read the saved secret: " + secret.error().message);
    return secret;
  };
  auto reading = storage_blocking(std::move(read));
  auto secret = co_await std::move(reading);
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  out.secret = std::move(*secret);
  co_return out;
}

StorageState& storage_of(const WebRequest& req) { return *req.state.storage; }

boost::asio::awaitable<void> respond_storage(WebRequest& req, boost::asio::awaitable<httpd::StringResponse> computing) {
  auto res = co_await std::move(computing);
  auto sent = req.respond(std::move(res));
  co_await std::move(sent);
}

}  // namespace quarn::webd

#pragma once
// What every /api/s3/ route shares: a state-changing request reads its JSON body first, then
// passes the CSRF check; every answer is HTTP 200 with a JSON object whose members come out in byte
// order, failures included. Include only from translation units that use Beast anyway.

#include <expected>
#include <optional>
#include <type_traits>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/httpd/exchange.hpp"
#include "core/json.hpp"
#include "webd/api/s3api/s3api_state.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

// {"ok": true} with the route's own members.
httpd::StringResponse storage_ok(json::Object members = {});
// {"error": message, "missing": whether it tells of a missing bucket, "ok": false}.
httpd::StringResponse storage_error_reply(std::string_view message);
// {"cancelled": true, "ok": false}: a job stopped before it ended.
httpd::StringResponse storage_cancelled_reply();

// The body as record R, then the CSRF check; the refusal to answer with when either fails.
template <class R>
boost::asio::awaitable<std::expected<R, httpd::StringResponse>> read_storage_body(WebRequest& req) {
  auto reading = read_json_body<R>(req);
  auto record = co_await std::move(reading);
  if (!record) co_return record;
  if (auto refused = check_csrf(req, req.route.csrf)) co_return std::unexpected(std::move(*refused));
  co_return record;
}

// A body that may be any JSON value (dropped unread), then the CSRF check.
boost::asio::awaitable<std::optional<httpd::StringResponse>> read_storage_any_body(WebRequest& req);

// The storage API's handle in the request's state.
StorageState& storage_of(const WebRequest& req);

// Runs `f` (returning Result<T>) on the blocking pool; work that ends without a result fails with
// "task: " and what it ended with.
template <class F>
auto storage_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  auto op = spawn_blocking(std::move(f), "task", ErrorKind::Other);
  co_return co_await std::move(op);
}

// The saved secret of a connection id (the sealed store's while the profile key is held, else the
// OS credential store's), read on the blocking pool.
boost::asio::awaitable<Result<std::string>> read_saved_secret(std::string id);

// The saved connection whose id is exactly `id`, with its secret: the load's text, "no such
// integration", "could not read the saved secret: " and the read's text, or "task: ...".
struct SavedConnection {
  s3::Profile profile;
  std::string secret;
};
boost::asio::awaitable<Result<SavedConnection>> load_saved_connection(std::string id);

// Answers with the computed reply.
boost::asio::awaitable<void> respond_storage(WebRequest& req, boost::asio::awaitable<httpd::StringResponse> computing);

}  // namespace quarn::webd

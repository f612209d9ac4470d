// A declared file of a portal package in one request: the grant, the declared size and the booking
// come before the body is touched, so a refused request never has its body sent; a body that fails
// to store gives the day back what never arrived.
#include "signal-server/portal/portal_single_upload.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal_package.hpp"
#include "signal-server/portal/portal_package_upload.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";

// The request body, counting the bytes it hands out.
struct CountedBody {
  quarn::http::BodySource inner;
  std::uint64_t seen = 0;
};

asio::awaitable<Result<std::string>> next_chunk(std::shared_ptr<CountedBody> body) {
  auto chunk = co_await body->inner();
  if (chunk) body->seen += chunk->size();
  co_return chunk;
}

asio::awaitable<StringResponse> portal_file(HubRequest& req, std::string pkg, std::string grant, std::string path) {
  if (!req.state->cloud_store) co_return json_error_reply(503, NO_CLOUD);
  std::shared_ptr<const CloudConfig> config = req.state->cloud_store;
  const RateKey key = public_rate_key(req.ex, *req.state);
  const std::string* param = req.param("token");
  std::string token = param ? *param : std::string();
  auto loaded = co_await load_package_grant(*config, std::move(token), std::move(pkg), std::move(grant));
  if (!loaded) co_return cloud_error_reply(loaded.error());
  PackageGrant& package = *loaded;
  const std::optional<std::uint64_t> declared = declared_size(req.ex.request());
  if (!declared) co_return json_error_reply(411, "Content-Length or X-Quarn-Size is required");
  auto object_path =
      co_await book_package_file(*config, req.state->budgets, package, key, std::move(path), *declared);
  if (!object_path) co_return error_reply(object_path.error());

  // The store holds the body to its declared size; the route adds no limit of its own.
  auto body = std::make_shared<CountedBody>(
      CountedBody{request_body_source(req.ex, std::numeric_limits<std::uint64_t>::max())});
  quarn::http::BodySource source = [body]() { return next_chunk(body); };
  const std::string stored_path = *object_path;
  UploadCaller caller = package.caller();
  auto stored = co_await stream_upload_body(config, std::move(caller), package.plan, std::move(*object_path),
                                            *declared, std::move(source));
  if (!stored) {
    // What arrived stays charged to the day, like the bytes of a part that failed.
    const std::uint64_t arrived = std::min(body->seen, *declared);
    std::string portal = package.token;
    co_await refund_portal_day_bytes(*config, std::move(portal), *declared - arrived);
    co_return cloud_error_reply(stored.error());
  }
  const std::string prefix = package.folder ? *package.folder + "/" : std::string();
  if (package.folder && stored_path.starts_with(prefix)) {
    std::string relative = stored_path.substr(prefix.size());
    co_await record_portal_file(*config, package, std::move(relative), *declared);
  }
  co_return cloud_json_ok(*stored);
}

asio::awaitable<void> serve_file(HubRequest& req) {
  std::string pkg, grant, path;
  QueryDecoder query(req.query());
  query.required_text("pkg", pkg).required_text("grant", grant).required_text("path", path);
  if (auto refusal = query.refusal()) {
    co_await req.ex.respond(std::move(*refusal));
    co_return;
  }
  auto reply = co_await portal_file(req, std::move(pkg), std::move(grant), std::move(path));
  co_await req.ex.respond(public_page_headers(std::move(reply), "no-store"));
}

}  // namespace

std::span<const Route> portal_single_upload_routes() {
  static constexpr Route ROWS[] = {
      {Method::Put, "/storage/p/{token}/file", Guard::Public, BodyRule::None, serve_file},
      {Method::Post, "/storage/p/{token}/file", Guard::Public, BodyRule::None, serve_file},
  };
  return ROWS;
}

}  // namespace quarn::hub

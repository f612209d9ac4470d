// A file whose whole content is one request's body: booked first, held to its declared size, then
// one put or a multipart writer, and committed under the key's lock so that the size of the object
// it replaces is read and released exactly once.
#include <fmt/core.h>

#include "core/digest.hpp"
#include "signal-server/cloud_accounting.hpp"
#include "signal-server/cloud_paths.hpp"
#include "signal-server/cloud_upload.hpp"
#include "signal-server/detail/cloud_reply.hpp"
#include "signal-server/detail/cloud_send_rules.hpp"
#include "signal-server/detail/reply.hpp"
#include "signal-server/hub_log.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud";

bool is_portal(const UploadCaller& caller) { return std::holds_alternative<UploadCaller::PortalPackage>(caller.who); }

// The size stored at `key`, none when nothing is.
asio::awaitable<CloudResult<std::optional<std::uint64_t>>> stored_size(const CloudConfig& config, const std::string& key) {
  auto info = co_await config.object_store->head(key);
  if (info) co_return std::optional<std::uint64_t>(info->size);
  if (info.error().kind == ErrorKind::NotFound) co_return std::optional<std::uint64_t>();
  co_return std::unexpected(CloudError::internal("head", std::move(info.error())));
}

StringResponse internal_reply(std::string_view step, Error cause) {
  return cloud_error_reply(CloudError::internal(step, std::move(cause)));
}

// Makes the object appear (`commit`) under the key's lock, with the replaced size read just before
// and released after it, so two overwrites of one file release its old size once.
template <class Commit>
asio::awaitable<std::optional<StringResponse>> commit_replacing(const CloudConfig& config, const std::string& sub,
                                                                const std::string& key, Commit commit) {
  auto held = co_await config.key_locks->lock(key);
  auto replaced = co_await stored_size(config, key);
  if (!replaced) co_return cloud_error_reply(replaced.error());
  if (auto refusal = co_await commit()) co_return refusal;
  if (*replaced) co_await release_object_usage(config, sub, **replaced, 1);
  co_return std::nullopt;
}

// Receives the body and writes it; a refusal leaves no object behind.
asio::awaitable<std::optional<StringResponse>> receive_and_store(const CloudConfig& config, const std::string& sub,
                                                                 const std::string& key, std::uint64_t declared,
                                                                 quarn::http::BodySource& body,
                                                                 std::uint64_t& received) {
  const StringResponse too_long = json_error_reply(400, "body exceeds the declared size");
  const StringResponse too_short = json_error_reply(400, "body shorter than the declared size");
  if (declared <= BUFFERED_UPLOAD_MAX_BYTES) {
    std::string buffer;
    buffer.reserve(declared);
    for (;;) {
      auto chunk = co_await body();
      if (!chunk) co_return json_error_reply(400, "body read: " + chunk.error().message);
      if (chunk->empty()) break;
      received += chunk->size();
      if (received > declared) co_return too_long;
      buffer += *chunk;
    }
    if (received != declared) co_return too_short;
    co_return co_await commit_replacing(config, sub, key, [&]() -> asio::awaitable<std::optional<StringResponse>> {
      auto put = co_await config.object_store->put(key, std::move(buffer));
      if (!put) co_return internal_reply("put", std::move(put.error()));
      co_return std::nullopt;
    });
  }
  // The writer aborts its upload when it fails or is dropped unfinished.
  auto writer = co_await config.object_store->start_multipart(key, UPLOAD_CHUNKS_IN_FLIGHT);
  if (!writer) co_return internal_reply("multipart", std::move(writer.error()));
  for (;;) {
    auto chunk = co_await body();
    if (!chunk) co_return json_error_reply(400, "body read: " + chunk.error().message);
    if (chunk->empty()) break;
    received += chunk->size();
    if (received > declared) co_return too_long;
    if (auto room = co_await (*writer)->wait_in_flight(UPLOAD_CHUNKS_IN_FLIGHT - 1); !room)
      co_return internal_reply("part", std::move(room.error()));
    if (auto wrote = co_await (*writer)->write(std::move(*chunk)); !wrote)
      co_return internal_reply("part", std::move(wrote.error()));
  }
  if (received != declared) co_return too_short;
  co_return co_await commit_replacing(config, sub, key, [&]() -> asio::awaitable<std::optional<StringResponse>> {
    auto finished = co_await (*writer)->finish();
    if (!finished) co_return internal_reply("finish", std::move(finished.error()));
    co_return std::nullopt;
  });
}

}  // namespace

asio::awaitable<UploadReply<json::Value>> stream_upload_body(std::shared_ptr<const CloudConfig> config,
                                                             UploadCaller caller, Plan plan, std::string path,
                                                             std::uint64_t declared, quarn::http::BodySource body) {
  if (auto refusal = check_upload_entitlement(plan, caller, path)) co_return std::unexpected(std::move(*refusal));
  const std::string& sub = caller.owner_sub();
  const std::string key = cloud_object_key(sub, path);
  // The early probe refuses a broken store before anything is booked; the size released on
  // success is read again at the commit.
  if (auto probe = co_await stored_size(*config, key); !probe) co_return std::unexpected(cloud_error_reply(probe.error()));
  const std::string month = traffic_month();
  const CloudLimits limits = path_limits(*config, plan, path);
  co_await reclaim_interrupted_uploads(*config, sub);
  auto booked = co_await reserve_upload_quota(*config, sub, plan, limits, month, declared);
  if (!booked) co_return std::unexpected(recipient_error_reply(is_portal(caller), booked.error()));
  std::uint64_t received = 0;
  if (auto refusal = co_await receive_and_store(*config, sub, key, declared, body, received)) {
    co_await refund_upload_usage(*config, sub, month, declared, received);
    co_return std::unexpected(std::move(*refusal));
  }
  const std::string user = short_hash_hex(sub);
  const auto* portal = std::get_if<UploadCaller::PortalPackage>(&caller.who);
  log_event(LogLevel::Info, "cloud_upload",
            {{"event", std::string_view("cloud_upload")},
             {"user", std::string_view(user)},
             {"bytes", declared},
             {"plan", quarn::auth::plan_name(plan)},
             {"package", portal ? std::string_view(portal->package_id) : std::string_view("-")}},
            LOG_TARGET);
  json::Object ok;
  ok.set("ok", true);
  ok.set("size", declared);
  co_return json::Value(std::move(ok));
}

asio::awaitable<UploadReply<json::Value>> store_declared_body(std::shared_ptr<const CloudConfig> config,
                                                              UploadCaller caller, Plan plan, std::string path,
                                                              std::uint64_t declared, quarn::http::BodySource body) {
  co_return co_await stream_upload_body(std::move(config), std::move(caller), plan, std::move(path), declared,
                                        std::move(body));
}

}  // namespace quarn::hub

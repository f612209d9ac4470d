// The end of a multipart upload: the staged parts streamed in index order into one multipart
// writer, the object committed under its key's lock, and the staging cleaned up either way.
#include <fmt/core.h>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_body_writer.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/hub_log.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud";
constexpr std::string_view PORTAL_LOG_TARGET = "quarn_signal_server::portal";
constexpr std::string_view NO_SUCH_UPLOAD = "no such upload";

CloudResult<void> internal_failure(std::string_view step, Error cause) {
  return std::unexpected(CloudError::internal(step, std::move(cause)));
}

CloudResult<void> assembly_refusal(std::string message) {
  return std::unexpected(CloudError::refused(ErrorKind::Invalid, 400, std::move(message)));
}

// Appends one staged part to `writer` piece by piece as the store gives it, never past `declared`
// in all (`total` counts what went in). A missing part is the client's fault.
asio::awaitable<CloudResult<void>> append_staged_part(const CloudConfig& config, const std::string& key,
                                                                  std::uint32_t index, std::uint64_t declared,
                                                                  std::uint64_t& total, s3::MultipartWriter& writer) {
  const std::string step = fmt::format("read part {}", index);
  auto stream = co_await config.object_store->get(key, std::nullopt);
  if (!stream) {
    if (stream.error().kind == ErrorKind::NotFound)
      co_return assembly_refusal(fmt::format("part {} was never uploaded", index));
    co_return internal_failure(step, std::move(stream.error()));
  }
  for (;;) {
    auto piece = co_await (*stream)->next();
    if (!piece) co_return internal_failure(step, std::move(piece.error()));
    if (piece->empty()) co_return CloudResult<void>{};
    // Held below the declared size before the bytes are appended, so none past it reaches the store.
    if (piece->size() > declared - total) co_return assembly_refusal("assembled parts exceed the declared size");
    total += piece->size();
    auto room = co_await writer.wait_in_flight(ASSEMBLY_CHUNKS_IN_FLIGHT - 1);
    if (!room) co_return internal_failure("assemble", std::move(room.error()));
    auto wrote = co_await writer.write(std::move(*piece));
    if (!wrote) co_return internal_failure("assemble", std::move(wrote.error()));
  }
}

// Appends the parts to `writer` and commits it; the refusal otherwise. A part streams
// through in the store's pieces: read whole first, each part grew a buffer of its size by copies
// and faulted in its fresh pages.
asio::awaitable<CloudResult<void>> feed_parts(const CloudConfig& config, const std::string& upload_id,
                                              const PendingUpload& upload, const std::string& key,
                                              s3::MultipartWriter& writer) {
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < upload.part_count; ++i) {
    auto appended =
        co_await append_staged_part(config, staged_part_key(upload.owner, upload_id, i), i, upload.size, total, writer);
    if (!appended) co_return appended;
  }
  if (total != upload.size) co_return assembly_refusal("assembled size does not match the declared size");
  auto committed = co_await commit_replacing(config, upload.owner, key, [&writer]() -> asio::awaitable<Result<void>> {
    auto finished = co_await writer.finish();
    if (!finished) co_return std::unexpected(std::move(finished.error()).context("finish"));
    co_return Result<void>{};
  });
  co_return committed;
}

// The parts assembled at `key` through one multipart writer, which is aborted on every failure so
// the destination keeps what it held.
asio::awaitable<CloudResult<void>> assemble(const CloudConfig& config, const std::string& upload_id,
                                            const PendingUpload& upload, const std::string& key) {
  auto writer = co_await config.object_store->start_multipart(key, ASSEMBLY_CHUNKS_IN_FLIGHT);
  if (!writer) co_return internal_failure("multipart", std::move(writer.error()));
  auto fed = co_await feed_parts(config, upload_id, upload, key, **writer);
  if (!fed) (void)co_await (*writer)->abort();
  co_return fed;
}

}  // namespace

asio::awaitable<CloudResult<json::Value>> complete_cloud_upload(std::shared_ptr<const CloudConfig> config,
                                                                std::string upload_id, UploadCaller caller) {
  auto finding = find_or_adopt_upload(*config, caller, upload_id);
  if (auto found = co_await std::move(finding); !found) co_return std::unexpected(std::move(found.error()));
  PendingUpload upload;
  {
    std::lock_guard lock(config->uploads->mutex);
    auto it = config->uploads->uploads.find(upload_id);
    if (it == config->uploads->uploads.end())
      co_return std::unexpected(CloudError::refused(ErrorKind::NotFound, 404, std::string(NO_SUCH_UPLOAD)));
    if (auto owned = check_upload_owner(it->second, caller, NO_SUCH_UPLOAD); !owned)
      co_return std::unexpected(CloudError::refused(std::move(owned.error())));
    upload = std::move(it->second);
    config->uploads->uploads.erase(it);
  }
  const auto* portal = std::get_if<UploadCaller::PortalPackage>(&caller.who);
  if (!portal && is_send_file_path(upload.path)) {
    auto open = co_await check_send_open(*config, upload.owner, upload.path);
    if (!open) {
      co_await discard_upload_staging(*config, upload_id, std::move(upload));
      co_return std::unexpected(std::move(open.error()));
    }
  }
  const std::string key = cloud_object_key(upload.owner, upload.path);
  // The probe refuses a broken store before any part is read; the replaced size is read again at
  // the commit, under the key's lock.
  auto probe = co_await stored_size(*config, key);
  if (!probe) {
    co_await discard_upload_staging(*config, upload_id, std::move(upload));
    co_return std::unexpected(std::move(probe.error()));
  }
  auto assembled = co_await assemble(*config, upload_id, upload, key);
  if (!assembled) {
    co_await discard_upload_staging(*config, upload_id, std::move(upload));
    co_return std::unexpected(std::move(assembled.error()));
  }
  const std::uint64_t size = upload.size;
  const std::uint32_t parts = upload.part_count;
  const std::string user = short_hash_hex(upload.owner);
  // The booking stays: it is the new object's usage.
  const std::string owner = upload.owner;
  co_await delete_upload_staging(owner, upload_id, *config, std::move(upload));
  log_event(LogLevel::Info, "cloud_upload_multipart",
            {{"event", std::string_view("cloud_upload_multipart")},
             {"user", std::string_view(user)},
             {"bytes", size},
             {"parts", std::uint64_t{parts}},
             {"package", portal ? std::string_view(portal->package_id) : std::string_view("-")}},
            LOG_TARGET);
  json::Object ok;
  ok.set("ok", true);
  ok.set("size", size);
  co_return json::Value(std::move(ok));
}

void log_package_complete(std::string_view owner_sub, std::string_view portal, std::string_view package,
                          std::uint64_t files, std::uint64_t bytes, bool manifest) {
  const std::string user = short_hash_hex(owner_sub);
  log_event(LogLevel::Info, "cloud_package_complete",
            {{"event", std::string_view("cloud_package_complete")},
             {"user", std::string_view(user)},
             {"portal", portal.substr(0, 8)},
             {"package", package.substr(0, 8)},
             {"files", files},
             {"bytes", bytes},
             {"manifest", manifest}},
            PORTAL_LOG_TARGET);
}

void log_package_file_unbooked(std::string_view owner_sub, std::string_view package) {
  const std::string user = short_hash_hex(owner_sub);
  log_event(LogLevel::Warn, "stored path no longer under the package folder (destination moved?)",
            {{"event", std::string_view("cloud_package_file_unbooked")},
             {"user", std::string_view(user)},
             {"package", package.substr(0, 8)}},
            PORTAL_LOG_TARGET);
}

}  // namespace quarn::hub

/*
 * Puts an opened saved integration behind the StorageIntegration interface. The opener resolves
 * the name first and builds the wrapper only when that succeeds; uploads and presigned addresses
 * then both use the profile and secret held in the wrapper, with no further lookup.
 */
#include "cli/storage/mirror_integration.hpp"

#include <memory>
#include <utility>

#include "cli/storage/integrations.hpp"
#include "s3/multipart.hpp"
#include "s3/sigv4.hpp"

namespace quarn::cli {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

namespace {

class SavedIntegration final : public StorageIntegration {
 public:
  explicit SavedIntegration(OpenedIntegration opened) : opened_(std::move(opened)) {}

  StorageBackend backend() const override {
    // A kind without a case here reads as Other, including one added later.
    switch (opened_.storage.kind) {
      case ProviderKind::S3:
        return StorageBackend::S3;
      case ProviderKind::GoogleDrive:
        return StorageBackend::GoogleDrive;
      default:
        return StorageBackend::Other;
    }
  }

  std::string prefix() const override { return opened_.storage.prefix; }

  asio::awaitable<Result<void>> upload_file(std::filesystem::path local, std::string key) override {
    // This repeats the limit that backend() lets a caller see, so an upload to another kind ends
    // as Invalid before anything is sent.
    if (opened_.storage.kind != ProviderKind::S3)
      co_return fail(ErrorKind::Invalid, "web-seed mirroring needs an S3 backend (presigned URLs)");
    store::LaneTransfer transfer;
    transfer.profile = opened_.storage.profile;
    transfer.secret_key = opened_.storage.secret;
    transfer.parallelism = opened_.storage.parallelism;
    transfer.stall_limit = opened_.storage.stall_limit;
    co_return co_await store::multipart_upload(std::move(transfer), std::move(local), std::move(key));
  }

  Result<std::string> presign_get(const std::string& key, std::chrono::seconds lifetime) override {
    // The client takes the lifetime as an unsigned count of seconds, so it must not be negative.
    return store::presign_get_url(opened_.storage.profile, opened_.storage.secret, key,
                                  static_cast<std::uint64_t>(lifetime.count()));
  }

 private:
  OpenedIntegration opened_;
};

}  // namespace

OpenStorageIntegration saved_storage_integrations() {
  return [](std::string name) -> asio::awaitable<Result<std::shared_ptr<StorageIntegration>>> {
    auto opened = co_await open_integration(std::move(name));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::make_shared<SavedIntegration>(std::move(*opened));
  };
}

}  // namespace quarn::cli

/*
 * Turns local paths into a table of file names and presigned links by copying the files to an S3
 * store. `mirror_web_seeds` opens the integration, filters the paths and hands the rest to
 * `mirror_entries`, which uploads an entry before signing its link. Both see the storage through
 * the `StorageIntegration` interface, with `SavedIntegration` as the adapter over an opened saved
 * integration. The caller supplies the opener, so the flow does not depend on where integrations
 * are kept.
 */
#include "s3/web_seed_mirror.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "s3/multipart.hpp"
#include "s3/saved_integration.hpp"
#include "s3/sigv4.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view NEEDS_S3 = "web-seed mirroring needs an S3 backend (presigned URLs)";

// Gives a view into the caller's text, so the result must not outlive it. Inner slashes stay:
// "/a/b//" becomes "a/b", and "//" becomes empty.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The regular files among the paths; anything else is skipped and told.
Result<std::vector<MirrorEntry>> regular_files(const std::vector<std::string>& files, const MirrorNotes& notes) {
  std::vector<MirrorEntry> out;
  for (const std::string& given : files) {
    const std::filesystem::path path(given);
    std::error_code ec;
    // With the error_code overload a missing or unreadable path does not throw but is skipped like
    // a folder. Symbolic links are followed, so a link to a regular file counts as one.
    if (!std::filesystem::is_regular_file(path, ec) || ec) {
      if (notes.skipped) notes.skipped(given);
      continue;
    }
    std::string name = path.filename().string();
    // Unlike a skipped path, a bad name ends the whole batch, before any upload.
    if (name.empty() || !is_valid_utf8(name)) return fail(ErrorKind::Invalid, fmt::format("bad file name: {}", given));
    out.push_back({std::move(name), path});
  }
  return out;
}

class SavedIntegration final : public StorageIntegration {
 public:
  explicit SavedIntegration(OpenedIntegration opened) : opened_(std::move(opened)) {}

  IntegrationKind backend() const override {
    switch (opened_.storage.kind) {
      case ProviderKind::S3:
        return IntegrationKind::S3;
      case ProviderKind::GoogleDrive:
        return IntegrationKind::GoogleDrive;
      default:
        return IntegrationKind::Other;
    }
  }

  std::string prefix() const override { return opened_.storage.prefix; }

  asio::awaitable<Result<void>> upload_file(std::filesystem::path local, std::string key) override {
    if (opened_.storage.kind != ProviderKind::S3) co_return fail(ErrorKind::Invalid, std::string(NEEDS_S3));
    LaneTransfer transfer;
    transfer.profile = opened_.storage.profile;
    transfer.secret_key = opened_.storage.secret;
    transfer.parallelism = opened_.storage.parallelism;
    transfer.stall_limit = opened_.storage.stall_limit;
    co_return co_await multipart_upload(std::move(transfer), std::move(local), std::move(key));
  }

  // The storage kind is not checked here, so the caller must first have seen `backend()` give S3,
  // as `mirror_entries` does. `lifetime` must not be negative, or the unsigned cast would wrap it
  // to a huge count.
  Result<std::string> presign_get(const std::string& key, std::chrono::seconds lifetime) override {
    return presign_get_url(opened_.storage.profile, opened_.storage.secret, key,
                           static_cast<std::uint64_t>(lifetime.count()));
  }

 private:
  OpenedIntegration opened_;
};

}  // namespace

OpenStorageIntegration saved_storage_integrations() {
  // Captures nothing and takes the name by value, so the suspended coroutine does not need the
  // function object to stay alive.
  return [](std::string name) -> asio::awaitable<Result<std::shared_ptr<StorageIntegration>>> {
    auto opened = co_await open_integration(std::move(name));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return mirror_storage(std::move(*opened));
  };
}

std::shared_ptr<StorageIntegration> mirror_storage(OpenedIntegration opened) {
  return std::make_shared<SavedIntegration>(std::move(opened));
}

std::string mirror_object_key(std::string_view prefix, std::string_view name) {
  std::string key;
  // Prefix "/team/a/" and name "x.iso" give "team/a/x.iso"; an empty prefix gives "x.iso" with no
  // leading slash.
  for (std::string_view part : {prefix, name}) {
    part = trim_slashes(part);
    if (part.empty()) continue;
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

asio::awaitable<Result<void>> mirror_web_seeds(std::vector<std::string> files, std::string profile,
                                           OpenStorageIntegration open, MirrorSeeds& seeds, MirrorNotes notes) {
  auto opening = open(profile);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Owned by this coroutine until its last wait ends, because `mirror_entries` takes the
  // integration by reference.
  std::shared_ptr<StorageIntegration> integration = std::move(*opened);

  auto accepted = regular_files(files, notes);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  if (accepted->empty()) co_return fail(ErrorKind::NotFound, fmt::format("{}: no regular files to mirror", notes.label));

  if (notes.mirroring) notes.mirroring(accepted->size());
  auto mirroring = mirror_entries(*integration, std::move(*accepted), seeds);
  co_return co_await std::move(mirroring);
}

asio::awaitable<Result<void>> mirror_entries(StorageIntegration& integration, std::vector<MirrorEntry> entries,
                                             MirrorSeeds& seeds) {
  if (integration.backend() != IntegrationKind::S3) co_return fail(ErrorKind::Invalid, std::string(NEEDS_S3));
  for (MirrorEntry& entry : entries) {
    // Must be built before the name is moved into `seeds` below. "a/x.iso" and "b/x.iso" share one
    // key here, as the folder is not part of the name.
    std::string key = mirror_object_key(integration.prefix(), entry.name);
    auto uploading = integration.upload_file(entry.path, key);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    auto url = integration.presign_get(key, MIRROR_LINK_LIFETIME);
    if (!url) co_return std::unexpected(std::move(url.error()));
    // Stored as soon as it is signed, so links of earlier entries stay in `seeds` when a later one
    // fails.
    seeds.insert_or_assign(std::move(entry.name), std::move(*url));
  }
  co_return Result<void>{};
}

}  // namespace quarn::s3

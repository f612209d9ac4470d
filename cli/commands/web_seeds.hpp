#pragma once
// The web seeds a `send` advertises: copies of the regular files uploaded to a saved S3-compatible
// storage integration and presigned for a day (--mirror-s3), then the NAME=URL entries the user
// gave (--web-seed). Presigned links are bearer links: they go into the catalog only, never into a
// log or a status line.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog_offer.hpp"
#include "core/error.hpp"

namespace quarn::cli {

inline constexpr std::chrono::seconds MIRROR_LINK_LIFETIME{86'400};

// Other: Azure, Cloud Storage, local folders, which cannot presign an S3 GET.
enum class StorageBackend { S3, GoogleDrive, Other };

// An opened storage integration, as far as the mirror uses it.
class StorageIntegration {
 public:
  virtual ~StorageIntegration() = default;
  virtual StorageBackend backend() const = 0;
  // The integration's key prefix; may be empty.
  virtual std::string prefix() const = 0;
  // Uploads the local file under the object key; the client's error text on failure.
  virtual boost::asio::awaitable<Result<void>> upload_file(std::filesystem::path local, std::string key) = 0;
  // A SigV4 query-signed GET URL of the object, valid for `lifetime` (S3-compatible backends only).
  virtual Result<std::string> presign_get(const std::string& key, std::chrono::seconds lifetime) = 0;
};

// Opens the saved integration of that name, or gives the storage client's error text.
using OpenStorageIntegration =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<StorageIntegration>>>(std::string name)>;

// What a build without the storage client does: refuse before anything is uploaded.
OpenStorageIntegration unavailable_storage_integrations();

// The integration's prefix and the file name trimmed of "/", empty parts dropped, joined by "/".
std::string mirror_object_key(std::string_view prefix, std::string_view name);

// Uploads every regular FILE argument (in order) and maps its file name to a presigned URL.
// Folders and paths that are no regular file are skipped with a note on standard error. Errors:
// the integration's own, "bad file name: {}", "--mirror-s3: no regular files to mirror",
// "web-seed mirroring needs an S3 backend (presigned URLs)" (before any upload), the upload's.
boost::asio::awaitable<Result<void>> mirror_to_s3(const std::vector<std::string>& files, const std::string& profile,
                                                  const OpenStorageIntegration& open, WebSeedTable& seeds);

// Adds each NAME=URL entry (split at the first "=", neither side trimmed; a later entry replaces an
// earlier one of the same name), or fails with "--web-seed must be NAME=URL, got '{}'".
Result<void> add_web_seed_entries(const std::vector<std::string>& entries, WebSeedTable& seeds);

}  // namespace quarn::cli

#pragma once
// Web seeds from a saved storage integration: copies of the offered regular files uploaded to an
// S3-compatible store and presigned for a day, mapped by file name for the sender's catalog.
// Presigned links are bearer links: they go into the catalog only, never into a log or a status.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/saved_integration.hpp"

namespace quarn::s3 {

inline constexpr std::chrono::seconds MIRROR_LINK_LIFETIME{86'400};

// File name -> presigned URL (the sender's web-seed table has this very type).
using MirrorSeeds = std::map<std::string, std::string, std::less<>>;

// Other: Azure, Cloud Storage, local folders, which cannot presign an S3 GET.
enum class IntegrationKind { S3, GoogleDrive, Other };

// An opened storage integration, as far as the mirror uses it.
class StorageIntegration {
 public:
  virtual ~StorageIntegration() = default;
  virtual IntegrationKind backend() const = 0;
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

// The saved integrations through `open_integration`: Drive reads as GoogleDrive, Azure, Cloud
// Storage and local folders as Other, so the mirror refuses them before any upload.
OpenStorageIntegration saved_storage_integrations();

// An opened saved integration as the mirror uses it.
std::shared_ptr<StorageIntegration> mirror_storage(OpenedIntegration opened);

// The integration's prefix and the file name trimmed of "/", empty parts dropped, joined by "/".
std::string mirror_object_key(std::string_view prefix, std::string_view name);

// One file to mirror: the name the seed table serves it under (which also ends its object key)
// and where it is on this machine.
struct MirrorEntry {
  std::string name;
  std::filesystem::path path;
};

// Uploads each entry, in order and one at a time, under mirror_object_key(prefix, name) and maps
// its name to a GET link presigned for a day; a later entry of the same name replaces the
// earlier one's link. Anything but an S3 backend is refused before any upload ("web-seed
// mirroring needs an S3 backend (presigned URLs)"); the first failing upload or presign ends it,
// and what was uploaded before stays in the bucket.
boost::asio::awaitable<Result<void>> mirror_entries(StorageIntegration& integration, std::vector<MirrorEntry> entries,
                                                    MirrorSeeds& seeds);

// What the mirror tells its caller on the way; an empty member hears nothing.
struct MirrorNotes {
  // The step's name in its own refusals ("{label}: no regular files to mirror").
  std::string label = "web-seed mirror";
  std::function<void(const std::string& path)> skipped;  // a path that is no regular file
  std::function<void(std::size_t files)> mirroring;       // the count of regular files, before any upload
};

// Uploads every regular file of `files` (in order) and maps its file name to a presigned URL.
// Folders and paths that are no regular file are skipped. Errors: the integration's own,
// "bad file name: {}", "{label}: no regular files to mirror", "web-seed mirroring needs an S3
// backend (presigned URLs)" (before any upload), the upload's.
// The arguments are held by the task (a default `notes` outlives its first wait); `seeds` is the
// caller's, filled as the links come.
boost::asio::awaitable<Result<void>> mirror_web_seeds(std::vector<std::string> files, std::string profile,
                                                  OpenStorageIntegration open, MirrorSeeds& seeds,
                                                  MirrorNotes notes = {});

}  // namespace quarn::s3

#pragma once
// One open storage connection: a saved profile and its secret turned into an object store (S3, a
// local folder) or a Drive client, with what the S3 client's own transfers over several local
// addresses need beside it. Opening sends nothing; `storage_check` proves the connection works;
// `storage_download_file` copies one object to a local file by the S3 lanes, Drive or the store.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/settings/presets.hpp"
#include "s3/client.hpp"
#include "s3/gdrive.hpp"
#include "s3/gdrive_download.hpp"
#include "s3/object_store.hpp"
#include "s3/profile.hpp"

namespace quarn::s3 {

using BackendKind = ProviderKind;

// Either a shared object store or the connection's Drive client.
using StorageBackend = std::variant<std::shared_ptr<ObjectStore>, DriveClient>;

struct StorageClient {
  std::string prefix;  // the profile's, trimmed of blanks and then of outer "/"
  Profile profile;
  std::string secret;  // as passed; empty for a local folder
  std::vector<boost::asio::ip::address> local_addrs;  // callers fill it to spread S3 transfers
  StorageBackend backend;
  std::shared_ptr<LaneSlot> lanes = std::make_shared<LaneSlot>();
  std::uint32_t parallelism = 8;  // range requests at once in downloads
  BackendKind kind = BackendKind::S3;
  // How long a download may go without a byte; tests shorten them.
  std::chrono::steady_clock::duration stall_limit = std::chrono::minutes(2);
  DriveDownloadLimits drive_limits;
  // Downloads fail rather than replace an item that is at their destination by their end (a
  // numbered name that something else took meanwhile).
  bool keep_existing = false;
};

using StorageProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The connection's object store with the parts of multipart uploads spread over `local_addrs`, one
// client bound to each ("build client bound to ..." when the host lacks one); the store itself
// when the connection is not S3 or names no address. Kind Invalid for a Drive connection.
Result<std::shared_ptr<ObjectStore>> bonded_object_store(const StorageClient& client);

// The profile's backend, built without sending anything; a local folder is created. Refusals keep
// their texts: "unknown provider '{}'", "set a folder path", "create folder {}: {}", the Drive
// configuration and sign-in texts, the store's own.
boost::asio::awaitable<Result<StorageClient>> open_storage_client(Profile profile, std::string secret);

// Waits for the first item of a listing under the prefix (an empty listing passes), or asks Drive
// for the signed-in account.
boost::asio::awaitable<Result<void>> storage_check(const StorageClient& client);

// Copies the object at `key` (the full key; a Drive path for Drive) into `dest` through
// "<dest>.partial", which replaces `dest` only when it holds the whole object. Objects above 16 MiB
// go in 16 MiB ranges, `parallelism` at a time, when that is 2 or more.
boost::asio::awaitable<Result<void>> storage_download_file(const StorageClient& client, std::string key,
                                                           std::filesystem::path dest, StorageProgress progress);

// A progress callback adding what each report moved past the last one to `counter` (a lower
// report, from a transfer that started again, adds nothing).
StorageProgress counter_progress(std::shared_ptr<std::atomic<std::uint64_t>> counter);

}  // namespace quarn::s3

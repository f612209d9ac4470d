/*
 * Starts background downloads from the connected storage. The request checks the key or folder and
 * the destination, adds a transfer row, hands start_transfer_job a closure and answers with the
 * row's id without awaiting the download. object_work and folder_work build those closures, which
 * own the client, names and target path, report progress and end in a text describing what was
 * saved.
 */
#include "webd/api/s3api/s3api_download.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/text.hpp"
#include "s3/endpoint.hpp"
#include "s3/folder_download.hpp"
#include "s3/storage_browse.hpp"
#include "s3/storage_config.hpp"
#include "s3/transfer_settings.hpp"
#include "webd/api/s3api/s3api_frame.hpp"
#include "webd/api/s3api/s3api_transfers.hpp"
#include "webd/picker/picker.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The storage download's record, beside the session download's of the same name.
struct StorageDownloadReq {
  // Read only when recursive is false; a recursive request names its folder in sub instead.
  std::string key;
  std::string name;
  std::string dest_dir;
  std::optional<std::uint32_t> parallelism;
  std::vector<std::string> interfaces;
  bool recursive = false;
  std::string sub;
  static constexpr records::RecordNames NAMES{"struct DownloadReq", "struct DownloadReq with 7 elements"};
  static constexpr records::Field<StorageDownloadReq> FIELDS[] = {
      {"key", false, &StorageDownloadReq::key},
      {"name", true, &StorageDownloadReq::name},
      {"destDir", false, &StorageDownloadReq::dest_dir},
      {"parallelism", false, &StorageDownloadReq::parallelism},
      {"interfaces", false, &StorageDownloadReq::interfaces},
      {"recursive", false, &StorageDownloadReq::recursive},
      {"sub", false, &StorageDownloadReq::sub},
  };
};

TransferWork object_work(s3::StorageClient client, std::string key, fs::path root, std::string name) {
  // The coroutine reaches its captures through the closure object, not its own frame, so the
  // TransferWork has to stay alive until the awaitable it returned has finished.
  return [client = std::move(client), key = std::move(key), root = std::move(root),
          name = std::move(name)](s3::StorageProgress report) -> asio::awaitable<Result<std::string>> {
    auto fetching = s3::storage_download_file(client, key, root, std::move(report));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_return "Saved " + name + " \u2192 " + root.string();
  };
}

// The counts are published once per saved object: 0 / 0 until the first one.
TransferWork folder_work(s3::StorageClient client, std::string sub, fs::path root, std::string name) {
  return [client = std::move(client), sub = std::move(sub), root = std::move(root),
          name = std::move(name)](s3::StorageProgress report) -> asio::awaitable<Result<std::string>> {
    std::string listing = s3::join_key(client.prefix, sub);
    // The slash keeps the listing inside the folder: "base/photos/" does not match
    // "base/photos2/a.jpg". An empty key stays empty, because a lone "/" would match only keys
    // that start with one.
    if (!listing.empty()) listing += '/';
    s3::FolderDownloadHooks hooks;
    // The hook holds its own copy of report, so it does not depend on the coroutine's parameter.
    hooks.item_done = [report](std::uint64_t done, std::uint64_t total) { report(done, total); };
    auto fetching = s3::storage_download_folder(client, listing, sub, root,
                                                s3::files_in_flight(client, client.parallelism), std::move(hooks));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The number is the count returned by the folder download, not the total passed to the
    // progress hook.
    co_return "Saved " + std::to_string(*fetched) + " object(s) from " + name + "/ \u2192 " + root.string();
  };
}

using Reply = asio::awaitable<httpd::StringResponse>;

Reply download_reply(WebRequest& req) {
  auto reading = read_storage_body<StorageDownloadReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  std::shared_ptr<StorageState> st = req.state.storage;
  auto client = st->current_client();
  if (!client) co_return storage_error_reply("not connected");
  // A missing parallelism gives 8 and a zero is raised to 1, while 4 stays 4. It is set before the
  // client is moved into the work, where folder_work derives the number of files in flight from
  // it.
  client->parallelism = std::max<std::uint32_t>(body->parallelism.value_or(8), 1);
  client->local_addrs = parse_interface_addresses(body->interfaces);
  // A key or folder that climbs is no name of this connection's.
  if (auto checked = s3::check_key_segments(body->recursive ? body->sub : body->key); !checked)
    co_return storage_error_reply(checked.error().message);

  const std::string given(trim_white_space(body->dest_dir));
  // A missing or blank folder falls back to the configured download directory, which then goes
  // through the same grant check as a chosen one.
  const std::string dest = given.empty() ? req.state.download_dir.string() : given;
  auto checking = path_is_granted(req.state, dest);
  auto granted = co_await std::move(checking);
  if (!granted) co_return storage_error_reply(std::string(REFUSE_SAVE) + granted.error().message);
  // The grant is checked on the folder, and the name is added only after safe_file_name: "/data"
  // and "a.txt" give "/data/a.txt".
  const fs::path root = fs::path(dest) / s3::safe_file_name(body->name);

  // The row is added only after the checks above, so a refused request leaves no transfer behind.
  AddedTransfer row;
  TransferWork work;
  if (body->recursive) {
    row = add_transfer(*st, "Downloading " + body->name + "/", false);
    // The client is moved away here, so its settings have to be complete by this point.
    work = folder_work(std::move(*client), body->sub, root, body->name);
  } else {
    row = add_transfer(*st, "Downloading " + body->name, false);
    work = object_work(std::move(*client), body->key, root, body->name);
  }
  auto executor = co_await asio::this_coro::executor;
  // The job is given the shared state pointer and the executor rather than req, so it can go on
  // after this request has been answered.
  start_transfer_job(st, executor, row, std::move(work));
  json::Object o;
  o.set("id", row.id);
  co_return storage_ok(std::move(o));
}

}  // namespace

asio::awaitable<void> post_s3_download(WebRequest& req) {
  auto replying = respond_storage(req, download_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd

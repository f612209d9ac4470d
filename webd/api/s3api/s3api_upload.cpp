/*
 * Answers the upload route: it settles the local path, registers a transfer row and starts the
 * job, then replies with the row's id without waiting for the upload. The connection's client is
 * copied and adjusted for this request, then moved into a TransferWork made by file_work or
 * folder_work. That work outlives the request, so it owns everything it uses. Refusals and a
 * dismissed dialog return before add_transfer and leave no row behind.
 */
#include "webd/api/s3api/s3api_upload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "s3/storage_browse.hpp"
#include "s3/storage_config.hpp"
#include "s3/upload_dispatch.hpp"
#include "webd/api/s3api/s3api_frame.hpp"
#include "webd/api/s3api/s3api_transfers.hpp"
#include "webd/picker/native_picker.hpp"
#include "webd/picker/picker.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

struct StorageUploadReq {
  std::string sub;
  std::string local_path;
  // Absent means 8 in upload_reply, and 0 is raised to 1.
  std::optional<std::uint32_t> parallelism;
  std::vector<std::string> interfaces;
  bool folder = false;
  static constexpr records::RecordNames NAMES{"struct UploadReq", "struct UploadReq with 5 elements"};
  static constexpr records::Field<StorageUploadReq> FIELDS[] = {
      {"sub", false, &StorageUploadReq::sub},
      {"localPath", false, &StorageUploadReq::local_path},
      {"parallelism", false, &StorageUploadReq::parallelism},
      {"interfaces", false, &StorageUploadReq::interfaces},
      {"folder", false, &StorageUploadReq::folder},
  };
};

// The path's last component; empty for a path without one ("/", "..").
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "photos/2024/" has lost its trailing slash by now and gives "2024". The root path keeps its
  // single slash, and the part after it is empty.
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == ".." || last == "/") return {};
  return std::string(last);
}

// A link to a folder counts as a folder; a path that cannot be examined as a file.
bool is_directory_now(const std::string& path) {
  struct ::stat sb {};
  // stat follows links, unlike lstat, and a failed call gives false.
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

TransferWork file_work(s3::StorageClient client, std::string path, std::string key, std::string name) {
  // The coroutine reads the captures through the lambda object, so the TransferWork must live
  // until its awaitable has finished; run_job does this by holding it as a parameter.
  return [client = std::move(client), path = std::move(path), key = std::move(key),
          name = std::move(name)](s3::StorageProgress report) -> asio::awaitable<Result<std::string>> {
    auto sending = s3::storage_upload_file(client, path, key, std::move(report));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return "Uploaded " + name;
  };
}

// The counts are published once per stored file: 0 / 0 until the first one, then the bytes
// counted over every file against the folder's total.
TransferWork folder_work(s3::StorageClient client, std::string path, std::string sub, std::string name) {
  return [client = std::move(client), path = std::move(path), sub = std::move(sub),
          name = std::move(name)](s3::StorageProgress report) -> asio::awaitable<Result<std::string>> {
    // The first argument is not needed for progress; `report` is copied in because this callback
    // is moved into the upload call.
    s3::FolderFileDone published = [report](std::size_t, std::uint64_t done, std::uint64_t total) {
      report(done, total);
    };
    auto sending = s3::storage_upload_folder(client, path, sub, {}, std::move(published));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The result is a file count: 3 files from "photos" read "Uploaded 3 file(s) from photos/".
    co_return "Uploaded " + std::to_string(*sent) + " file(s) from " + name + "/";
  };
}

using Reply = asio::awaitable<httpd::StringResponse>;

Reply upload_reply(WebRequest& req) {
  auto reading = read_storage_body<StorageUploadReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  std::shared_ptr<StorageState> st = req.state.storage;
  // The copy is taken before any dialog: a reconnect meanwhile does not change this upload.
  auto client = st->current_client();
  if (!client) co_return storage_error_reply("not connected");
  // Set on the copy, so the addresses and parallelism of one request do not carry over to the
  // next.
  client->local_addrs = parse_interface_addresses(body->interfaces);
  client->parallelism = std::max<std::uint32_t>(body->parallelism.value_or(8), 1);
  // A folder that climbs is no name of this connection's.
  if (auto checked = s3::check_key_segments(body->sub); !checked) co_return storage_error_reply(checked.error().message);

  // A path of nothing but white space counts as absent and opens the dialog.
  std::string path(trim_white_space(body->local_path));
  if (path.empty()) {
    // The storage API's own flag: a dialog another route opened does not block this one.
    auto claim = DialogClaim::take(st->file_dialog_busy);
    if (!claim) co_return storage_error_reply(DIALOG_BUSY);
    auto choosing = choose_with_claim(std::move(*claim), body->folder);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return storage_error_reply("file picker: " + chosen.error().message);
    // An empty choice means the dialog was dismissed: the reply is ok with "cancelled" and no
    // transfer id.
    if (chosen->empty()) {
      json::Object o;
      o.set("cancelled", true);
      co_return storage_ok(std::move(o));
    }
    path = chosen->front().path;
  } else {
    // A path named by the request must be known to the picker before it is used; one that the
    // dialog has just returned does not take this branch.
    const std::vector<std::string> asked{path};
    auto checking = picked_path_known(req.state, asked);
    auto known = co_await std::move(checking);
    if (!known) co_return storage_error_reply(std::string(REFUSE_UPLOAD) + known.error().message);
  }

  // The request's flag is enough by itself; without it, what is on disk now decides.
  const bool as_folder = body->folder || is_directory_now(path);
  std::string name = last_component(path);
  AddedTransfer row;
  TransferWork work;
  if (as_folder) {
    if (name.empty()) name = "folder";
    row = add_transfer(*st, "Uploading " + name + "/", true);
    work = folder_work(std::move(*client), path, body->sub, name);
  } else {
    if (name.empty()) name = "upload.bin";
    // Built before the client is moved into the work below, because it reads the client's prefix.
    std::string key = s3::object_key(client->prefix, body->sub, name);
    row = add_transfer(*st, "Uploading " + name, true);
    work = file_work(std::move(*client), path, std::move(key), name);
  }
  // The job gets the handler's own executor, on which start_transfer_job makes a new strand.
  auto executor = co_await asio::this_coro::executor;
  start_transfer_job(st, executor, row, std::move(work));
  json::Object o;
  // The same id names the row in the progress reply and is what the cancel route expects.
  o.set("id", row.id);
  co_return storage_ok(std::move(o));
}

}  // namespace

asio::awaitable<void> post_s3_upload(WebRequest& req) {
  auto replying = respond_storage(req, upload_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd

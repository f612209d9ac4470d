/*
 * Handles the two upload requests from destination to background transfer. The first request reads
 * the cloud folder, lets the user choose local items, lists the cloud parent of each item, and
 * then either starts the uploads or parks the choice under a token. The second request redeems
 * that token and starts the parked choice. Both end in the same spawning function, which registers
 * a transfer in the shared table before it starts the coroutine for it, so the reply can carry ids
 * while the uploads still run. Each coroutine reports its end to that table by transfer id.
 */
#include "webd/cloud/cloud_upload.hpp"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cloud/dispatch.hpp"
#include "cloud/files.hpp"
#include "cloud/folder.hpp"
#include "core/runtime.hpp"
#include "webd/cloud/cloud_frame.hpp"
#include "webd/cloud/cloud_transfers.hpp"
#include "webd/picker/native_picker.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// `path` is the destination folder in the cloud, not a local path; `folder` makes the chooser pick
// one folder instead of files.
struct UploadReq {
  std::string path;
  bool folder = false;
  static constexpr records::RecordNames NAMES{"struct UploadReq", ""};
  static constexpr records::Field<UploadReq> FIELDS[] = {{"path", false, &UploadReq::path},
                                                         {"folder", false, &UploadReq::folder}};
};

// The token is the one upload_reply sent as "confirmToken"; paths, destination and folder flag
// come from the parked entry.
struct ConfirmReq2 {
  std::string token;
  static constexpr records::RecordNames NAMES{"struct ConfirmReq2", "struct ConfirmReq2 with 1 element"};
  static constexpr records::Field<ConfirmReq2> FIELDS[] = {{"token", true, &ConfirmReq2::token}};
};

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The path's last component; empty for a path without one ("/", "..").
std::string display_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/home/photos/" has lost its trailing slash by now and gives "photos". The loop above leaves
  // "/" alone, so its last component is the empty text after the slash.
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") return {};
  return std::string(last);
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined gives false and is then handled as a file.
bool is_directory_now(const std::string& path) {
  struct ::stat sb{};
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// The callback holds its own share of the progress object, so the object lives as long as the
// upload may still report to it.
std::shared_ptr<const cloud::UploadProgress> report_upload_progress(std::shared_ptr<CloudProgress> progress) {
  return std::make_shared<const cloud::UploadProgress>(
      [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) { progress->set(done, total); });
}

// Everything one background upload needs, held by value or shared ownership, because the coroutine
// goes on after the request that started it has been answered.
struct UploadTask {
  std::shared_ptr<CloudTransfers> table;
  cloud::CloudClient client;
  std::string path;
  bool folder = false;
  std::string name;  // "upload.bin" for a path without a last component
  // The full cloud key for a single file. A folder upload does not use it and builds one key per
  // file from `dest`.
  std::string key;
  std::string dest;
  RegisteredTransfer entry;
};

asio::awaitable<void> upload_file(UploadTask t) {
  auto sending = cloud::dispatch_upload(report_upload_progress(t.entry.progress), t.path, t.key, t.client);
  auto sent = co_await std::move(sending);
  if (!sent) {
    finish_cloud_transfer(*t.table, t.entry.id, {false, sent.error().display()});
    co_return;
  }
  finish_cloud_transfer(*t.table, t.entry.id, {true, "Uploaded " + t.name});
}

// The folder's files one after another under a cloud folder of its name, progress over the whole;
// the first failure ends it, and what was stored before stays.
asio::awaitable<void> upload_folder(UploadTask t) {
  std::string folder_name = display_name(t.path);
  if (folder_name.empty()) folder_name = "folder";
  // The lambda takes its own copy of the path, so the walk does not depend on this coroutine's
  // frame.
  auto walking = spawn_blocking([path = t.path] { return cloud::collect_upload_files(path); });
  auto files = co_await std::move(walking);
  if (!files) {
    finish_cloud_transfer(*t.table, t.entry.id, {false, files.error().message});
    co_return;
  }
  // The sum is taken before the first byte is sent, so the page sees one fixed total for the whole
  // folder.
  std::uint64_t total = 0;
  for (const auto& f : *files) total += f.size;
  const auto progress = t.entry.progress;
  std::uint64_t base = 0;
  for (const auto& f : *files) {
    // Looked at before each file, so no further file is begun once a stop has been requested.
    if (progress->stopped()) co_return;
    // `base` is captured by value, so each file's callback keeps its own starting point. With
    // files of 5000 and 400000 bytes, the second reports 5000 + done out of 405000; the per-file
    // total is ignored.
    auto adapter = std::make_shared<const cloud::UploadProgress>(
        [progress, base, total](std::uint64_t done, std::uint64_t) { progress->set(base + done, total); });
    // With dest "docs", folder "photos" and relative path "trip/y.jpg" the key is
    // "docs/photos/trip/y.jpg".
    auto sending = cloud::dispatch_upload(std::move(adapter), f.full_path.string(),
                                          cloud_key_in(t.dest, folder_name + "/" + f.relative), t.client);
    auto sent = co_await std::move(sending);
    if (!sent) {
      finish_cloud_transfer(*t.table, t.entry.id, {false, sent.error().display()});
      co_return;
    }
    base += f.size;
  }
  // Ends exactly at the total whatever the last callback reported. An empty folder skips the loop,
  // sets 0 of 0 and succeeds with "Uploaded 0 file(s)".
  progress->set(total, total);
  finish_cloud_transfer(*t.table, t.entry.id,
                        {true, "Uploaded " + std::to_string(files->size()) + " file(s) from " + t.name + "/"});
}

httpd::StringResponse ids_reply(const std::vector<std::string>& ids) {
  json::Array list;
  for (const auto& id : ids) list.emplace_back(id);
  json::Object o;
  o.set("ids", std::move(list));
  return cloud_ok(std::move(o));
}

using Reply = asio::awaitable<httpd::StringResponse>;

// Registers nothing until the choice is made and every listing has succeeded, so each early return
// leaves no transfer behind.
Reply upload_reply(WebRequest& req, asio::any_io_executor executor) {
  auto reading = read_cloud_body<UploadReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const auto client = route_cloud_client(req.state);
  // Claimed only once the body has been read, so a malformed request never blocks the dialog. The
  // claim then moves into the chooser call; a request that cannot get it is answered at once
  // instead of waiting.
  auto claim = DialogClaim::take(req.state.dialog_open);
  if (!claim) co_return json_error(DIALOG_BUSY);
  auto choosing = choose_with_claim(std::move(*claim), body->folder);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return json_error("file picker: " + chosen.error().message);
  // Closing the chooser without a choice is a normal outcome: the reply is ok with "cancelled",
  // not an error.
  if (chosen->empty()) {
    json::Object o;
    o.set("cancelled", true);
    co_return cloud_ok(std::move(o));
  }
  std::vector<std::string> paths;
  for (const auto& item : *chosen) paths.push_back(item.path);

  // One listing per chosen item, as a name may be taken by a file or a folder alike.
  json::Array conflicts;
  for (const auto& path : paths) {
    const std::string name = display_name(path);
    // The key is stripped again because a destination of "/" gives "/a.txt". That becomes "a.txt",
    // with an empty parent and leaf "a.txt"; "docs/2024" gives parent "docs/2024".
    const std::string target(strip_slashes(cloud_key_in(body->path, name)));
    const auto slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : target.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    auto listing = cloud::cloud_list(client, parent);
    auto entries = co_await std::move(listing);
    if (!entries) co_return cloud_error_json(entries.error());
    for (const auto& e : *entries) {
      if (e.name != leaf) continue;
      json::Object c;
      c.set("modified", e.modified ? json::Value(*e.modified) : json::Value(nullptr));
      c.set("name", name);
      c.set("size", e.size);
      conflicts.push_back(std::move(c));
      break;
    }
  }
  auto& table = *req.state.cloud_transfers;
  // One clash parks the whole choice, including the items that clash with nothing, so nothing is
  // uploaded before the page answers.
  if (!conflicts.empty()) {
    std::string token = next_confirm_token(table);
    park_upload(table, token, PendingUpload{std::move(paths), body->path, body->folder});
    json::Object o;
    // The token is moved into the reply only after parking, which still needs its text.
    o.set("confirmToken", std::move(token));
    o.set("conflicts", std::move(conflicts));
    o.set("needsConfirm", true);
    co_return cloud_ok(std::move(o));
  }
  co_return ids_reply(spawn_cloud_uploads(req.state, executor, client, paths, body->path, body->folder));
}

// Starts the parked choice without listing the folder again; the page's consent is the token
// itself. An unknown token starts nothing.
Reply confirm_reply(WebRequest& req, asio::any_io_executor executor) {
  auto reading = read_cloud_body<ConfirmReq2>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto parked = take_parked_upload(*req.state.cloud_transfers, body->token);
  if (!parked) co_return json_error("nothing to confirm (expired)");
  const auto client = route_cloud_client(req.state);
  co_return ids_reply(spawn_cloud_uploads(req.state, executor, client, parked->paths, parked->dest, parked->folder));
}

// `computing` does not run until it is awaited here, so the reply is worked out inside this
// coroutine and sent from one place for both routes.
asio::awaitable<void> respond_with(WebRequest& req, Reply computing) {
  auto res = co_await std::move(computing);
  auto sent = req.respond(std::move(res));
  co_await std::move(sent);
}

}  // namespace

// Trims slashes only at the ends of `dest` and leaves `name` as it is, so a name such as
// "photos/trip/y.jpg" keeps its inner folders.
std::string cloud_key_in(std::string_view dest, std::string_view name) {
  if (dest.empty()) return std::string(name);
  std::string key(strip_slashes(dest));
  key += '/';
  key += name;
  return key;
}

std::vector<std::string> spawn_cloud_uploads(const AppState& state, const asio::any_io_executor& executor,
                                             const cloud::CloudClient& client, const std::vector<std::string>& paths,
                                             const std::string& dest, bool folder) {
  std::vector<std::string> ids;
  for (const auto& path : paths) {
    std::string name = display_name(path);
    if (name.empty()) name = "upload.bin";
    // Decided per path, so a directory among several chosen files is still sent as a folder. After
    // a confirmation the check runs then, not when the item was chosen.
    const bool as_folder = folder || is_directory_now(path);
    auto entry = register_cloud_transfer(*state.cloud_transfers, "Uploading " + name + (as_folder ? "/" : ""), true);
    UploadTask task{state.cloud_transfers, client, path, as_folder, name, cloud_key_in(dest, name), dest, entry};
    // Calling the coroutine only creates it. It runs once start_cloud_task has it, by which time
    // the transfer is registered and `entry.id` is valid.
    auto work = as_folder ? upload_folder(std::move(task)) : upload_file(std::move(task));
    start_cloud_task(*state.cloud_transfers, executor, entry, std::move(work));
    ids.push_back(entry.id);
  }
  return ids;
}

asio::awaitable<void> api_cloud_upload(WebRequest& req) {
  auto executor = co_await asio::this_coro::executor;
  // The inner coroutines hold `req` by reference, which is sound because this one waits for them
  // to finish.
  auto replying = respond_with(req, upload_reply(req, executor));
  co_await std::move(replying);
}

asio::awaitable<void> api_cloud_upload_confirm(WebRequest& req) {
  auto executor = co_await asio::this_coro::executor;
  auto replying = respond_with(req, confirm_reply(req, executor));
  co_await std::move(replying);
}

}  // namespace quarn::webd

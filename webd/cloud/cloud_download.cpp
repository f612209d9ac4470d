/*
 * Starts downloads from the cloud to a local folder and lets them run on after the request is
 * answered. The route checks that the destination is granted, settles the local name, registers a
 * transfer and answers with its id. A file or archive name already taken is answered with a
 * question instead, unless the mode says to replace it or keep both. One of three coroutines then
 * does the work for a file, a folder tree or a zip archive. Each owns its data in a DownloadJob
 * and reports through the transfer's shared progress and the transfers table.
 */
#include "webd/cloud/cloud_download.hpp"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "cloud/download.hpp"
#include "cloud/files.hpp"
#include "cloud/zip_download.hpp"
#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"
#include "s3/storage_config.hpp"
#include "webd/cloud/cloud_frame.hpp"
#include "webd/cloud/cloud_transfers.hpp"
#include "webd/picker/picker.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// With just a path and a name, this asks for a single file in the daemon's download folder, with a
// question if the name is taken.
struct DownloadReq {
  std::string path;
  std::string name;
  bool dir = false;
  std::string dest_dir;
  std::string mode;
  bool zip = false;
  static constexpr records::RecordNames NAMES{"struct DownloadReq", "struct DownloadReq with 6 elements"};
  static constexpr records::Field<DownloadReq> FIELDS[] = {
      {"path", true, &DownloadReq::path},        {"name", true, &DownloadReq::name},
      {"dir", false, &DownloadReq::dir},         {"destDir", false, &DownloadReq::dest_dir},
      {"mode", false, &DownloadReq::mode},       {"zip", false, &DownloadReq::zip}};
};

// The size of whatever is at `p` (links followed); none when nothing can be read there.
std::optional<std::uint64_t> existing_size(const fs::path& p) {
  struct ::stat sb{};
  if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(sb.st_size);
}

// True for a folder or a special file too, not only for a regular file.
bool taken(const fs::path& p) { return existing_size(p).has_value(); }

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The callback holds a share of the progress record, so reports stay valid after the route has
// returned.
cloud::ProgressFn report_download_progress(std::shared_ptr<CloudProgress> progress) {
  return std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) { progress->set(done, total); });
}

// What a download needs once the request is gone. The coroutines take it by value, so it lives in
// their frames across each suspension, and the shared `table` is still there when the result is
// recorded.
struct DownloadJob {
  std::shared_ptr<CloudTransfers> table;
  cloud::CloudClient client;
  std::string path;
  std::string name;
  fs::path target;
  RegisteredTransfer entry;
};

void finish_failed(const DownloadJob& job, const cloud::CloudError& e) {
  finish_cloud_transfer(*job.table, job.entry.id, {false, e.display()});
}

asio::awaitable<void> download_file(DownloadJob job) {
  auto fetching = cloud::download_to_path(report_download_progress(job.entry.progress), job.path, job.target, job.client);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return finish_failed(job, fetched.error());
  finish_cloud_transfer(*job.table, job.entry.id, {true, fmt::format("Saved {} \u2192 {}", job.name, job.target.string())});
}

// The whole remote tree is listed first, depth first; then its files come one after another.
asio::awaitable<void> download_folder(DownloadJob job) {
  struct RemoteFile {
    std::string path;
    std::uint64_t size = 0;
  };
  // With the outer slashes gone, joining puts one slash between parts. An empty root gives paths
  // that begin with a slash, which is stripped again below.
  const std::string root(strip_slashes(job.path));
  std::vector<std::string> stack{root};
  std::vector<RemoteFile> files;
  while (!stack.empty()) {
    // Moved out and not referenced, because the pushes below may reallocate the stack.
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listing = cloud::cloud_list(job.client, folder);
    auto entries = co_await std::move(listing);
    if (!entries) co_return finish_failed(job, entries.error());
    for (const auto& e : *entries) {
      // Listed names become local path components below, so one such as ".." is skipped, and for a
      // folder everything under it.
      if (!plain_local_name(e.name)) continue;
      std::string remote = folder + "/" + e.name;
      if (e.is_dir) stack.push_back(std::move(remote));
      else files.push_back({std::move(remote), e.size});
    }
  }
  // Summed before the first download, so the progress covers the whole folder from the start.
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  const auto progress = job.entry.progress;
  std::uint64_t finished = 0;
  for (const auto& f : files) {
    // Looked at before each file. A stopped transfer leaves without recording a result here, and
    // the files saved so far remain.
    if (progress->stopped()) co_return;
    std::string_view rel = f.path;
    // Rebuilds the tree under the target: with the root "docs", the file "docs/a/b.txt" leaves
    // "a/b.txt" and is saved as a/b.txt inside the target. Empty pieces are passed over, so a
    // doubled slash adds no level.
    if (rel.starts_with(root)) rel.remove_prefix(root.size());
    rel = strip_slashes(rel);
    fs::path local = job.target;
    for (std::size_t start = 0; start <= rel.size();) {
      const auto slash = rel.find('/', start);
      const auto piece = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!piece.empty()) local /= std::string(piece);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // Shifts each file's count by the files before it: with files of 100 and 300 bytes, 50 bytes
    // into the second are reported as 150 of 400. `finished` is captured by value and so stays
    // fixed for this file.
    auto adapter = std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
        [progress, finished, total](std::uint64_t done, std::uint64_t) { progress->set(finished + done, total); });
    auto fetching = cloud::download_to_path(std::move(adapter), f.path, local, job.client);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return finish_failed(job, fetched.error());
    finished += f.size;
  }
  // Ends on the listed total even if the sizes received differ, and gives a folder without files
  // its only report.
  progress->set(total, total);
  finish_cloud_transfer(*job.table, job.entry.id,
                        {true, fmt::format("Saved {} file(s) from {}/ \u2192 {}", files.size(), job.name, job.target.string())});
}

asio::awaitable<void> download_archive(DownloadJob job) {
  auto zipping = cloud::download_zip(job.client, job.path, job.target, report_download_progress(job.entry.progress));
  auto zipped = co_await std::move(zipping);
  if (!zipped) co_return finish_failed(job, zipped.error());
  // The archive's own size serves as both figures, so the progress ends full.
  job.entry.progress->set(*zipped, *zipped);
  finish_cloud_transfer(*job.table, job.entry.id,
                        {true, fmt::format("Saved {}.zip ({}) \u2192 {}", job.name, format_size(*zipped),
                                           job.target.string())});
}

using Reply = asio::awaitable<httpd::StringResponse>;

Reply download_reply(WebRequest& req, asio::any_io_executor executor) {
  auto reading = read_cloud_body<DownloadReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto client = route_cloud_client(req.state);

  const std::string_view given = trim_white_space(body->dest_dir);
  const fs::path dest = given.empty() ? req.state.download_dir : fs::path(std::string(given));
  const std::string dest_text = dest.string();  // outlives the check, which reads it after suspending
  auto checking = path_is_granted(req.state, dest_text);
  auto granted = co_await std::move(checking);
  if (!granted) co_return json_error(std::string(REFUSE_SAVE) + granted.error().message);

  const bool archive = body->dir && body->zip;
  // The cleaned name is used on disk, while the label and the final message keep the name as it
  // was sent.
  const std::string local = s3::safe_file_name(body->name) + (archive ? ".zip" : "");
  fs::path target = dest / local;
  // A plain folder is not asked about when its name is taken, whatever the mode: the tree is
  // written into the folder that is there.
  if (body->dir && !archive) {
    // The tree goes into the target folder itself, so a link there must not lead out of the grant.
    const std::string target_text = target.string();
    auto inside = path_is_granted(req.state, target_text);
    auto kept_in = co_await std::move(inside);
    if (!kept_in) co_return json_error(std::string(REFUSE_SAVE) + kept_in.error().message);
  } else if (taken(target)) {
    if (body->mode == "keepboth") {
      target = free_download_path(target);
    } else if (body->mode != "replace") {
      json::Object o;
      o.set("name", local);
      o.set("needsConfirm", true);
      // The 0 covers a file that disappears between the two looks at it.
      o.set("size", existing_size(target).value_or(0));
      co_return cloud_ok(std::move(o));
    }
  }

  const std::string label = archive     ? "Downloading " + body->name + ".zip"
                            : body->dir ? "Downloading " + body->name + "/"
                                        : "Downloading " + body->name;
  auto& table = *req.state.cloud_transfers;
  auto entry = register_cloud_transfer(table, label, false);
  // The entry is copied into the job, because its id is still needed for the answer after the job
  // has been moved away.
  DownloadJob job{req.state.cloud_transfers, std::move(client), body->path, body->name, target, entry};
  // Only the chosen branch is evaluated, so the job is moved exactly once.
  auto work = archive ? download_archive(std::move(job)) : body->dir ? download_folder(std::move(job)) : download_file(std::move(job));
  start_cloud_task(table, executor, entry, std::move(work));
  json::Object o;
  o.set("id", entry.id);
  co_return cloud_ok(std::move(o));
}

}  // namespace

// Accepts a name only if it is a single path component on Windows as well as on POSIX, so a
// backslash or a drive prefix such as "C:" is refused too.
bool plain_local_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

// Puts the number before the last extension: "a.tar.gz" becomes "a.tar (1).gz". A dot in first
// place starts no extension, so ".env" becomes ".env (1)", and a target without a file name is
// called "download".
fs::path free_download_path(const fs::path& target) {
  const std::string file = target.filename().string();
  std::string stem = file;
  std::string ext;
  if (file.empty()) {
    stem = "download";
  } else if (const auto dot = file.rfind('.'); dot != std::string::npos && dot != 0 && file != "..") {
    stem = file.substr(0, dot);
    ext = file.substr(dot);
  }
  const fs::path folder = target.parent_path();
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!taken(candidate)) return candidate;
  }
  // After 999 taken names, the current Unix time in seconds takes the number's place.
  return folder / fmt::format("{} ({}){}", stem, unix_now_seconds(), ext);
}

asio::awaitable<void> api_cloud_download(WebRequest& req) {
  // The background task is started on the request's own executor, so it is fetched here and handed
  // down.
  auto executor = co_await asio::this_coro::executor;
  auto computing = download_reply(req, executor);
  auto res = co_await std::move(computing);
  auto sent = req.respond(std::move(res));
  co_await std::move(sent);
}

}  // namespace quarn::webd

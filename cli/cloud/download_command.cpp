// `quarn cloud down`: one cloud file, a cloud folder file by file after walking it whole, or a
// folder as one archive the hub builds; each file replaces its local name only once it is whole.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

#include "cli/cloud/transfer_progress.hpp"
#include "cli/cloud/transfer_verbs.hpp"
#include "cli/cloud/zip_download.hpp"
#include "cli/shell/interrupt.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/rate_texts.hpp"
#include "cloud/download.hpp"
#include "cloud/files.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "s3/storage_config.hpp"

namespace quarn::cli::cloudcmd {

namespace {

namespace fs = std::filesystem;

// `cloud_path` is the full path including the walked root. `size` is what the listing said and
// feeds the progress figures only.
struct RemoteFile {
  std::string cloud_path;
  std::uint64_t size = 0;
};

// The temporary being written. An interrupt ends the process without unwinding, so the watch
// removes it by name; the older file beside it stays as it was.
class InterruptedPartial {
 public:
  // To be called before each download starts. One path is held at a time, so files are expected to
  // be fetched one after another.
  void writing(const fs::path& dest) {
    std::lock_guard lock(mutex_);
    path_ = quarn::cloud::zip_partial_path(dest);
  }
  void remove() {
    std::lock_guard lock(mutex_);
    // The path stays set after a file is finished, so the name may no longer exist; the result of
    // unlink is ignored for that reason.
    if (path_) ::unlink(path_->c_str());
  }

 private:
  std::mutex mutex_;
  std::optional<fs::path> path_;
};

// Strips both ends and leaves the inside alone: "/a/b//" becomes "a/b", and a path of slashes only
// becomes empty.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Every file below `root`, depth first with the last-listed subfolder first. A name that cannot
// be a local component is left out with a note, so it never writes outside the local root.
asio::awaitable<quarn::cloud::CloudResult<std::vector<RemoteFile>>> walk_cloud_folder(const CloudClient& client,
                                                                        const std::string& root) {
  std::vector<RemoteFile> files;
  // A stack in place of recursion, so the depth of the folder tree costs no nested coroutines.
  // `root` is held by reference and must outlive the walk.
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    auto listing = quarn::cloud::cloud_list(client, folder);
    auto entries = co_await std::move(listing);
    // One failed listing fails the whole walk and drops what was found, so no download starts from
    // a partial list.
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const auto& e : *entries) {
      // An empty root, from a path such as "/", gives "/name" here; local_path_of trims the
      // leading slash again.
      const std::string path = folder + "/" + e.name;
      if (!usable_listed_name(e.name)) {
        write_stderr(fmt::format("quarn: note: skipped '{}': not a usable local name\n", escape_unsafe_chars(path)));
        // A skipped folder is never listed, so everything below it is left out too. The command
        // can still succeed, and its file count leaves these out.
        continue;
      }
      if (e.is_dir) pending.push_back(path);
      else files.push_back({path, e.size});
    }
  }
  co_return files;
}

// The local file of `cloud_path` below `local_root`: each component after the walk's root made
// safe on its own.
fs::path local_path_of(const fs::path& local_root, const std::string& root, const std::string& cloud_path) {
  // With root "docs" and "docs/a/b.txt", the rest is "/a/b.txt", trimmed to "a/b.txt", and the
  // result is local_root/a/b.txt.
  std::string_view rel = cloud_path;
  if (rel.starts_with(root)) rel.remove_prefix(root.size());
  const std::string bare = trim_slashes(rel);
  fs::path out = local_root;
  std::size_t at = 0;
  // An empty rest still enters once, finds no slash, adds nothing and breaks, giving local_root
  // itself.
  while (at <= bare.size()) {
    const auto cut = bare.find('/', at);
    const std::string part = bare.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
    // Cleaned part by part: cleaning the joined path could not tell a separator from a slash
    // inside a name. Empty parts, from a doubled slash, are dropped.
    if (!part.empty()) out /= quarn::s3::safe_file_name(part);
    if (cut == std::string::npos) break;
    at = cut + 1;
  }
  return out;
}

// A missing `files` marks an archive: the event then carries "zip": true in place of a file count.
json::Value saved_event(const cli::cloud::Down& verb, const fs::path& local, std::optional<std::uint64_t> files,
                        std::uint64_t bytes) {
  json::Object o;
  o.set("bytes", bytes);
  o.set("event", "saved");
  if (files) o.set("files", *files);
  // File names on disk can hold any bytes, while JSON text has to be valid UTF-8.
  o.set("local", to_valid_utf8(local.native()));
  o.set("path", verb.path);
  if (!files) o.set("zip", true);
  return o;
}

}  // namespace

// "docs/a/" gives "a"; "/" or an empty path gives "download.bin". The leaf is not cleaned here, so
// callers pass it through safe_file_name before using it as a local name.
std::string download_leaf_name(std::string_view cloud_path) {
  while (!cloud_path.empty() && cloud_path.back() == '/') cloud_path.remove_suffix(1);
  const auto cut = cloud_path.rfind('/');
  const std::string_view leaf = cut == std::string_view::npos ? cloud_path : cloud_path.substr(cut + 1);
  return leaf.empty() ? std::string("download.bin") : std::string(leaf);
}

bool usable_listed_name(std::string_view name) {
  // Only the exact names "." and ".." are refused, so "..." or "a..b" pass. A backslash is refused
  // although POSIX allows it in a name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

asio::awaitable<CommandResult> run_down(const CloudClient& client, const cli::cloud::Down& verb, bool json) {
  const fs::path dest_dir = verb.to ? *verb.to : fs::path(default_download_dir());
  const std::string local_name = quarn::s3::safe_file_name(download_leaf_name(verb.path));
  // For a folder download this is the local root directory, not a file; local_path_of builds the
  // files' paths below it.
  const fs::path target = dest_dir / (verb.zip ? local_name + ".zip" : local_name);
  // Shared with the farewell, which keeps its own reference and so can still reach the path
  // whenever it runs.
  auto partial = std::make_shared<InterruptedPartial>();
  // The executor first: g++ 12 destroys the temporaries of a full expression holding co_await twice.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto progress = std::make_shared<TransferProgress>(executor, Output(json), "Downloading", Role::Receiver);
  const StopsProgress stops{progress};
  InterruptFarewell farewell = [partial](bool) {
    partial->remove();
    return std::string("quarn: interrupted\n");
  };
  const InterruptWatch interrupts(executor, Output(json), std::move(farewell));

  std::optional<std::uint64_t> files;
  std::uint64_t bytes = 0;
  if (verb.zip) {
    // Set before the transfer begins, here and in the other two modes, so an interrupt at any
    // point knows which temporary to remove.
    partial->writing(target);
    auto zipping = download_zip(client, verb.path, target, progress->offset(0, std::nullopt));
    auto zipped = co_await std::move(zipping);
    // Already a command error, so it is passed on as it is; the other modes get a CloudError and
    // convert it with failed().
    if (!zipped) co_return std::unexpected(std::move(zipped.error()));
    bytes = *zipped;
  } else if (verb.dir) {
    const std::string root = trim_slashes(verb.path);
    auto walking = walk_cloud_folder(client, root);
    auto listed = co_await std::move(walking);
    if (!listed) co_return failed(listed.error());
    std::uint64_t total = 0;
    // Summed before the first transfer so progress can run against the whole folder. Files of 10,
    // 20 and 5 bytes start at offsets 0, 10 and 30 of 35.
    for (const auto& f : *listed) total += f.size;
    std::uint64_t done_before = 0;
    for (const auto& f : *listed) {
      const fs::path dest = local_path_of(target, root, f.cloud_path);
      partial->writing(dest);
      auto fetching = quarn::cloud::download_to_path(progress->offset(done_before, total), f.cloud_path, dest, client);
      auto fetched = co_await std::move(fetching);
      // The first failure ends the command. Files finished before it are not removed here.
      if (!fetched) co_return failed(fetched.error());
      // Advances by the listed size, not by the bytes received, so the offsets keep adding up to
      // `total`.
      done_before += f.size;
    }
    // Brings the count to the listed total even when no file ran. An empty folder therefore
    // succeeds with 0 files, and nothing in this function creates its local directory.
    progress->update(total, total);
    files = listed->size();
    bytes = progress->done();
  } else {
    partial->writing(target);
    auto fetching = quarn::cloud::download_to_path(progress->offset(0, std::nullopt), verb.path, target, client);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return failed(fetched.error());
    files = 1;
    bytes = progress->done();
  }

  // Ended before the result is written, so no progress output can mix with the final line.
  progress->stop();
  Output(json).event(saved_event(verb, target, files, bytes));
  if (!json) {
    const std::string shown = to_valid_utf8(target.native());
    const std::string rate = rate_suffix(verb.zip ? bytes : progress->done(), progress->started());
    std::string line;
    if (verb.zip) line = fmt::format("Saved {} ({}){}", shown, format_size(bytes), rate);
    else if (verb.dir) line = fmt::format("Saved {} file(s) \u2192 {}{}", *files, shown, rate);
    else line = fmt::format("Saved {}{}", shown, rate);
    // Escaped as a whole because the local path is part of the line; the newline is added
    // afterwards to stay outside the escaping.
    write_stdout(escape_unsafe_chars(line) + "\n");
  }
  co_return CommandResult{};
}

}  // namespace quarn::cli::cloudcmd

// `quarn cloud up`: one local file, or every regular file below a local folder, into the cloud
// under the target path, one file after another through the upload dispatch.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/transfer_progress.hpp"
#include "cli/cloud/transfer_verbs.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/rate_texts.hpp"
#include "cloud/dispatch.hpp"
#include "cloud/files.hpp"
#include "cloud/folder.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace quarn::cli::cloudcmd {

namespace {

// Slashes inside the path stay: "/a//b/" gives "a//b", and a string of slashes alone gives an
// empty one.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// "'{target}' already exists (...)" when the parent folder lists the target's name.
asio::awaitable<CommandResult> refuse_existing(const CloudClient& client, const std::string& target) {
  // Trimmed again because a `dest` of "/" makes a target such as "/a.txt". "docs/a.txt" splits
  // into parent "docs" and name "a.txt"; without a slash the parent is empty and the whole text is
  // the name.
  const std::string bare = trim_slashes(target);
  const auto cut = bare.rfind('/');
  const std::string parent = cut == std::string::npos ? std::string() : bare.substr(0, cut);
  const std::string name = cut == std::string::npos ? bare : bare.substr(cut + 1);
  auto listing = quarn::cloud::cloud_list(client, parent);
  auto entries = co_await std::move(listing);
  // When the listing fails the check fails too, so run_up sends nothing unless it could look.
  if (!entries) co_return failed(entries.error());
  for (const auto& e : *entries) {
    // Only the name is compared, exactly and whatever the entry is, so a stored folder blocks a
    // file of the same name.
    if (e.name != name) continue;
    const std::string modified = e.modified ? fmt::format(", modified {}", *e.modified) : std::string();
    co_return std::unexpected(Error(
        ErrorKind::Conflict, WireErrorKind::Unknown,
        escape_unsafe_chars(fmt::format("'{}' already exists ({}{}). Re-run with --force to overwrite.", target,
                                        format_size(e.size), modified))));
  }
  co_return CommandResult{};
}

// The hub refused this one file (its name, for one) or it went away or stopped being a regular file
// since the listing: the folder's other files still go. Any other failure (sign-in, quota, the hub
// or the network) would refuse them as well.
bool refuses_only_this_file(const CloudError& e) {
  return e.variant == CloudError::Variant::Message && !e.busy &&
         (e.kind == ErrorKind::Invalid || e.kind == ErrorKind::NotFound);
}

json::Value uploaded_event(const cli::cloud::Up& verb, const std::string& target, bool folder, std::uint64_t files,
                           std::uint64_t bytes) {
  json::Object o;
  o.set("bytes", bytes);
  if (folder) o.set("dest", verb.dest);
  o.set("event", "uploaded");
  o.set("files", files);
  // A native path may hold bytes that aren't UTF-8, which JSON text can't carry.
  o.set("local", to_valid_utf8(verb.local.native()));
  if (!folder) o.set("path", target);
  return o;
}

}  // namespace

// Reads components from the end until one names something: "docs/./" drops the empty part, then
// ".", and gives "docs". "a/.." stops at ".." and gives none.
std::optional<std::string> upload_leaf_name(const std::filesystem::path& local) {
  // Empty and "." components say nothing about the name; ".." has none.
  std::string_view rest = local.native();
  std::string_view last;
  while (!rest.empty()) {
    const auto cut = rest.rfind('/');
    const std::string_view part = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    // The slash goes with the part, so `rest` shrinks on each pass and the loop ends, for "/" too.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (part.empty() || part == ".") continue;
    last = part;
    break;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return to_valid_utf8(last);
}

std::string upload_target_path(std::string_view dest, std::string_view leaf) {
  if (dest.empty()) return std::string(leaf);
  return trim_slashes(dest) + "/" + std::string(leaf);
}

// Checks for an existing target, sends, then reports. `client` and `verb` are references used
// after suspensions, so the caller keeps both alive until the coroutine ends.
asio::awaitable<CommandResult> run_up(const CloudClient& client, const cli::cloud::Up& verb, bool json) {
  std::error_code ec;
  // With `ec` this overload doesn't throw: a path that can't be examined counts as no folder and
  // takes the single-file branch.
  const bool folder = std::filesystem::is_directory(verb.local, ec);
  const std::string leaf = upload_leaf_name(verb.local).value_or(folder ? "folder" : "upload.bin");
  const std::string target = upload_target_path(verb.dest, leaf);

  // For a folder this looks for the folder's own name in its parent, not for each file below it.
  if (!verb.force) {
    auto checking = refuse_existing(client, target);
    auto checked = co_await std::move(checking);
    if (!checked) co_return checked;
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Created after the check, so a refusal draws no progress and the check's time stays out of the
  // rate.
  auto progress = std::make_shared<TransferProgress>(executor, Output(json), "Uploading", Role::Sender);
  const StopsProgress stops{progress};
  const std::string local = verb.local.native();
  std::uint64_t files = 1;
  std::optional<std::string> not_sent;  // the count of a folder's files the hub refused
  std::uint64_t refused_bytes = 0;
  if (!folder) {
    auto sending = quarn::cloud::dispatch_upload(progress->offset(0, std::nullopt), local, target, client);
    auto sent = co_await std::move(sending);
    if (!sent) co_return failed(sent.error());
  } else {
    // Walking the tree blocks, so it runs off the executor; the lambda owns its copy of the path.
    auto walking = spawn_blocking([local]() { return quarn::cloud::collect_upload_files(local); });
    auto listed = co_await std::move(walking);
    if (!listed) co_return std::unexpected(Error(listed.error().kind, WireErrorKind::Unknown,
                                                 escape_unsafe_chars(listed.error().message)));
    // Summed before the first send, since each file reports against the whole folder. With sizes
    // 100, 300 and 200, the second file's count of 50 shows as 150 of 600.
    std::uint64_t total = 0;
    for (const auto& f : *listed) total += f.size;
    std::uint64_t done_before = 0;
    std::uint64_t refused = 0;
    for (const auto& f : *listed) {
      const std::string remote = target + "/" + f.relative;
      auto sending =
          quarn::cloud::dispatch_upload(progress->offset(done_before, total), f.full_path.native(), remote, client);
      auto sent = co_await std::move(sending);
      // Any other failure ends the loop at once; files already sent are not removed here.
      if (!sent && !refuses_only_this_file(sent.error())) co_return failed(sent.error());
      if (!sent) {
        ++refused;
        refused_bytes += f.size;
        progress->note(escape_unsafe_chars(fmt::format("quarn: note: not uploaded '{}': {}", remote, sent.error().display())));
      }
      // A refused file's size counts here as well, so the next offsets still match the total.
      done_before += f.size;
    }
    // Brings the count to the full total even when the last file was refused; the subtraction of
    // `refused_bytes` below relies on that.
    progress->update(total, total);
    files = listed->size() - refused;
    if (refused > 0) not_sent = fmt::format("{} of {} file(s) not uploaded", refused, listed->size());
  }

  progress->stop();
  // 600 bytes with 200 refused leaves 400. The min keeps the unsigned subtraction from wrapping.
  const std::uint64_t bytes = progress->done() - std::min(refused_bytes, progress->done());
  Output(json).event(uploaded_event(verb, target, folder, files, bytes));
  if (!json) {
    const std::string rate = rate_suffix(bytes, progress->started());
    if (folder) write_stdout(escape_unsafe_chars(fmt::format("Uploaded {} file(s) from {}/{}", files, leaf, rate)) + "\n");
    else write_stdout(escape_unsafe_chars(fmt::format("Uploaded {}{}", target, rate)) + "\n");
  }
  // A partly refused folder still gets its event and result line, then the command fails.
  if (not_sent) co_return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::Unknown, *not_sent));
  co_return CommandResult{};
}

void install_transfer_verbs() {
  namespace v = cli::cloud;
  // The handler returns the awaitable without awaiting it, so `cmd` must outlive the run. std::get
  // throws on another alternative, so each handler is registered under the type it unpacks.
  register_cloud_verb<v::Up>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    return run_up(c, std::get<v::Up>(cmd), json);
  });
  register_cloud_verb<v::Down>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    return run_down(c, std::get<v::Down>(cmd), json);
  });
}

}  // namespace quarn::cli::cloudcmd

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/printer.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/shell/reporters.hpp"
#include "cli/storage/integrations.hpp"
#include "cli/storage/object_verbs.hpp"
#include "cli/storage/transfer_parts.hpp"
#include "core/async/doorbell.hpp"
#include "core/display_text.hpp"
#include "s3/client.hpp"
#include "s3/folder_download.hpp"
#include "s3/gdrive.hpp"
#include "s3/storage_client.hpp"
#include "s3/storage_config.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace store = ::quarn::s3;

namespace {

CommandResult failed(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return std::unexpected(std::move(error));
}

// A path component that would stay here or climb out, left out of the local path with a note.
void note_left_out(std::string_view part, std::string_view key) {
  write_stderr(fmt::format("note: left out the path component '{}' of {}\n", escape_unsafe_chars(part),
                           escape_unsafe_chars(key)));
}

}  // namespace

asio::awaitable<CommandResult> run_down(s3::Down verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  if (auto set = apply_transfer_settings(client, verb.parallel, verb.interface); !set) co_return failed(set.error());

  if (verb.key.ends_with('/')) {
    const fs::path dest = verb.out.empty() ? fs::path(".") : fs::path(verb.out);
    std::string_view stripped = verb.key;
    while (stripped.ends_with('/')) stripped.remove_suffix(1);
    std::string listing = joined_key(client.prefix, stripped);
    if (!listing.empty()) listing += '/';
    std::shared_ptr<SharedProgress> progress;
    store::FolderDownloadHooks hooks;
    hooks.listed = [&](std::uint64_t total) {
      progress = std::make_shared<SharedProgress>(fmt::format("Downloading {}", verb.key), total);
    };
    hooks.item_progress = [&] { return progress->file_feed(); };
    hooks.dropped = note_left_out;
    auto saved = co_await store::storage_download_folder(client, listing, std::string(stripped), dest,
                                                         files_in_flight(client, verb.parallel), std::move(hooks));
    if (!saved) co_return failed(std::move(saved.error()));
    if (progress) progress->end_line();
    write_stdout(fmt::format("Saved {} object(s) from {} -> {}\n", *saved, escape_unsafe_chars(verb.key),
                             escape_unsafe_chars(dest.string())));
    co_return CommandResult{};
  }

  const std::string file_name = store::safe_file_name(verb.key);
  fs::path path;
  if (verb.out.empty())
    path = file_name;
  else if (verb.out.ends_with('/') || verb.out.ends_with('\\') || fs::is_directory(verb.out))
    path = fs::path(verb.out) / file_name;
  else
    path = verb.out;
  SharedProgress progress(fmt::format("Downloading {}", file_name), 0);
  auto done = co_await store::storage_download_file(client, verb.key, path, progress.whole_feed());
  if (!done) co_return failed(std::move(done.error()));
  progress.end_line();
  write_lane_summary(client);
  write_stdout(fmt::format("Saved {} -> {}\n", escape_unsafe_chars(verb.key), escape_unsafe_chars(path.string())));
  co_return CommandResult{};
}

// --- the pieces the transfers share -----------------------------------------------------------

SharedProgress::SharedProgress(std::string label, std::uint64_t total)
    : total_(total), reporter_(stderr_is_terminal() ? std::optional(storage_progress_new(std::move(label))) : std::nullopt) {}

void SharedProgress::report(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  if (!reporter_) return;
  storage_progress_update(*reporter_, done, total);
  drawn_ = true;
}

store::StorageProgress SharedProgress::whole_feed() {
  return [this](std::uint64_t done, std::uint64_t total) { report(done, total); };
}

store::StorageProgress SharedProgress::file_feed() {
  auto last = std::make_shared<std::uint64_t>(0);
  return [this, last](std::uint64_t done, std::uint64_t) {
    std::uint64_t sum = 0;
    {
      std::lock_guard lock(mutex_);
      if (done > *last) done_ += done - *last;
      *last = done;
      sum = done_;
    }
    report(sum, total_);
  };
}

void SharedProgress::end_line() {
  std::lock_guard lock(mutex_);
  if (drawn_) write_stderr("\n");
  drawn_ = false;
}

Result<void> apply_transfer_settings(store::StorageClient& client, std::size_t parallel,
                                     const std::vector<IpAddress>& interfaces) {
  std::vector<std::string> texts;
  for (const IpAddress& ip : interfaces) texts.push_back(ip.to_string());
  return store::apply_transfer_settings(client, parallel, texts);
}

void write_lane_summary(const store::StorageClient& client) {
  const std::vector<store::LaneSnapshot> rows = store::lane_snapshot(*client.lanes);
  if (rows.empty()) return;
  std::string out = "Per-interface:\n";
  for (const store::LaneSnapshot& r : rows)
    out += fmt::format("  {:<16} {:>10}  ({}/s)\n", r.addr.to_string(), format_size(r.bytes),
                       format_size(saturating_u64(r.rate)));
  write_stderr(out);
}

namespace {

struct LimitedRun {
  std::size_t next = 0;
  std::size_t running = 0;
  std::optional<Error> error;
  Doorbell finished;
};

asio::awaitable<void> limited_worker(std::shared_ptr<LimitedRun> run, std::size_t count,
                                     std::shared_ptr<std::function<asio::awaitable<Result<void>>(std::size_t)>> job) {
  while (!run->error && run->next < count) {
    const std::size_t i = run->next++;
    auto r = co_await (*job)(i);
    if (!r && !run->error) run->error = std::move(r.error());
  }
}

asio::awaitable<void> limited_group(std::shared_ptr<LimitedRun> run, std::size_t count, std::size_t width,
                                    std::shared_ptr<std::function<asio::awaitable<Result<void>>(std::size_t)>> job) {
  const auto strand = co_await asio::this_coro::executor;
  run->running = width;
  for (std::size_t w = 0; w < width; ++w)
    asio::co_spawn(strand, limited_worker(run, count, job), [run](std::exception_ptr e) {
      if (e && !run->error) run->error = Error(ErrorKind::Other, "internal error in a transfer task");
      if (--run->running == 0) run->finished.ring();
    });
  while (run->running > 0)
    if (!co_await run->finished.wait()) break;
}

}  // namespace

asio::awaitable<Result<void>> run_limited(std::size_t count, std::size_t width,
                                          std::function<asio::awaitable<Result<void>>(std::size_t)> job) {
  if (count == 0) co_return Result<void>{};
  auto run = std::make_shared<LimitedRun>();
  auto shared_job = std::make_shared<decltype(job)>(std::move(job));
  // The workers and their wait share one strand, so the next index, the count of running workers
  // and the first error need no lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, limited_group(run, count, std::clamp<std::size_t>(width, 1, count), shared_job),
                          asio::use_awaitable);
  if (run->error) co_return std::unexpected(std::move(*run->error));
  co_return Result<void>{};
}

}  // namespace quarn::cli::storage

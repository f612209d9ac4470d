/*
 * Supplies the untemplated half of the shared JSON steps: reading and writing stored bytes,
 * setting damaged files aside, and queueing notices about them. A read yields both the raw bytes
 * and the opened text; the text goes to the decoder, while the raw bytes later prove that the file
 * on disk is still the one that failed. Notices pass through one process-wide board, whose mutex
 * guards its queue, its listener and the record of what was told.
 */
#include "core/shared_json_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <functional>
#include <set>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "core/local_file.hpp"
#include "core/notices.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

struct NoticeBoard {
  std::mutex mutex;
  std::set<std::string> told;  // what this program has said already
  std::vector<std::string> waiting;
  std::function<void()> listener;
};

NoticeBoard& board() {
  static NoticeBoard b;
  return b;
}

// Says `line` on the program's writer and to the window or page; with `what`, once per `what` in
// this program.
void tell(std::string line, const std::string& what = {}) {
  std::function<void()> listener;
  {
    NoticeBoard& b = board();
    std::lock_guard lock(b.mutex);
    // `insert` reports false in `second` for a key told before, which ends the call before
    // anything is queued or printed. An empty `what` skips this check, so such lines are told each
    // time.
    if (!what.empty() && !b.told.insert(what).second) return;
    b.waiting.push_back(line);
    // Copied so that it can be called after the mutex is released: a listener that calls
    // take_damaged_file_notices locks this same non-recursive mutex and would otherwise deadlock.
    listener = b.listener;
  }
  write_notice(line + "\n");
  if (listener) listener();
}

// Resolution is one second, so two files kept within a second share a stamp; damaged_file_name
// separates them with its counter.
std::string utc_stamp() {
  const auto now = std::chrono::system_clock::to_time_t(app_clock().wall_now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

std::string name_text(const fs::path& path) { return to_valid_utf8(path.filename().native()); }

// A second name for the damaged bytes that leaves the file in place for the atomic replace.
bool link_or_copy(const fs::path& from, const fs::path& to) {
  // A hard link shares the inode, so when the writer renames a new file over `from`, the old bytes
  // stay reachable as `to`. The copy covers file systems that refuse links, and fails if `to`
  // already exists.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  std::error_code ec;
  return fs::copy_file(from, to, fs::copy_options::none, ec);
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined in one integer: 2 s and 5 ns give 2'000'000'005.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

fs::path damaged_file_name(const fs::path& path) {
  const std::string base = path.filename().string() + ".damaged-" + utc_stamp();
  fs::path out = path.parent_path() / base;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink also counts as a taken name. The
  // first clash gets "-2", the next "-3".
  for (int n = 2; fs::exists(fs::symlink_status(out, ec)); ++n) out = path.parent_path() / (base + "-" + std::to_string(n));
  return out;
}

Result<std::optional<fs::path>> keep_damaged_file(const fs::path& path, std::string_view seen, std::string_view why,
                                                  KeepMode mode) {
  SharedFileLock lock;
  // flock treats separate opens of the lock file as rivals even within one process, so a caller
  // that already holds the lock must set `lock_held`, or this would wait for itself until the
  // timeout.
  if (!mode.lock_held) {
    auto taken = lock_shared_file_blocking(path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    lock = std::move(*taken);
  }
  auto now = read_whole_file(path);
  // Compared under the lock with the stored bytes, not the opened text. A file that was replaced,
  // or can no longer be read, is left alone and gives none.
  if (!now || *now != seen) return std::optional<fs::path>();
  const fs::path kept = damaged_file_name(path);
  if (mode.remove) {
    std::error_code ec;
    fs::rename(path, kept, ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("keep the damaged {}: {}", path.string(), ec.message()));
  } else if (!link_or_copy(path, kept)) {
    return fail(ErrorKind::Io, fmt::format("keep the damaged {}: {}", path.string(), std::strerror(errno)));
  }
  // Each keeping happens once: only the program that moved the bytes aside tells of it.
  if (mode.tell)
    tell(fmt::format("{} could not be read ({}); it was kept as {} and defaults are used in its place",
                     name_text(path), escape_unsafe_chars(why), name_text(kept)));
  return std::optional<fs::path>(kept);
}

void note_file_faults(const fs::path& path, std::string_view text, const std::vector<std::string>& faults) {
  if (faults.empty()) return;
  std::string list;
  for (const std::string& f : faults) list += (list.empty() ? "" : ", ") + escape_unsafe_chars(f);
  tell(fmt::format("{}: these entries could not be read and their defaults are used: {}", name_text(path), list),
       fmt::format("faults {} {}", path.string(), std::hash<std::string_view>{}(text)));
}

std::vector<std::string> take_damaged_file_notices() {
  NoticeBoard& b = board();
  std::lock_guard lock(b.mutex);
  // Empties the queue but leaves `told` as it is, so a notice already taken is not queued again
  // for the same key.
  return std::exchange(b.waiting, {});
}

void set_damaged_file_notice_listener(std::function<void()> listener) {
  NoticeBoard& b = board();
  std::lock_guard lock(b.mutex);
  // Only stores the listener; notices already waiting do not trigger it, and remain until taken.
  b.listener = std::move(listener);
}

namespace detail {

Result<std::optional<SharedBytes>> read_shared_bytes(const fs::path& path) {
  auto stored = read_whole_file(path);
  if (!stored) {
    // Only a missing file reads as absent. Other failures stay errors, so an update stops instead
    // of writing defaults over a file it could not read.
    if (stored.error() == std::errc::no_such_file_or_directory) return std::optional<SharedBytes>();
    return fail(ErrorKind::Io, fmt::format("read {}: {}", path.string(), stored.error().message()));
  }
  SharedBytes out;
  // Copied before the move below, because keep_damaged_file needs the bytes exactly as they lie on
  // disk.
  out.stored = *stored;
  auto text = open_sealed_content(path, std::move(*stored));
  if (!text) return std::unexpected(std::move(text.error()));
  out.text = std::move(*text);
  return std::optional<SharedBytes>(std::move(out));
}

Result<void> write_shared_bytes(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the write
  return write_sealed_file(path, text);
}

Result<SharedFileLock> lock_for_update(const fs::path& path, std::chrono::milliseconds wait) {
  std::error_code ec;
  // Must come before locking: the lock file lives in the same folder, and O_CREAT makes a file but
  // not its parent directories.
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the lock
  return lock_shared_file_blocking(path, wait);
}

}  // namespace detail

}  // namespace quarn

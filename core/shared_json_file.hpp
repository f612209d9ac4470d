#pragma once
// The small JSON files of the account's folder that the command line, the daemon and the window
// all read and rewrite (the settings, the tag pins, the chat preferences, the storage profiles).
// Two steps every one of them shares:
//  - a change is one read-modify-write under the file's lock (shared_file_lock.hpp): read the file
//    again, decode it, apply only this program's change, write it through the sealed writer, which
//    renames into place, so no program undoes keys it did not touch;
//  - a file that does not decode is never written over: it is kept beside itself as
//    "<name>.damaged-<UTC time>", the user is told once (through write_notice, and queued for the
//    window and the page), and the reader goes on with defaults.
// Blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/shared_file_lock.hpp"

namespace quarn {

// What a decoder made of a file's text: the value, and the parts that alone fell back to their
// defaults (a key of the wrong type, a record that does not fit), named for the notice.
template <class T>
struct Decoded {
  T value{};
  std::vector<std::string> faults;
};

template <class T>
using SharedDecoder = std::function<json::JsonResult<Decoded<T>>(std::string_view text)>;
template <class T>
using SharedEncoder = std::function<std::string(const T&)>;

// Which file a stamp was taken of, and its state then; none for an absent file. Every writer renames
// a new file into place, so a change moves the inode as well as the times.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The name a damaged file is kept under: "<name>.damaged-YYYYMMDDTHHMMSSZ", with "-2", "-3", ...
// when a file of that name already exists.
std::filesystem::path damaged_file_name(const std::filesystem::path& path);

// How a damaged file is kept: `remove` renames it away, else it is linked (or copied) beside itself
// and stays in place for the writer about to replace it; `lock_held` when the caller holds the
// file's lock; `tell` says where it went.
struct KeepMode {
  bool remove = true;
  bool lock_held = false;
  bool tell = true;
};

// Keeps the file while it still holds the bytes `seen` (another program may have replaced it
// since), taking the file's lock unless the caller holds it. Gives the kept path, or none when the
// file no longer holds `seen`.
Result<std::optional<std::filesystem::path>> keep_damaged_file(const std::filesystem::path& path,
                                                               std::string_view seen, std::string_view why,
                                                               KeepMode mode = {});

// Tells the user, once per file content and program, that parts of the file fell back.
void note_file_faults(const std::filesystem::path& path, std::string_view text, const std::vector<std::string>& faults);

// The notices of damaged files not yet taken, for the window and the page; each is taken once.
std::vector<std::string> take_damaged_file_notices();

// Told, on the thread that queued it and after it can be taken, each time a notice starts waiting,
// so a front end already showing can take it at once. One listener per process; empty: nobody is told.
void set_damaged_file_notice_listener(std::function<void()> listener);

// A record's empty value, as the read and update steps take what an absent file reads as.
template <class T>
const std::function<T()>& empty_record() {
  static const std::function<T()> make = [] { return T{}; };
  return make;
}

// One read of a shared file. `present` is false for an absent file and for a damaged one (which has
// been kept aside); `value` is then `fresh()`.
template <class T>
struct SharedRead {
  T value{};
  bool present = false;
};

// Reads through the sealed reader (a locked profile or an I/O failure is the error) and decodes;
// a damaged file is kept aside and reads as absent, faults are noted.
template <class T>
Result<SharedRead<T>> read_shared_json(const std::filesystem::path& path, const SharedDecoder<T>& decode,
                                       const std::function<T()>& fresh);

// The step of an update that failed, for callers that treat them apart.
enum class SharedStep { Lock, Read, Change, Keep, Write };

// Under the file's lock: read again, `change` (which says whether it changed anything, or fails
// and stops the step before anything is written), then write atomically. A file that does not
// wholly decode is kept beside itself before it is written over. Gives the value as it now stands.
// `lock_wait` bounds the wait for the lock (a window's frame waits less than a command).
template <class T>
Result<T> update_shared_json(const std::filesystem::path& path, const SharedDecoder<T>& decode,
                             const SharedEncoder<T>& encode, const std::function<T()>& fresh,
                             const std::function<Result<bool>(T&, bool present)>& change,
                             SharedStep* failed_at = nullptr,
                             std::chrono::milliseconds lock_wait = SHARED_FILE_LOCK_WAIT);

namespace detail {
// The file's bytes as stored (sealed or not) and its text.
struct SharedBytes {
  std::string stored;
  std::string text;
};
Result<std::optional<SharedBytes>> read_shared_bytes(const std::filesystem::path& path);
Result<void> write_shared_bytes(const std::filesystem::path& path, std::string_view text);
Result<SharedFileLock> lock_for_update(const std::filesystem::path& path, std::chrono::milliseconds wait);
}  // namespace detail

template <class T>
Result<SharedRead<T>> read_shared_json(const std::filesystem::path& path, const SharedDecoder<T>& decode,
                                       const std::function<T()>& fresh) {
  auto bytes = detail::read_shared_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return SharedRead<T>{fresh(), false};
  auto decoded = decode((*bytes)->text);
  if (!decoded) {
    (void)keep_damaged_file(path, (*bytes)->stored, decoded.error().text());
    return SharedRead<T>{fresh(), false};
  }
  note_file_faults(path, (*bytes)->text, decoded->faults);
  return SharedRead<T>{std::move(decoded->value), true};
}

template <class T>
Result<T> update_shared_json(const std::filesystem::path& path, const SharedDecoder<T>& decode,
                             const SharedEncoder<T>& encode, const std::function<T()>& fresh,
                             const std::function<Result<bool>(T&, bool present)>& change, SharedStep* failed_at,
                             std::chrono::milliseconds lock_wait) {
  const auto failed = [failed_at](SharedStep step, Error e) {
    if (failed_at) *failed_at = step;
    return std::unexpected(std::move(e));
  };
  auto lock = detail::lock_for_update(path, lock_wait);
  if (!lock) return failed(SharedStep::Lock, std::move(lock.error()));
  auto bytes = detail::read_shared_bytes(path);
  if (!bytes) return failed(SharedStep::Read, std::move(bytes.error()));
  T value{};
  bool present = false;
  std::optional<std::string> why_kept;  // the damage of what the write replaces
  bool tell = true;                     // the faults' notice already says what fell back
  if (*bytes) {
    auto decoded = decode((*bytes)->text);
    if (!decoded) {
      why_kept = decoded.error().text();
    } else {
      value = std::move(decoded->value);
      present = true;
      if (!decoded->faults.empty()) {
        note_file_faults(path, (*bytes)->text, decoded->faults);
        why_kept = "parts of it could not be read";
        tell = false;
      }
    }
  }
  if (!present) value = fresh();
  auto changed = change(value, present);
  if (!changed) return failed(SharedStep::Change, std::move(changed.error()));
  if (!*changed) return value;
  if (why_kept) {
    auto kept = keep_damaged_file(path, (*bytes)->stored, *why_kept, {.remove = false, .lock_held = true, .tell = tell});
    if (!kept) return failed(SharedStep::Keep, std::move(kept.error()));
  }
  if (auto written = detail::write_shared_bytes(path, encode(value)); !written)
    return failed(SharedStep::Write, std::move(written.error()));
  return value;
}

}  // namespace quarn

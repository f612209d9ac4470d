#pragma once
// One writer at a time for a small file that several programs of the account rewrite whole (the
// upload journal, the pin list): an advisory flock on a sibling "<name>.lock". The kernel frees it
// when its holder exits, however it exits, so a crashed program never leaves the file locked.

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace quarn {

inline constexpr std::chrono::milliseconds SHARED_FILE_LOCK_WAIT{5000};

// Held while it lives; moving hands it on. Threads of one process exclude each other too.
class SharedFileLock {
 public:
  SharedFileLock() = default;
  explicit SharedFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.ok(); }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// The sibling that carries the lock: "<file>.lock".
std::filesystem::path shared_lock_path(const std::filesystem::path& file);

// Takes the lock of `file`, waiting at most `wait`; then fails with kind Timeout
// ("<file> is locked by another program"). Opening the lock file fails with kind Io. Blocks.
Result<SharedFileLock> lock_shared_file_blocking(const std::filesystem::path& file,
                                                 std::chrono::milliseconds wait = SHARED_FILE_LOCK_WAIT);

// The same, waiting on the blocking pool.
boost::asio::awaitable<Result<SharedFileLock>> lock_shared_file(std::filesystem::path file,
                                                               std::chrono::milliseconds wait = SHARED_FILE_LOCK_WAIT);

}  // namespace quarn

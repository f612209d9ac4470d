/*
 * Polls a non-blocking exclusive flock on a file's sibling until a deadline passes, then returns
 * the open descriptor wrapped as the lock. The awaitable form hands the same wait to
 * spawn_blocking, so coroutines and plain threads compete by the same rules.
 */
#include "core/shared_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/runtime.hpp"

namespace quarn {

namespace fs = std::filesystem;

fs::path shared_lock_path(const fs::path& file) {
  // `+=` appends to the text without a separator: "pins.json" becomes "pins.json.lock", where `/=`
  // would name a child.
  fs::path out = file;
  out += ".lock";
  return out;
}

Result<SharedFileLock> lock_shared_file_blocking(const fs::path& file, std::chrono::milliseconds wait) {
  const fs::path path = shared_lock_path(file);
  // The lock sits on a sibling because writers rename a new file over the data file, which would
  // strand a flock on the replaced inode.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok()) return fail(ErrorKind::Io, fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return SharedFileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return fail(ErrorKind::Io, fmt::format("lock {}: {}", path.string(), std::strerror(errno)));
    // Checked after an attempt, so even a zero `wait` tries once.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(ErrorKind::Timeout, fmt::format("{} is locked by another program", file.string()));
    // Short polls: the holders keep the lock for one read-modify-write of a small file.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

boost::asio::awaitable<Result<SharedFileLock>> lock_shared_file(fs::path file, std::chrono::milliseconds wait) {
  // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
  auto work = [file = std::move(file), wait]() { return lock_shared_file_blocking(file, wait); };
  co_return co_await spawn_blocking(std::move(work));
}

}  // namespace quarn

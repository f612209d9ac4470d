#include "s3/detail/partial_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Written bytes are handed to the disk in steps of this size while the download still runs, so the
// flush before the rename waits for the last step only, not for the whole file.
constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;

// The most one write() hands the page cache. A whole 16 MiB range in one call makes the kernel take
// page-cache folios of several MiB for it and clear each on allocation, which cost several times the
// copy of the bytes (over half of a ranged download's CPU); in slices it takes small ones.
constexpr std::size_t WRITE_SLICE = 256 << 10;
}  // namespace

// Shared with the blocking tasks, which may still run when a cancelled download lets go of it.
struct PartialFile::State {
  std::filesystem::path dest;
  std::filesystem::path path;
  UniqueFd fd;
  std::uint64_t written = 0;
  bool keep_existing = false;
  bool committed = false;
  ~State() {
    fd.reset();
    if (committed) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

namespace {
Result<void> write_all(PartialFile::State& s, const std::string& bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const std::size_t slice = std::min<std::size_t>(bytes.size() - put, WRITE_SLICE);
    const ssize_t n = ::write(s.fd.get(), bytes.data() + put, slice);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(ErrorKind::Io, fmt::format("write {}: {}", s.dest.string(), n < 0 ? errno_text(errno) : "nothing written"));
    put += static_cast<std::size_t>(n);
  }
  const std::uint64_t start = s.written;
  s.written += put;
#ifdef __linux__
  if (s.written / WRITEBACK_STEP != start / WRITEBACK_STEP) {
    // Every step this write completed (a whole range may complete several at once).
    const std::uint64_t step_start = start / WRITEBACK_STEP * WRITEBACK_STEP;
    const std::uint64_t step_end = s.written / WRITEBACK_STEP * WRITEBACK_STEP;
    // Only a start of the writeback: durability still comes from the fsync in commit().
    (void)::sync_file_range(s.fd.get(), static_cast<off_t>(step_start), static_cast<off_t>(step_end - step_start),
                            SYNC_FILE_RANGE_WRITE);
  }
#endif
  return {};
}
}  // namespace

asio::awaitable<Result<PartialFile>> PartialFile::open(std::filesystem::path dest, bool keep_existing) {
  auto make = [dest, keep_existing]() -> Result<std::shared_ptr<State>> {
    std::error_code ec;
    if (dest.has_parent_path() && !dest.parent_path().empty()) {
      std::filesystem::create_directories(dest.parent_path(), ec);
      if (ec) return fail(ErrorKind::Io, fmt::format("create {}: {}", dest.parent_path().string(), ec.message()));
    }
    auto s = std::make_shared<State>();
    s->dest = dest;
    s->path = dest.string() + ".partial";
    s->keep_existing = keep_existing;
    s->fd = UniqueFd(::open(s->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!s->fd.ok()) {
      const int e = errno;
      s->committed = true;  // nothing of ours to remove
      return fail(ErrorKind::Io, fmt::format("create {}: {}", s->path.string(), errno_text(e)));
    }
    return s;
  };
  auto made = co_await spawn_blocking(std::move(make));
  if (!made) co_return std::unexpected(made.error());
  co_return PartialFile(std::move(*made));
}

PartialFile::~PartialFile() = default;

asio::awaitable<Result<void>> PartialFile::append(std::string bytes) {
  auto write = [s = state_, bytes = std::move(bytes)]() -> Result<void> { return write_all(*s, bytes); };
  co_return co_await spawn_blocking(std::move(write));
}

asio::awaitable<Result<std::string>> PartialFile::append_and_return(std::string bytes) {
  auto write = [s = state_, bytes = std::move(bytes)]() mutable -> Result<std::string> {
    auto wrote = write_all(*s, bytes);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    bytes.clear();
    return std::move(bytes);
  };
  co_return co_await spawn_blocking(std::move(write));
}

std::uint64_t PartialFile::written() const { return state_->written; }

const std::filesystem::path& PartialFile::dest() const { return state_->dest; }

asio::awaitable<Result<void>> PartialFile::commit() {
  auto finish = [s = state_]() -> Result<void> {
    if (::fsync(s->fd.get()) != 0) return fail(ErrorKind::Io, fmt::format("flush {}: {}", s->dest.string(), errno_text(errno)));
    s->fd.reset();
    if (auto moved = move_into_place(s->path, s->dest, s->keep_existing); !moved) return moved;
    s->committed = true;
    return {};
  };
  co_return co_await spawn_blocking(std::move(finish));
}

Result<void> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to, bool keep_existing) {
  if (keep_existing) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
      return fail(ErrorKind::Io, fmt::format("rename {}: {}", from.string(), errno_text(errno)));
    return {};
  }
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("rename {}: {}", from.string(), ec.message()));
  return {};
}

}  // namespace quarn::s3

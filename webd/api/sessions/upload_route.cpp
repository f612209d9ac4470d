/*
 * Takes one file as a raw request body, writes it into the staging folder and records it as
 * picked, so that a later hosting may name its path. The handler checks token, name and free space
 * before it creates anything, then streams the body to disk with reading and writing overlapped.
 * The file belongs to a guard object that deletes it on every early exit, and only a successful
 * close turns it into a kept file. Disk work on the body runs on the blocking pool, and jobs share
 * ownership of the descriptor with the handler.
 */
#include "webd/api/sessions/upload_route.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "s3/storage_config.hpp"
#include "webd/api/sessions/route_reading.hpp"
#include "webd/http/query_record.hpp"
#include "webd/picker/picker.hpp"
#include "webd/shell/staging.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct UploadQuery {
  std::string name;
  static constexpr QueryField<UploadQuery> QUERY[] = {{"name", true, &UploadQuery::name}};
};

// Names tried for one upload before giving up: the name itself and this many numbered siblings.
constexpr int SIBLINGS_TRIED = 1000;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The declared body length; none when the request streams without one.
std::optional<std::uint64_t> declared_length(WebRequest& req) {
  const auto header = req.ex.header("content-length");
  if (!header) return std::nullopt;
  const std::string_view text = trim_white_space(*header);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// "name (1).ext" for the first sibling, keeping the extension of "name.ext".
std::string sibling_name(const std::string& name, int n) {
  if (n == 0) return name;
  // Only the last dot counts, and a leading one starts no extension: for n = 1, "a.tar.gz" gives
  // "a.tar (1).gz" and ".profile" gives ".profile (1)".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// The staged file while it is written: removed unless kept.
struct PartialFile {
  fs::path path;
  std::shared_ptr<UniqueFd> fd;
  bool kept = false;
  PartialFile() = default;
  // The source's path is emptied explicitly, because its destructor still runs and would otherwise
  // remove the file that the new object now owns.
  PartialFile(PartialFile&& o) noexcept
      : path(std::exchange(o.path, fs::path())), fd(std::move(o.fd)), kept(o.kept) {}
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    if (kept || path.empty()) return;
    // Drops only this reference. A write still running holds its own, so the descriptor stays open
    // until that write ends and its number cannot be reused for another file under it.
    fd.reset();
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// A new file of the name, or of its first free numbered sibling; never one that exists.
Result<PartialFile> create_staged(const fs::path& dir, const std::string& name) {
  for (int n = 0; n <= SIBLINGS_TRIED; ++n) {
    PartialFile f;
    f.path = dir / sibling_name(name, n);
    // O_EXCL makes the test for a free name and its creation one step, so two uploads of the same
    // name cannot both get it: the loser sees EEXIST and tries the next sibling.
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f.fd = std::make_shared<UniqueFd>(fd);
      return f;
    }
    const int err = errno;
    f.path.clear();  // not ours: nothing to remove
    if (err != EEXIST) return fail(ErrorKind::Io, fmt::format("create {}: {}", (dir / name).string(), os_error(err)));
  }
  return fail(ErrorKind::Conflict, fmt::format("too many files named {} are staged already", name));
}

// A failed write or close of the staged file: 507 when the disk is full, 500 otherwise.
Error staging_failure(std::string_view step, const fs::path& path, int err) {
  Error e(ErrorKind::Io, fmt::format("upload failed: {} {}: {}", step, path.string(), os_error(err)));
  // An exhausted quota counts as a full disk.
  e.http_status = err == ENOSPC || err == EDQUOT ? 507 : 500;
  return e;
}

// Writes the whole chunk.
Result<void> write_all(int fd, const std::string& bytes, const fs::path& path) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // A write may take fewer bytes than asked. On a filling disk the part that fits can succeed
    // first, and the next round then reports ENOSPC.
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(staging_failure("write", path, errno));
    }
    at += static_cast<std::size_t>(n);
  }
  return {};
}

// A chunk's write on the blocking pool, begun as the next chunk is read from the socket.
struct PendingWrite {
  std::shared_ptr<BlockingJob> job;
  // Shared between job and handler, so the job still has a place for its result if the handler
  // returns without waiting for it.
  std::shared_ptr<std::optional<Result<void>>> out;
};

PendingWrite begin_write(std::shared_ptr<UniqueFd> fd, std::string bytes, fs::path path) {
  auto out = std::make_shared<std::optional<Result<void>>>();
  auto job = BlockingJob::start([out, fd = std::move(fd), bytes = std::move(bytes), path = std::move(path)] {
    out->emplace(write_all(fd->get(), bytes, path));
  });
  return {std::move(job), std::move(out)};
}

asio::awaitable<Result<void>> write_outcome(PendingWrite w) {
  const Result<void> ran = co_await w.job->finished();
  // Two layers can fail: the job may not have run to its end, or it ran and the write itself
  // failed. Only the second leaves a result in the slot.
  if (!ran || !w.out->has_value()) co_return fail(ErrorKind::Io, "writing the upload: " + missing_result_text(ran));
  co_return std::move(**w.out);
}

std::string staged_body(const std::string& path, const std::string& name, std::uint64_t size) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("path").string(path);
  w.key("name").string(name);
  w.key("size").integer(size);
  w.end_object();
  return body;
}

}  // namespace

asio::awaitable<void> post_host_upload(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  auto query = read_query<UploadQuery>(req);
  if (!query) {
    co_await req.respond(std::move(query.error()));
    co_return;
  }
  const std::string given(trim_white_space(query->name));
  if (given.empty()) {
    co_await req.respond(text_reply(400, "a file name is required"));
    co_return;
  }
  // Separators are refused here, before the clean-up below, which alters other characters:
  // "a:b?.txt" is staged as "a_b_.txt".
  if (given.find_first_of("/\\") != std::string::npos) {
    co_await req.respond(text_reply(400, "a file name may not hold a path separator"));
    co_return;
  }
  const std::string name = s3::safe_file_name(given);

  auto dir = open_staging_dir();
  if (!dir) {
    co_await req.respond(text_reply(500, "upload staging folder: " + dir.error().message));
    co_return;
  }
  if (const auto declared = declared_length(req)) {
    struct statvfs fsinfo {};
    // An early refusal only: if statvfs fails the upload goes on. With 1000 available blocks of
    // 4096 bytes, 4096000 declared bytes pass and 4096001 get a 507.
    if (::statvfs(dir->c_str(), &fsinfo) == 0) {
      const std::uint64_t free_bytes = static_cast<std::uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize;
      if (*declared > free_bytes) {
        co_await req.respond(text_reply(
            507, fmt::format("not enough free space for the upload: {} bytes declared, {} bytes free in {}", *declared,
                             free_bytes, dir->string())));
        co_return;
      }
    }
  }
  auto created = create_staged(*dir, name);
  if (!created) {
    co_await req.respond(text_reply(created.error().kind == ErrorKind::Conflict ? 409 : 500, created.error().message));
    co_return;
  }
  // From here on, each return before the file is marked kept deletes it.
  PartialFile file = std::move(*created);

  // One chunk is written while the next is read; the writes go one after the other, in order. A
  // write still running when the request fails ends on a file already removed.
  auto next = req.body_source();
  std::uint64_t size = 0;
  std::optional<PendingWrite> writing;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) {
      co_await req.respond(text_reply(400, "upload cut short: " + chunk.error().message));
      co_return;
    }
    // For chunks A and B: A is written while B is read, A's result is awaited before B's write
    // begins, and B is written while the end is read. At most one write is in flight.
    if (writing) {
      const Result<void> written = co_await write_outcome(*std::exchange(writing, std::nullopt));
      if (!written) {
        const Error& e = written.error();
        co_await req.respond(text_reply(e.http_status ? e.http_status : 500, e.message));
        co_return;
      }
    }
    // The empty chunk marks the end of the body. Testing for it after the wait above means that no
    // write is outstanding when the descriptor is closed.
    if (chunk->empty()) break;
    size += chunk->size();
    writing = begin_write(file.fd, std::move(*chunk), file.path);
  }
  // Closed by hand because close can report a late write error, which a destructor could not turn
  // into a reply. Releasing first keeps the descriptor from being closed twice.
  if (::close(file.fd->release()) != 0) {
    const Error e = staging_failure("close", file.path, errno);
    co_await req.respond(text_reply(e.http_status, e.message));
    co_return;
  }
  const std::string path = file.path.string();
  const std::string staged_name = file.path.filename().string();
  file.kept = true;
  const PickedItem item{.path = path, .name = staged_name, .size = size, .is_dir = false};
  // Recorded before the reply, so a client that hosts the returned path at once finds it already
  // picked.
  co_await record_picked_items(req.state, std::span<const PickedItem>(&item, 1));
  co_await req.respond(json_reply(200, staged_body(path, staged_name, size)));
}

}  // namespace quarn::webd

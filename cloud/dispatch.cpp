#include "cloud/dispatch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cloud/quic_upload.hpp"
#include "cloud/request.hpp"
#include "core/notices.hpp"
#include "core/on_one_thread.hpp"
#include "core/percent_encode.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t length = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970, 0 before it
};

// Without O_NONBLOCK opening a FIFO would wait for a writer; what is not a regular file is refused
// before anything reads from it. Errors carry the cause only.
Result<OpenedFile> open_regular_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    const int err = errno;
    return fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(ErrorKind::Io, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "not a regular file");
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), std::max<std::int64_t>(st.st_mtim.tv_sec, 0)};
}

struct Debug {
  bool on = false;
  void line(std::string_view text) const {
    if (on) write_notice(fmt::format("{}\n", text));
  }
};

// The body's producer state. Chunks already in memory (a file read or written a moment ago) are
// taken on the connection's own thread, as they are needed: no hand-off, and the bytes are still
// in this core's cache when they are sent. From a chunk that is not (or that a write-back holds
// for a moment), the next POOL_RUN jobs read on the blocking pool, two chunks to a job, the next
// two while the ones before are sent, so the connection does not wait on the disk between chunks
// and the hand-offs come once a job, not once a chunk (four to a job cost the rate a little more
// than it saved); then memory is tried again. A body that starts over (its connection closed under
// it) reads from the start again; `shown` keeps the progress from going back while the bytes
// already shown go out once more.
struct WholeFileBody {
  static constexpr std::size_t CHUNKS_PER_READ = 2;
  static constexpr std::size_t POOL_RUN = 16;  // jobs (8 MiB) on the pool before memory is tried again
  UploadSource source;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::shared_ptr<const UploadProgress> progress;
  std::shared_ptr<std::uint64_t> shown;
  SourcePieces ready;         // read, not yet sent, in reverse order
  std::uint64_t read_to = 0;  // where the next read starts
  std::size_t pool_jobs = 0;  // jobs still to read on the pool before memory is tried again
  BlockingTask<Result<SourcePieces>> ahead;  // the chunks from `read_to`, when started

  std::uint64_t next_read() const { return std::min<std::uint64_t>(size - read_to, WHOLE_FILE_CHUNK * CHUNKS_PER_READ); }

  // The next chunks from memory, when they are there.
  bool take_cached() {
    SourcePieces got = read_cached_pieces(source, read_to, next_read(), WHOLE_FILE_CHUNK);
    if (got.empty()) return false;
    for (const auto& piece : got) read_to += piece.size();
    std::reverse(got.begin(), got.end());
    ready = std::move(got);
    return true;
  }

  void read_ahead() {
    const std::uint64_t n = next_read();
    if (n == 0) return;
    ahead = start_source_read(source, read_to, n, WHOLE_FILE_CHUNK);
    read_to += n;
  }
};

asio::awaitable<Result<std::string>> next_whole_file_chunk(std::shared_ptr<WholeFileBody> body) {
  if (body->sent >= body->size) co_return std::string();
  if (body->ready.empty() && body->pool_jobs == 0 && !body->ahead.started() && !body->take_cached())
    body->pool_jobs = WholeFileBody::POOL_RUN;
  if (body->ready.empty()) {
    if (!body->ahead.started()) body->read_ahead();
    auto reading = body->ahead.result();
    auto pieces = co_await std::move(reading);
    if (!pieces) co_return fail(pieces.error().kind, fmt::format("read {}: {}", *body->source.name, pieces.error().message));
    body->ready = std::move(*pieces);
    std::reverse(body->ready.begin(), body->ready.end());
    if (body->pool_jobs > 0) --body->pool_jobs;
    if (body->pool_jobs > 0) body->read_ahead();
  }
  std::string chunk = std::move(body->ready.back());
  body->ready.pop_back();
  body->sent += chunk.size();
  if (body->sent > *body->shown) {
    *body->shown = body->sent;
    if (body->progress) (*body->progress)(body->sent, body->size);
  }
  co_return chunk;
}

}  // namespace

bool dispatch_tries_quic(std::uint64_t length, const CloudClient& client, const std::optional<SpeedtestRecord>& record) {
  if (length < DISPATCH_LARGE_FILE || !client.quic) return false;
  if (client.quic_force || !record) return true;
  return record->quic_up_bps && *record->quic_up_bps >= record->parallel_up_bps;
}

asio::awaitable<CloudResult<void>> put_whole_file(const CloudClient& client, UploadSource source, std::string remote_path,
                                                  std::uint64_t size, std::shared_ptr<const UploadProgress> progress) {
  auto shown = std::make_shared<std::uint64_t>(0);
  http::StreamRequest r;
  r.method = "PUT";
  r.url = client.base_url + "/file?path=" + percent_encode_path(remote_path);
  r.headers.push_back({"x-quarn-size", std::to_string(size)});
  // No source_length: the body goes chunked and the hub takes the size from x-quarn-size.
  r.source_again = [source = std::move(source), size, progress, shown]() -> http::BodySource {
    auto body = std::make_shared<WholeFileBody>(WholeFileBody{source, size, 0, progress, shown});
    return [body]() { return next_whole_file_chunk(body); };
  };
  r.source = r.source_again();
  auto reply = co_await send_authorized(client, std::move(r), "upload");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(co_await read_cloud_reply(*reply));
  co_await finish_reply(*reply);
  if (progress) (*progress)(size, size);
  co_return CloudResult<void>{};
}

namespace {

asio::awaitable<CloudResult<void>> dispatch_here(std::shared_ptr<const UploadProgress> progress, std::string path,
                                                 std::string remote_path, CloudClient client) {
  auto opening = spawn_blocking([path]() { return open_regular_file(path); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(CloudError::from(opened.error(), "open " + path));
  const std::uint64_t length = opened->length;
  const std::int64_t mtime = opened->mtime;
  UploadSource source = fd_upload_source(std::move(opened->fd), path);

  const Debug debug{env_flag("QUARN_CLOUD_QUIC_DEBUG")};
  const auto record = stored_speed_tune(client.base_url);
  if (dispatch_tries_quic(length, client, record)) {
    debug.line("dispatch: trying QUIC (enabled; measurement/toggle favours it)");
    auto sending = quic_upload(client, source, remote_path, length, progress);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (*sent == QuicUploadOutcome::Done) {
      debug.line("dispatch: QUIC done");
      co_return CloudResult<void>{};
    }
    debug.line("dispatch: QUIC unavailable \u2192 HTTPS");
    if (*sent == QuicUploadOutcome::Failed && client.notice) client.notice(QUIC_FALLBACK_TEXT);
  } else {
    debug.line(fmt::format("dispatch: QUIC not tried (enabled={}, forced={}, measured={}, total={})", client.quic,
                           client.quic_force, record.has_value(), length));
  }

  if (length >= DISPATCH_LARGE_FILE && (!client.parallel_fixed || client.parallel >= 2)) {
    auto uploading = upload_multipart(client, source, remote_path, length, mtime, progress);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    if (*uploaded == MultipartOutcome::Done) co_return CloudResult<void>{};
  }
  auto putting = put_whole_file(client, std::move(source), std::move(remote_path), length, std::move(progress));
  co_return co_await std::move(putting);
}

}  // namespace

// On one thread of the runtime (a pinned one when it has several): on a wide runtime the parts'
// connections otherwise hand every piece between task threads, at more cost than the bytes. The
// file is still read on the blocking pool.
asio::awaitable<CloudResult<void>> dispatch_upload(std::shared_ptr<const UploadProgress> progress, std::string path,
                                                   std::string remote_path, const CloudClient& client) {
  auto pinned = on_one_thread(dispatch_here(std::move(progress), std::move(path), std::move(remote_path), client));
  co_return co_await std::move(pinned);
}

}  // namespace quarn::cloud

#include "s3/gdrive_download.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/async/limit.hpp"
#include "core/percent_encode.hpp"
#include "s3/detail/ordered_fetch.hpp"
#include "s3/detail/partial_file.hpp"
#include "s3/gdrive_endpoints.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view STALLED = "download stalled (no bytes for 2 minutes)";
constexpr std::string_view IGNORED_RANGE = "Drive ignored the byte range — retry with Parallel = 1";

std::string media_url(const std::string& id) {
  return fmt::format("{}/files/{}?alt=media", google_endpoints().drive, percent_encode_path(id));
}

DriveRecipe media_recipe(std::string url, std::optional<std::string> range) {
  return [url = std::move(url), range = std::move(range)] {
    http::StreamRequest r;
    r.url = url;
    if (range) r.headers.push_back({"Range", *range});
    return r;
  };
}

asio::awaitable<Result<FileMeta>> files_get(const DriveClient& client, const std::string& id) {
  DriveRecipe recipe = media_recipe(fmt::format("{}/files/{}?fields=id,name,mimeType,size,modifiedTime",
                                                google_endpoints().drive, percent_encode_path(id)),
                                    std::nullopt);
  std::string what = "files.get";
  auto answer = co_await drive_send(client, std::move(recipe), what, client.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto deadline = std::chrono::steady_clock::now() + client.call_timeout;
  co_return co_await read_drive_json<FileMeta>(what, std::move(*answer), deadline);
}

// The file's one GET, labelled "download": its answer within `reply_wait` (retries included), an
// error status read out as the failure.
asio::awaitable<Result<http::StreamResponse>> open_media(const DriveClient& client, const std::string& id,
                                                         const DriveDownloadLimits& limits) {
  std::string what = "download";
  auto send = drive_send(client, media_recipe(media_url(id), std::nullopt), what, std::nullopt);
  auto sent = co_await quarn::detail::with_limit(limits.reply_wait, std::move(send));
  if (!sent) co_return fail(ErrorKind::Timeout, "download stalled waiting for Drive's response");
  if (!*sent) co_return std::unexpected(std::move(sent->error()));
  http::StreamResponse& reply = **sent;
  if (reply.status < 200 || reply.status > 299) {
    const unsigned status = reply.status;
    std::string body = co_await read_drive_body(reply, std::chrono::steady_clock::now() + limits.chunk_wait);
    co_return std::unexpected(drive_http_error(what, status, body));
  }
  co_return std::move(reply);
}

// The next piece of the body within `chunk_wait`; empty at its end.
asio::awaitable<Result<std::string>> next_media_piece(http::StreamResponse& reply, const DriveDownloadLimits& limits) {
  auto next = reply.next_chunk();
  auto chunk = co_await quarn::detail::with_limit(limits.chunk_wait, std::move(next));
  if (!chunk) co_return fail(ErrorKind::Timeout, std::string(STALLED));
  if (!*chunk) co_return std::unexpected(chunk->error().context("download"));
  co_return std::move(**chunk);
}

// One request, streamed to the file.
asio::awaitable<Result<void>> download_whole(const DriveClient& client, const std::string& id, std::uint64_t size,
                                             PartialFile& file, const DriveProgress& progress,
                                             const DriveDownloadLimits& limits) {
  auto opened = co_await open_media(client, id, limits);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::uint64_t done = 0;
  for (;;) {
    auto chunk = co_await next_media_piece(*opened, limits);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    done += chunk->size();
    // More than the file holds cannot be the file.
    if (done > size) co_return fail(ErrorKind::Invalid, fmt::format("download: got more than the {} bytes of the file", size));
    auto wrote = co_await file.append(std::move(*chunk));
    if (!wrote) co_return wrote;
    if (progress) progress(done, size);
  }
  if (done != size) co_return fail(ErrorKind::Invalid, fmt::format("download: got {} bytes of {}", done, size));
  co_return Result<void>{};
}

// 16 MiB ranges, `parallel` at a time, written in order. Between pieces a watchdog reports the
// bytes received so far (pieces waiting for their turn included) and ends a download whose count
// stopped moving.
asio::awaitable<Result<void>> download_ranges(const DriveClient& client, const std::string& id, std::uint64_t size,
                                              PartialFile& file, const DriveProgress& progress, std::uint32_t parallel,
                                              const DriveDownloadLimits& limits) {
  using std::chrono::steady_clock;
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint64_t count = (size + DRIVE_PART_BYTES - 1) / DRIVE_PART_BYTES;
  // Named: g++ 12 destroys temporaries inside a coroutine's full expression twice.
  OrderedFetch<std::string>::Fetch fetch = [client, id, size, received](std::uint64_t k) {
    const std::uint64_t start = k * DRIVE_PART_BYTES;
    const std::uint64_t end = std::min(start + DRIVE_PART_BYTES, size);
    return drive_download_range(client, id, start, end, received);
  };
  const auto ex = co_await asio::this_coro::executor;
  OrderedFetch<std::string> parts(ex, count, parallel, std::move(fetch));
  std::uint64_t seen = 0;
  auto moved_at = steady_clock::now();
  auto tick_at = moved_at + limits.tick;
  for (;;) {
    bool waited = false;
    const auto wait = std::max(tick_at - steady_clock::now(), steady_clock::duration::zero());
    auto part = co_await parts.next_within(wait, waited);
    if (waited) {
      const auto now = steady_clock::now();
      tick_at = now + limits.tick;
      const std::uint64_t value = std::min(size, received->load());
      if (progress) progress(value, size);
      if (value != seen) {
        seen = value;
        moved_at = now;
      } else if (now - moved_at >= limits.stall) {
        co_return fail(ErrorKind::Timeout, std::string(STALLED));
      }
      continue;
    }
    if (!part) co_return Result<void>{};
    if (!*part) co_return std::unexpected(std::move(part->error()));
    auto wrote = co_await file.append(std::move(**part));
    if (!wrote) co_return wrote;
  }
}

}  // namespace

asio::awaitable<Result<std::string>> drive_download_range(const DriveClient& client, std::string id,
                                                          std::uint64_t start, std::uint64_t end,
                                                          std::shared_ptr<std::atomic<std::uint64_t>> received) {
  const std::uint64_t length = end - start;
  std::string what = "ranged download";
  auto recipe = media_recipe(media_url(id), fmt::format("bytes={}-{}", start, end - 1));
  auto answer = co_await drive_send(client, std::move(recipe), what, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  http::StreamResponse& reply = *answer;
  // A 200 is the whole file whatever its length: nothing of it belongs at this offset.
  if (reply.status == 200) co_return fail(ErrorKind::Invalid, std::string(IGNORED_RANGE));
  if (reply.status != 206) {
    const unsigned status = reply.status;
    std::string body = co_await read_drive_body(reply, std::chrono::steady_clock::now() + client.call_timeout);
    co_return fail(drive_status_kind(status), fmt::format("ranged download: HTTP {} {}", status, clip_600_chars(body)));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  for (;;) {
    auto chunk = co_await reply.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().context("ranged download"));
    if (chunk->empty()) break;
    if (received) received->fetch_add(chunk->size());
    if (out.size() + chunk->size() > length) co_return fail(ErrorKind::Invalid, std::string(IGNORED_RANGE));
    out += *chunk;
  }
  if (out.size() != length)
    co_return fail(ErrorKind::Invalid,
                   fmt::format("ranged download: got {} bytes of the {} requested", out.size(), length));
  co_return out;
}

asio::awaitable<Result<std::uint64_t>> drive_read_counted(const DriveClient& client, std::string id,
                                                        DriveDownloadLimits limits) {
  auto opened = co_await open_media(client, id, limits);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = co_await next_media_piece(*opened, limits);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return received;
    received += chunk->size();
  }
}

asio::awaitable<Result<void>> drive_download_file(const DriveClient& client, std::string remote,
                                                  std::filesystem::path local, DriveProgress progress,
                                                  std::uint32_t parallel, DriveDownloadLimits limits,
                                                  bool keep_existing) {
  auto id = co_await drive_resolve_path(client, remote, ItemKind::File);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (!*id) co_return fail(ErrorKind::NotFound, fmt::format("no such file in Drive: {}", remote));
  auto meta = co_await files_get(client, **id);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  const auto size = parse_drive_size(meta->size);
  if (!size)
    co_return fail(ErrorKind::Invalid,
                   "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from "
                   "Google Drive itself");
  if (progress) progress(0, *size);
  auto file = co_await PartialFile::open(local, keep_existing);
  if (!file) co_return std::unexpected(std::move(file.error()));
  Result<void> moved;
  if (*size <= DRIVE_PART_BYTES || parallel < 2)
    moved = co_await download_whole(client, **id, *size, *file, progress, limits);
  else
    moved = co_await download_ranges(client, **id, *size, *file, progress, parallel, limits);
  if (!moved) co_return moved;
  auto committed = co_await file->commit();
  if (!committed) co_return committed;
  if (progress) progress(*size, *size);
  co_return Result<void>{};
}

}  // namespace quarn::s3

/*
 * Turns a saved profile and its secret into one open connection, then checks it or downloads
 * through it. Opening picks the backend from the provider's preset, and the later calls branch on
 * the variant stored then: a shared object store or a Drive client. A store download asks for the
 * object's size first, fills a PartialFile by parallel ranges or by one stream, and commits only
 * when the byte count matches. S3 connections with local addresses leave that path for the lane
 * transfer, which works from the profile and secret kept in the client. Failures travel back as
 * Result values.
 */
#include "s3/storage_client.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/async/all_together.hpp"
#include "core/async/limit.hpp"
#include "core/on_one_thread.hpp"
#include "core/text.hpp"
#include "s3/azure_store.hpp"
#include "s3/detail/buffer_pool.hpp"
#include "s3/detail/ordered_fetch.hpp"
#include "s3/detail/partial_file.hpp"
#include "s3/gcs_store.hpp"
#include "s3/gdrive_endpoints.hpp"
#include "s3/endpoint.hpp"
#include "s3/local_store.hpp"
#include "s3/multipart.hpp"
#include "s3/s3_store.hpp"
#include "s3/storage_config.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

// Both the size of a range and the threshold for using ranges. An object of exactly 16 MiB still
// goes as one stream, since store_download compares with ">".
constexpr std::uint64_t STORE_RANGE_BYTES = 16 * 1024 * 1024;
constexpr std::string_view STALLED = "download stalled (no bytes for 2 minutes)";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Blanks go before slashes, so " /a/b/ " gives "a/b"; slashes inside stay. A prefix of slashes
// alone comes out empty.
std::string trim_prefix(std::string_view prefix) {
  std::string_view p = trim_white_space(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The profile as its requests use it; the address rules refuse a bad endpoint or bucket here
// rather than at the first request.
Result<Profile> s3_request_profile(const Profile& saved) {
  // The changes go into a copy, so the saved profile keeps its text as the user entered it.
  Profile p = saved;
  p.region = region_or_default(saved.region);
  p.access_key = trimmed(saved.access_key);
  p.endpoint = trimmed(saved.endpoint);
  p.bucket = trimmed(saved.bucket);
  // The URL is built only to have the address rules run; its value is dropped and just the error
  // is used.
  if (auto address = s3_endpoint_url(p); !address) return std::unexpected(address.error());
  return p;
}

// Shared by the single client and the per-address lane clients, so both give up on a connect after
// the same 30 seconds.
http::StreamClientOptions s3_client_options() {
  http::StreamClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  return options;
}

// The profile is checked before the client is made, so a bad address is the error reported. The
// secret is passed on as given, while the access key was trimmed.
Result<std::shared_ptr<ObjectStore>> open_s3(const Profile& saved, const std::string& secret) {
  auto p = s3_request_profile(saved);
  if (!p) return std::unexpected(p.error());
  auto client = http::StreamClient::create(s3_client_options());
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<ObjectStore>(open_s3_store(std::move(*p), std::move(*client), secret));
}

Result<std::shared_ptr<ObjectStore>> open_folder(const Profile& saved) {
  const std::string folder = trimmed(saved.bucket);
  if (folder.empty()) return fail(ErrorKind::Invalid, "set a folder path");
  std::error_code ec;
  // Missing parents are made too, and a folder that already exists is no error, so opening the
  // same connection again passes. The error_code form reports a refusal through ec instead of a
  // filesystem exception.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("create folder {}: {}", folder, ec.message()));
  auto store = open_local_store(folder);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<ObjectStore>(std::move(*store));
}

// With plain HTTP allowed the connection is the local emulator's, whatever account, key and
// endpoint the profile holds: nothing it names can then leave the machine.
Result<std::shared_ptr<ObjectStore>> open_azure(const Profile& saved, const std::string& secret) {
  AzureConfig config;
  // The emulator's configuration is taken whole: of the saved profile only the bucket goes into
  // it, as the container, and the secret is not used.
  if (saved.allow_http) {
    auto emulator = azure_emulator_config(trimmed(saved.bucket));
    if (!emulator) return std::unexpected(emulator.error());
    config = std::move(*emulator);
  } else {
    config.account = trimmed(saved.access_key);
    config.key = secret;
    config.endpoint = trimmed(saved.endpoint);
    config.container = trimmed(saved.bucket);
  }
  auto client = storage_http_client();
  if (!client) return std::unexpected(client.error());
  auto store = open_azure_store(std::move(config), std::move(*client));
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<ObjectStore>(std::move(*store));
}

// The profile's gs:// URL, when given, names the bucket; the API's addresses are always ours.
Result<std::shared_ptr<ObjectStore>> open_gcs(const Profile& saved, const std::string& secret) {
  GcsConfig config;
  config.bucket = trimmed(saved.bucket);
  // A URL wins over the bucket field. One that cannot be read fails the opening instead of falling
  // back to that field, so a typing error does not lead to another bucket.
  if (const std::string url = trimmed(saved.endpoint); !url.empty()) {
    auto bucket = gcs_bucket_from_url(url);
    if (!bucket) return std::unexpected(bucket.error());
    config.bucket = std::move(*bucket);
  }
  config.key_json = trimmed(secret);
  config.endpoints = google_endpoints();
  auto client = storage_http_client();
  if (!client) return std::unexpected(client.error());
  auto store = open_gcs_store(std::move(config), std::move(*client));
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<ObjectStore>(std::move(*store));
}

Result<DriveClient> open_drive(const std::string& secret) {
  // The build's configuration first: without it no sign-in could have happened either.
  auto config = gdrive_client_config();
  if (!config) return std::unexpected(config.error());
  // For Drive the connection's secret is the refresh token. It is trimmed first, so a secret of
  // blanks counts as not signed in and fails before an HTTP client is made.
  const std::string refresh_token = trimmed(secret);
  if (refresh_token.empty()) return fail(ErrorKind::Auth, "this integration has no Google sign-in yet — edit it and sign in");
  auto agent = storage_http_client();
  if (!agent) return std::unexpected(agent.error());
  return make_drive_client(config->client_id, config->client_secret, refresh_token, std::move(*agent));
}

// --- the object store's download -----------------------------------------------------------------

asio::awaitable<Result<std::string>> fetch_range(std::shared_ptr<ObjectStore> store, std::string key,
                                                 std::uint64_t first, std::uint64_t last,
                                                 std::chrono::steady_clock::duration stall_limit,
                                                 std::shared_ptr<BufferPool> buffers) {
  // Both ends are inclusive, hence the 1: bytes 0 to 16777215 are 16777216 bytes.
  const std::uint64_t length = last - first + 1;
  auto get = store->get(key, GetRange{first, last});
  // The answer has two layers: no value means the limit ran out, while a value is the store's own
  // Result, with its own error to pass on.
  auto opened = co_await quarn::detail::with_limit(stall_limit, std::move(get));
  if (!opened) co_return fail(ErrorKind::Timeout, std::string(STALLED));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  auto stream = std::move(**opened);
  // The buffer may have served an earlier range. It has to start empty, because the length checks
  // below count everything in it.
  std::string out = buffers->take();
  out.reserve(static_cast<std::size_t>(length));
  // Straight into the range's buffer: no piece of its own to allocate and copy.
  for (;;) {
    auto next = stream->next_into(out);
    // The limit applies to one read at a time, so a slow range goes on for as long as bytes keep
    // coming.
    auto got = co_await quarn::detail::with_limit(stall_limit, std::move(next));
    if (!got) co_return fail(ErrorKind::Timeout, std::string(STALLED));
    if (!*got) co_return std::unexpected(std::move(got->error()));
    // A read of zero bytes marks the end of the body.
    if (**got == 0) break;
    // Stops at the first excess, so a reply that runs past the range is not read to its end; the
    // size check below then fails the range.
    if (out.size() > length) break;
  }
  if (out.size() != length)
    co_return fail(ErrorKind::Invalid, fmt::format("get {} range {}-{}: got {} bytes of {}", key, first, last, out.size(), length));
  co_return out;
}

// The file is written by appending, without offsets, so its content is right only if the ranges
// arrive here in index order, however their requests overlap. The first failed range or write ends
// the download.
asio::awaitable<Result<void>> download_in_ranges(std::shared_ptr<ObjectStore> store, const std::string& key,
                                                 std::uint64_t size, std::uint32_t parallelism,
                                                 std::chrono::steady_clock::duration stall_limit, PartialFile& file,
                                                 const StorageProgress& progress) {
  // Rounds up: 40 MiB gives 3 ranges, two full ones and one of 8 MiB.
  const std::uint64_t count = (size + STORE_RANGE_BYTES - 1) / STORE_RANGE_BYTES;
  // Each range's buffer goes back for a later range once its bytes are in the file.
  auto buffers = std::make_shared<BufferPool>();
  // Named: g++ 12 destroys temporaries inside a coroutine's full expression twice.
  OrderedFetch<std::string>::Fetch fetch = [store, key, size, stall_limit, buffers](std::uint64_t k) {
    const std::uint64_t first = k * STORE_RANGE_BYTES;
    // The last range is cut at the object's end. For 40 MiB and k = 2, first is 33554432 and last
    // is min(48 MiB, 40 MiB) - 1 = 41943039.
    const std::uint64_t last = std::min(first + STORE_RANGE_BYTES, size) - 1;
    return fetch_range(store, key, first, last, stall_limit, buffers);
  };
  const auto ex = co_await asio::this_coro::executor;
  OrderedFetch<std::string> ranges(ex, count, parallelism, std::move(fetch));
  for (;;) {
    auto range = co_await ranges.next();
    // No value means that the ranges are used up; a failed range is a value holding an error,
    // handled next.
    if (!range) co_return Result<void>{};
    if (!*range) co_return std::unexpected(std::move(range->error()));
    // The write hands the string back when it is done, which is what lets the pool reuse its
    // memory.
    auto wrote = co_await file.append_and_return(std::move(**range));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    buffers->give(std::move(*wrote));
    // Reports what is in the file, not what was fetched ahead, so the figure does not jump when a
    // later range finishes early.
    if (progress) progress(file.written(), size);
  }
}

// The body's next piece, empty at its end.
asio::awaitable<Result<std::string>> next_piece(ChunkStream& stream, std::chrono::steady_clock::duration stall_limit) {
  auto next = stream.next();
  // As in fetch_range, the limit starts anew for each piece.
  auto piece = co_await quarn::detail::with_limit(stall_limit, std::move(next));
  if (!piece) co_return fail(ErrorKind::Timeout, std::string(STALLED));
  co_return std::move(*piece);
}

// Each piece is written on the blocking pool while the next one is read off the connection.
asio::awaitable<Result<void>> download_whole(std::shared_ptr<ObjectStore> store, const std::string& key,
                                             std::uint64_t size, std::chrono::steady_clock::duration stall_limit,
                                             PartialFile& file, const StorageProgress& progress) {
  // No range is given, so the whole object comes as one body.
  auto get = store->get(key, std::nullopt);
  auto opened = co_await quarn::detail::with_limit(stall_limit, std::move(get));
  if (!opened) co_return fail(ErrorKind::Timeout, std::string(STALLED));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  auto stream = std::move(**opened);
  auto first = co_await next_piece(*stream, stall_limit);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::string piece = std::move(*first);
  std::uint64_t taken = 0;
  while (!piece.empty()) {
    taken += piece.size();
    // Checked before the piece is written, so the excess does not reach the file. A body that is
    // too short passes here and is caught by the count in store_download.
    if (taken > size) co_return fail(ErrorKind::Invalid, fmt::format("get {}: more than the {} bytes its head gave", key, size));
    // Named: g++ 12 destroys temporaries inside a coroutine's full expression twice.
    auto writing = file.append(std::move(piece));
    auto reading = next_piece(*stream, stall_limit);
    // The loop goes on only when both the write and the read have ended, so at most one piece is
    // being written while one more is read, and memory stays bounded even when the disk is slower
    // than the network.
    auto pair = both(std::move(writing), std::move(reading));
    auto [wrote, read] = co_await std::move(pair);
    // A write error comes before a read error. When only the read failed, the piece just written
    // is still reported before the error is returned.
    if (!wrote) co_return wrote;
    if (progress) progress(file.written(), size);
    if (!read) co_return std::unexpected(std::move(read.error()));
    piece = std::move(*read);
  }
  co_return Result<void>{};
}

// The client is held by reference across every suspension, so it must outlive the await; the
// store, key, destination and callback belong to the coroutine itself.
asio::awaitable<Result<void>> store_download(const StorageClient& client, std::shared_ptr<ObjectStore> store,
                                             std::string key, std::filesystem::path dest, StorageProgress progress) {
  auto info = co_await store->head(key);
  if (!info) co_return std::unexpected(std::move(info.error()));
  const std::uint64_t size = info->size;
  // Opened only after the head succeeded, so a missing object fails before the local file is
  // touched.
  auto file = co_await PartialFile::open(dest, client.keep_existing);
  if (!file) co_return std::unexpected(std::move(file.error()));
  Result<void> moved;
  // With a parallelism of 1, ranges would only add requests, so even a large object is then read
  // as one stream.
  if (size > STORE_RANGE_BYTES && client.parallelism >= 2)
    moved = co_await download_in_ranges(store, key, size, client.parallelism, client.stall_limit, *file, progress);
  else
    moved = co_await download_whole(store, key, size, client.stall_limit, *file, progress);
  if (!moved) co_return moved;
  // Must come before the commit: a body that ended early without an error is noticed here, while
  // the destination is still as it was.
  if (file->written() != size)
    co_return fail(ErrorKind::Invalid, fmt::format("get {}: got {} bytes of {}", key, file->written(), size));
  auto committed = co_await file->commit();
  if (!committed) co_return committed;
  // An empty object has no piece to report in the loop, so this is its one progress call, made
  // once the file is in place.
  if (size == 0 && progress) progress(0, 0);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<StorageClient>> open_storage_client(Profile profile, std::string secret) {
  // The preset, not the profile, decides the backend kind, so an id without a preset cannot be
  // opened.
  const ProviderPreset* preset = s3_provider_preset(profile.provider_id);
  if (!preset) co_return fail(ErrorKind::Invalid, fmt::format("unknown provider '{}'", profile.provider_id));
  StorageClient out;
  out.kind = preset->kind;
  switch (preset->kind) {
    case BackendKind::S3: {
      auto store = open_s3(profile, secret);
      if (!store) co_return std::unexpected(std::move(store.error()));
      out.backend = std::move(*store);
      break;
    }
    case BackendKind::LocalMount: {
      auto store = open_folder(profile);
      if (!store) co_return std::unexpected(std::move(store.error()));
      out.backend = std::move(*store);
      // The secret is moved into the result after the switch, so clearing it here is what keeps it
      // out of a local folder's client.
      secret.clear();
      break;
    }
    case BackendKind::GoogleDrive: {
      auto drive = open_drive(secret);
      if (!drive) co_return std::unexpected(std::move(drive.error()));
      out.backend = std::move(*drive);
      break;
    }
    case BackendKind::AzureBlob: {
      auto store = open_azure(profile, secret);
      if (!store) co_return std::unexpected(std::move(store.error()));
      out.backend = std::move(*store);
      break;
    }
    case BackendKind::Gcs: {
      auto store = open_gcs(profile, secret);
      if (!store) co_return std::unexpected(std::move(store.error()));
      out.backend = std::move(*store);
      break;
    }
    // A preset may exist for a kind that has no backend here; it is refused by its name, before a
    // client is returned.
    case BackendKind::Other:
      co_return fail(ErrorKind::Other,
                     fmt::format("the {} backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google "
                                 "Drive, or local/mounted provider",
                                 provider_kind_name(preset->kind)));
  }
  // Has to be read before the profile is moved away on the next line.
  out.prefix = trim_prefix(profile.prefix);
  out.profile = std::move(profile);
  out.secret = std::move(secret);
  co_return out;
}

// Only errors count: the account's address and whatever the listing returns are dropped.
asio::awaitable<Result<void>> storage_check(const StorageClient& client) {
  if (const auto* drive = std::get_if<DriveClient>(&client.backend)) {
    auto email = co_await drive_account_email(*drive);
    if (!email) co_return std::unexpected(std::move(email.error()));
    co_return Result<void>{};
  }
  const auto& store = std::get<std::shared_ptr<ObjectStore>>(client.backend);
  auto pages = store->list_all(client.prefix, 1);
  auto first = co_await pages->next();
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return Result<void>{};
}

// Without addresses, or for a kind other than S3, the caller shares the connection's own store.
// Otherwise a new store is built over the lane clients, and the one in the connection stays as it
// is.
Result<std::shared_ptr<ObjectStore>> bonded_object_store(const StorageClient& client) {
  const auto* store = std::get_if<std::shared_ptr<ObjectStore>>(&client.backend);
  if (!store) return fail(ErrorKind::Invalid, "this connection has no object store");
  if (client.kind != BackendKind::S3 || client.local_addrs.empty()) return *store;
  // The client keeps the profile as saved, so the trimming and the address check are done again
  // for the new store.
  auto p = s3_request_profile(client.profile);
  if (!p) return std::unexpected(p.error());
  auto lanes = build_lane_clients(client.local_addrs, s3_client_options());
  if (!lanes) return std::unexpected(lanes.error());
  return std::shared_ptr<ObjectStore>(open_s3_store(std::move(*p), std::move(*lanes), client.secret));
}

asio::awaitable<Result<void>> storage_download_file(const StorageClient& client, std::string key,
                                                    std::filesystem::path dest, StorageProgress progress) {
  // Tested before the backend, because the lane transfer does not use the store in the variant; it
  // gets the profile, the secret and the addresses.
  if (client.kind == BackendKind::S3 && !client.local_addrs.empty()) {
    LaneTransfer t;
    t.profile = client.profile;
    t.secret_key = client.secret;
    t.lanes = client.local_addrs;
    // The slot is reached through a shared pointer, so progress can be recorded although the
    // client is const. The pointer must not be null.
    t.counters = begin_lane_progress(*client.lanes, client.local_addrs);
    t.progress = std::move(progress);
    t.parallelism = client.parallelism;
    t.stall_limit = client.stall_limit;
    t.keep_existing = client.keep_existing;
    auto download = ranged_download(std::move(t), std::move(key), std::move(dest));
    auto on_one = on_one_thread(std::move(download));
    co_return co_await std::move(on_one);
  }
  // Drive takes its own limits in place of stall_limit.
  if (const auto* drive = std::get_if<DriveClient>(&client.backend))
    co_return co_await drive_download_file(*drive, std::move(key), std::move(dest), std::move(progress),
                                           client.parallelism, client.drive_limits, client.keep_existing);
  // Drive has returned above, so the variant holds the store here. The download borrows the
  // client, which is fine because it is awaited before this coroutine ends.
  auto download = store_download(client, std::get<std::shared_ptr<ObjectStore>>(client.backend), std::move(key),
                                 std::move(dest), std::move(progress));
  auto on_one = on_one_thread(std::move(download));
  co_return co_await std::move(on_one);
}

// The last report sits behind a shared pointer because a std::function may be copied; the copies
// then go on from the same figure instead of each counting from zero.
StorageProgress counter_progress(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  auto last = std::make_shared<std::uint64_t>(0);
  return [counter = std::move(counter), last](std::uint64_t done, std::uint64_t) {
    // The test also keeps the unsigned difference from wrapping. Reports of 10, 30, 5 and 20 add
    // 10, 20, 0 and 15, so the counter ends at 45: after a restart, bytes moved again count again.
    if (done >= *last) counter->fetch_add(done - *last);
    *last = done;
  };
}

}  // namespace quarn::s3

#include "s3/gdrive_upload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/async/limit.hpp"
#include "core/json.hpp"
#include "core/on_strand.hpp"
#include "core/percent_encode.hpp"
#include "s3/gdrive_endpoints.hpp"
#include "s3/gdrive_upload_body.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr int DRIVE_UPLOAD_ATTEMPTS = 5;
constexpr std::string_view STALLED = "upload stalled (no bytes moved for 2 minutes)";
constexpr std::string_view SESSION_GONE = "the upload session expired — retry the upload";

asio::awaitable<void> pause(Clock* clock, milliseconds d) {
  if (clock != &app_clock() || !app_clock_is_system()) {
    clock->sleep_for(d);  // a test clock moves its virtual time and returns
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Tab and the visible ASCII characters (space to tilde) only.
bool plain_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

std::string upload_base() { return google_endpoints().drive_upload + "/files"; }

Result<std::uint64_t> local_size(const std::filesystem::path& local) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return fail(ErrorKind::Io, fmt::format("open {}: {}", local.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, fmt::format("open {}: not a regular file", local.string()));
  return static_cast<std::uint64_t>(st.st_size);
}

// Where a remote path lands: its folder (made when missing), its name and a file already there.
struct Destination {
  std::string path;  // trimmed of outer "/"
  std::string folder_id;
  std::string name;
  std::optional<FileMeta> existing;
};

asio::awaitable<Result<Destination>> find_destination(const DriveClient& client, std::string remote) {
  Destination d;
  d.path = trim_slashes(remote);
  const std::size_t cut = d.path.rfind('/');
  std::string folder = cut == std::string::npos ? std::string() : d.path.substr(0, cut);
  d.name = cut == std::string::npos ? d.path : d.path.substr(cut + 1);
  auto folder_id = co_await drive_folder_id(client, std::move(folder), true);
  if (!folder_id) co_return std::unexpected(std::move(folder_id.error()));
  if (!*folder_id) co_return fail(ErrorKind::Other, "could not create the destination folder");
  d.folder_id = std::move(**folder_id);
  auto existing = co_await drive_find_child(client, d.folder_id, d.name, ItemKind::File);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  d.existing = std::move(*existing);
  co_return d;
}

// The id of a finished upload's answer, read under `what`.
asio::awaitable<Result<std::string>> finished_id(std::string_view label, http::StreamResponse reply,
                                                 steady_clock::duration wait) {
  std::string what(label);
  auto meta = co_await read_drive_json<FileMeta>(std::move(what), std::move(reply), steady_clock::now() + wait);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  co_return std::move(meta->id);
}

// Refused answers of the session itself name the status number and the clipped body.
asio::awaitable<Error> session_refusal(std::string_view what, http::StreamResponse& reply, steady_clock::duration wait) {
  const unsigned status = reply.status;
  std::string body = co_await read_drive_body(reply, steady_clock::now() + wait);
  co_return Error(drive_status_kind(status), fmt::format("{}: HTTP {} {}", what, status, clip_600_chars(body)));
}

http::StreamRequest session_put(const std::string& uri, std::string content_range) {
  http::StreamRequest r;
  r.method = "PUT";
  r.url = uri;
  r.headers.push_back({"Content-Range", std::move(content_range)});
  return r;
}

// One attempt's request: the rest of the file from `offset`, and its answer.
asio::awaitable<Result<std::string>> send_rest(const DriveClient& client, std::string uri, std::filesystem::path local,
                                               std::uint64_t offset, std::uint64_t size, SharedCounter moved,
                                               DriveUploadLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  http::StreamRequest r = session_put(uri, fmt::format("bytes {}-{}/{}", offset, size - 1, size));
  r.source = file_range_body(ex, std::move(local), offset, size - offset, moved);
  r.source_length = size - offset;
  auto answer = co_await client.agent.send(std::move(r));
  if (!answer) co_return std::unexpected(std::move(answer.error()).context("upload stream"));
  if (answer->status != 200 && answer->status != 201)
    co_return std::unexpected(co_await session_refusal("upload stream", *answer, limits.probe_wait));
  co_return co_await finished_id("upload finish", std::move(*answer), limits.probe_wait);
}

// Reports min(size, offset + moved) every tick and ends once that value has kept still for the
// stall limit.
asio::awaitable<void> watch_attempt(SharedCounter moved, std::uint64_t offset, std::uint64_t size,
                                    DriveUploadProgress progress, DriveUploadLimits limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t last = offset;
  auto since = steady_clock::now();
  for (;;) {
    timer.expires_after(limits.tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::uint64_t value = std::min(size, offset + moved->load());
    if (progress) progress(value, size);
    const auto now = steady_clock::now();
    if (value != last) {
      last = value;
      since = now;
    } else if (now - since >= limits.stall) {
      co_return;
    }
  }
}

asio::awaitable<Result<std::string>> watched_attempt(const DriveClient& client, std::string uri,
                                                     std::filesystem::path local, std::uint64_t offset,
                                                     std::uint64_t size, DriveUploadProgress progress,
                                                     DriveUploadLimits limits) {
  auto moved = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto race = [](const DriveClient& client, std::string uri, std::filesystem::path local, std::uint64_t offset,
                 std::uint64_t size, SharedCounter moved, DriveUploadProgress progress,
                 DriveUploadLimits limits) -> asio::awaitable<Result<std::string>> {
    auto both = send_rest(client, std::move(uri), std::move(local), offset, size, moved, limits) ||
                watch_attempt(moved, offset, size, std::move(progress), limits);
    auto first = co_await std::move(both);
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return fail(ErrorKind::Timeout, std::string(STALLED));
  };
  const auto ex = co_await asio::this_coro::executor;
  auto task = race(client, std::move(uri), std::move(local), offset, size, moved, std::move(progress), limits);
  auto run = on_strand(asio::make_strand(ex), std::move(task));
  co_return co_await std::move(run);
}

// What the status probe says about the session.
struct Probed {
  std::optional<std::string> id;       // the upload had completed
  std::optional<std::uint64_t> offset;  // where the next attempt starts
  bool gone = false;
};

asio::awaitable<Probed> probe_session(const DriveClient& client, std::string uri, std::uint64_t size,
                                      DriveUploadLimits limits) {
  http::StreamRequest r = session_put(uri, fmt::format("bytes */{}", size));
  r.body = std::string();
  auto send = client.agent.send(std::move(r));
  auto sent = co_await quarn::detail::with_limit(limits.probe_wait, std::move(send));
  Probed out;
  if (!sent || !*sent) co_return out;
  http::StreamResponse& reply = **sent;
  if (reply.status == 200 || reply.status == 201) {
    auto id = co_await finished_id("upload finish", std::move(reply), limits.probe_wait);
    if (id) out.id = std::move(*id);
    co_return out;
  }
  if (reply.status == 404 || reply.status == 410) {
    out.gone = true;
    co_return out;
  }
  if (reply.status != 308) co_return out;
  const auto range = reply.header("Range");
  if (range && !plain_header_value(*range)) {
    out.offset = 0;
    co_return out;
  }
  auto next = parse_probe_range(range ? std::optional<std::string_view>(*range) : std::nullopt);
  if (next) out.offset = *next;
  co_await read_drive_body(reply, steady_clock::now() + limits.probe_wait);
  co_return out;
}

// Attempts from `offset` until one completes, the session is gone or the fifth fails; the
// attempt count is not reset by progress, so a session that keeps breaking ends.
asio::awaitable<Result<std::string>> upload_attempts(const DriveClient& client, const std::string& uri,
                                                     const std::filesystem::path& local, std::uint64_t size,
                                                     const DriveUploadProgress& progress,
                                                     const DriveUploadLimits& limits) {
  std::uint64_t offset = 0;
  for (int retries = 0;; ++retries) {
    auto done = co_await watched_attempt(client, uri, local, offset, size, progress, limits);
    if (done) co_return done;
    if (retries == DRIVE_UPLOAD_ATTEMPTS - 1) co_return done;
    co_await pause(client.clock, std::chrono::seconds(2 << retries));
    Probed probed = co_await probe_session(client, uri, size, limits);
    if (probed.id) co_return std::move(*probed.id);
    if (probed.gone) co_return fail(ErrorKind::NotFound, std::string(SESSION_GONE));
    if (probed.offset && *probed.offset < size) offset = *probed.offset;
  }
}

asio::awaitable<Result<std::string>> upload_empty_at(const DriveClient& client, const Destination& d) {
  auto id = co_await drive_upload_empty(client, d.folder_id, d.name, d.existing);
  if (!id) co_return id;
  remember_drive_id(*client.ids, d.path, *id, false);
  co_return id;
}

asio::awaitable<Result<std::string>> send_payload(const DriveClient& client, std::string uri, http::BodySource body,
                                                  std::uint64_t length, DriveUploadLimits limits) {
  http::StreamRequest r = session_put(uri, fmt::format("bytes 0-{}/{}", length - 1, length));
  r.source = std::move(body);
  r.source_length = length;
  auto answer = co_await client.agent.send(std::move(r));
  if (!answer) co_return std::unexpected(std::move(answer.error()).context("probe upload"));
  if (answer->status != 200 && answer->status != 201)
    co_return std::unexpected(co_await session_refusal("probe upload", *answer, limits.probe_wait));
  co_return co_await finished_id("probe upload", std::move(*answer), limits.probe_wait);
}

}  // namespace

asio::awaitable<Result<std::string>> drive_start_resumable(const DriveClient& client,
                                                           std::optional<std::string> existing_id, std::uint64_t size,
                                                           std::string folder_id, std::string name) {
  std::string url, method, body;
  if (existing_id) {
    method = "PATCH";
    url = fmt::format("{}/{}?uploadType=resumable", upload_base(), percent_encode_path(*existing_id));
    body = "{}";
  } else {
    method = "POST";
    url = upload_base() + "?uploadType=resumable";
    body = "{\"name\":" + json::quote(name) + ",\"parents\":[" + json::quote(folder_id) + "]}";
  }
  DriveRecipe recipe = [url = std::move(url), method = std::move(method), body = std::move(body), size] {
    http::StreamRequest r;
    r.method = method;
    r.url = url;
    r.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
    r.headers.push_back({"X-Upload-Content-Type", "application/octet-stream"});
    r.headers.push_back({"X-Upload-Content-Length", std::to_string(size)});
    r.body = body;
    return r;
  };
  std::string what = "initiate resumable upload";
  auto answer = co_await drive_send(client, std::move(recipe), what, client.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const unsigned status = answer->status;
  std::string reply = co_await read_drive_body(*answer, steady_clock::now() + client.call_timeout);
  if (status < 200 || status > 299) co_return std::unexpected(drive_http_error(what, status, reply));
  const auto location = answer->header("Location");
  if (!location || location->empty() || !plain_header_value(*location))
    co_return fail(ErrorKind::Invalid, "initiate resumable upload: no session URI");
  co_return *location;
}

asio::awaitable<Result<std::string>> drive_upload_empty(const DriveClient& client, std::string folder_id,
                                                        std::string name, std::optional<FileMeta> existing) {
  DriveRecipe recipe;
  std::string what;
  if (existing) {
    what = "files.update (empty)";
    recipe = [url = fmt::format("{}/{}?uploadType=media&fields=id", upload_base(), percent_encode_path(existing->id))] {
      http::StreamRequest r;
      r.method = "PATCH";
      r.url = url;
      r.body = std::string();
      return r;
    };
  } else {
    what = "files.create (empty)";
    std::string body = "{\"name\":" + json::quote(name) + ",\"parents\":[" + json::quote(folder_id) + "]}";
    recipe = [url = drive_url("/files", {{"fields", "id"}}), body = std::move(body)] {
      http::StreamRequest r;
      r.method = "POST";
      r.url = url;
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = body;
      return r;
    };
  }
  auto answer = co_await drive_send(client, std::move(recipe), what, client.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::string label = "empty upload";
  co_return co_await read_id_reply(std::move(*answer), std::move(label));
}

asio::awaitable<Result<void>> drive_upload_file(const DriveClient& client, std::filesystem::path local,
                                                std::string remote, DriveUploadProgress progress,
                                                DriveUploadLimits limits) {
  auto size = local_size(local);
  if (!size) co_return std::unexpected(std::move(size.error()));
  if (progress) progress(0, *size);
  auto dest = co_await find_destination(client, std::move(remote));
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  if (*size == 0) {
    auto id = co_await upload_empty_at(client, *dest);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (progress) progress(0, 0);
    co_return Result<void>{};
  }
  auto existing_id = dest->existing ? std::optional<std::string>(dest->existing->id) : std::nullopt;
  auto uri = co_await drive_start_resumable(client, std::move(existing_id), *size, dest->folder_id, dest->name);
  if (!uri) co_return std::unexpected(std::move(uri.error()));
  auto id = co_await upload_attempts(client, *uri, local, *size, progress, limits);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (progress) progress(*size, *size);
  remember_drive_id(*client.ids, dest->path, std::move(*id), false);
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> drive_upload_bytes(const DriveClient& client, std::string remote,
                                                        http::BodySource body, std::uint64_t length,
                                                        DriveUploadLimits limits) {
  auto dest = co_await find_destination(client, std::move(remote));
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  if (length == 0) co_return co_await upload_empty_at(client, *dest);
  auto existing_id = dest->existing ? std::optional<std::string>(dest->existing->id) : std::nullopt;
  auto uri = co_await drive_start_resumable(client, std::move(existing_id), length, dest->folder_id, dest->name);
  if (!uri) co_return std::unexpected(std::move(uri.error()));
  auto send = send_payload(client, std::move(*uri), std::move(body), length, limits);
  auto sent = co_await quarn::detail::with_limit(limits.bytes_deadline, std::move(send));
  if (!sent) co_return fail(ErrorKind::Timeout, "probe upload timed out");
  if (!*sent) co_return std::move(*sent);
  remember_drive_id(*client.ids, dest->path, **sent, false);
  co_return std::move(*sent);
}

asio::awaitable<Result<std::string>> drive_upload_bytes(const DriveClient& client, std::string remote, std::string data,
                                                        DriveUploadLimits limits) {
  const std::uint64_t length = data.size();
  auto body = memory_body(std::make_shared<const std::string>(std::move(data)),
                          std::make_shared<std::atomic<std::uint64_t>>(0));
  co_return co_await drive_upload_bytes(client, std::move(remote), std::move(body), length, limits);
}

}  // namespace quarn::s3

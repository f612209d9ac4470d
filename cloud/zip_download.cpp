#include "cloud/zip_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "cloud/request.hpp"
#include "core/clock.hpp"
#include "core/percent_encode.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace quarn::cloud {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds BUSY_STEP{250};
constexpr milliseconds BUSY_CAP{5000};

// A test clock moves its virtual time and returns; the system clock waits on a timer.
asio::awaitable<void> pause(milliseconds d) {
  if (!app_clock_is_system()) {
    app_clock().sleep_for(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::unexpected<CloudError> zip_failure(ErrorKind kind, std::string text) {
  return std::unexpected(CloudError::message(kind, std::move(text)));
}

// Every retry sends the token of the first attempt.
TokenSource token_once(TokenSource source) {
  struct Held {
    std::mutex mutex;
    std::optional<std::string> token;
  };
  auto held = std::make_shared<Held>();
  return [source = std::move(source), held]() -> asio::awaitable<Result<std::string>> {
    {
      std::lock_guard lock(held->mutex);
      if (held->token) co_return *held->token;
    }
    if (!source) co_return fail(ErrorKind::Auth, "no sign-in");
    auto fetching = source();
    auto got = co_await std::move(fetching);
    if (got) {
      std::lock_guard lock(held->mutex);
      held->token = *got;
    }
    co_return got;
  };
}

}  // namespace

asio::awaitable<CloudResult<std::uint64_t>> download_zip(const CloudClient& caller, std::string cloud_path, fs::path final_path,
                                                         ProgressFn progress) {
  CloudClient client = caller;
  client.token = token_once(caller.token);
  const std::string url = client.base_url + "/zip?path=" + percent_encode_path(cloud_path);
  const auto started = app_clock().mono_now();
  const auto window = busy_retry_secs();
  std::uint32_t refusals = 0;

  std::optional<http::StreamResponse> answer;
  for (;;) {
    http::StreamRequest request;
    request.url = url;
    auto sending = send_authorized(client, std::move(request), "download zip");
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status >= 200 && reply->status <= 299) {
      answer.emplace(std::move(*reply));
      break;
    }
    if (!reply->header("x-quarn-busy")) {
      CloudError refused = co_await read_cloud_reply(*reply);
      co_return std::unexpected(std::move(refused));
    }
    ++refusals;
    const unsigned status = reply->status;
    const auto hub_wait = co_await retry_after_delay(*reply);
    const milliseconds wait = std::min(std::max(hub_wait.value_or(milliseconds(0)), BUSY_STEP * refusals), BUSY_CAP);
    const auto spent = std::chrono::duration_cast<milliseconds>(app_clock().mono_now() - started);
    if (spent + wait > window) {
      CloudError gave_up = CloudError::refusal(
          status, fmt::format("server busy \u2014 the archive was refused {} times over {} s "
                              "(QUARN_CLOUD_BUSY_RETRY_SECS raises the window)",
                              refusals, window.count()));
      gave_up.busy = true;
      co_return std::unexpected(std::move(gave_up));
    }
    co_await pause(wait);
  }

  auto declared = zip_total_bytes(answer->headers);
  if (!declared) co_return std::unexpected(std::move(declared.error()));
  const std::uint64_t total = *declared;

  const fs::path tmp = zip_partial_path(final_path);
  auto creating = create_partial(final_path, tmp, tmp);
  auto opened = co_await std::move(creating);
  if (!opened) co_return zip_failure(opened.error().kind, opened.error().message);
  PartialFile partial;
  partial.path = tmp;
  partial.fd = *opened;

  auto written = [progress, total](std::uint64_t done) {
    if (progress && *progress) (*progress)(done, total);
  };
  auto copying = write_body_to_file(*answer, partial.fd, disk_piece_bytes(client), total, std::move(written));
  auto copied = co_await std::move(copying);
  if (!copied) {
    using Step = BodyToFileFailure::Step;
    const auto& failure = copied.error();
    if (failure.step == Step::TooLong)
      co_return zip_failure(ErrorKind::Invalid,
                            fmt::format("download zip: archive longer than the declared {} bytes", total));
    if (failure.step == Step::Write)
      co_return zip_failure(ErrorKind::Io, "write archive: " + failure.error.message);
    co_return zip_failure(ErrorKind::ConnectionLost, fmt::format("download zip: {} (after {} of {} bytes)",
                                                                 failure.error.message, failure.written, total));
  }
  const std::uint64_t received = *copied;
  if (received != total)
    co_return zip_failure(ErrorKind::ConnectionLost,
                          fmt::format("download zip: the archive ended after {} of {} bytes", received, total));

  auto place = [fd = partial.fd, tmp, final_path]() -> Result<void> {
    if (::fsync(fd->get()) != 0) return fail(ErrorKind::Io, fmt::format("write archive: {}", std::strerror(errno)));
    if (const int err = fd->close(); err != 0)
      return fail(ErrorKind::Io, fmt::format("write archive: {}", std::strerror(err)));
    if (::rename(tmp.c_str(), final_path.c_str()) != 0)
      return fail(ErrorKind::Io,
                  fmt::format("rename {} \u2192 {}: {}", tmp.string(), final_path.string(), std::strerror(errno)));
    return {};
  };
  auto placed = co_await spawn_blocking(std::move(place));
  if (!placed) co_return zip_failure(placed.error().kind, placed.error().message);
  partial.kept = true;
  co_return total;
}

}  // namespace quarn::cloud

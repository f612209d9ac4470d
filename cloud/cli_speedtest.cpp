#include "cloud/cli_speedtest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/dispatch.hpp"
#include "cloud/download.hpp"
#include "cloud/files.hpp"
#include "cloud/request.hpp"
#include "cloud/speedtest.hpp"
#include "core/async/all_together.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1048576;

using Leg = asio::awaitable<CloudResult<void>>;

asio::awaitable<CloudResult<void>> upload_leg(CloudClient client, std::string local, std::string remote) {
  auto uploading = dispatch_upload(nullptr, std::move(local), std::move(remote), client);
  co_return co_await std::move(uploading);
}

asio::awaitable<CloudResult<void>> download_leg(CloudClient client, std::string remote, fs::path local) {
  auto fetching = download_to_path(nullptr, std::move(remote), std::move(local), client);
  co_return co_await std::move(fetching);
}

fs::path temp_root() {
  const auto env = env_value("TMPDIR");
  return env && !env->empty() ? fs::path(*env) : fs::path("/tmp");
}

struct Timings {
  double up1 = 0, upn = 0, dn1 = 0, dnn = 0;
  std::optional<std::string> protocol;
  std::optional<double> quic_secs;
};

// The legs in order, stopping at the first failing one of the four; `made` names each object
// before its first upload.
asio::awaitable<CloudResult<Timings>> measure(const CloudClient& https, const CloudClient& caller, const fs::path& scratch,
                                             std::uint32_t n, std::vector<std::string>& made) {
  const std::string folder(SPEEDTEST_FOLDER);
  const std::string payload = (scratch / "payload.bin").string();
  const std::string single = folder + "/single";
  Timings t;

  auto start = app_clock().mono_now();
  made.push_back(single);
  auto up1 = upload_leg(https, payload, single);
  if (auto r = co_await std::move(up1); !r) co_return std::unexpected(std::move(r.error()));
  t.up1 = elapsed_secs(start);

  std::vector<Leg> legs;
  for (std::uint32_t i = 0; i < n; ++i) {
    made.push_back(fmt::format("{}/p{}", folder, i));
    legs.push_back(upload_leg(https, payload, made.back()));
  }
  start = app_clock().mono_now();
  auto upn = all_together(std::move(legs));
  if (auto r = co_await std::move(upn); !r) co_return std::unexpected(std::move(r.error()));
  t.upn = elapsed_secs(start);

  start = app_clock().mono_now();
  auto dn1 = download_leg(https, single, scratch / "single.bin");
  if (auto r = co_await std::move(dn1); !r) co_return std::unexpected(std::move(r.error()));
  t.dn1 = elapsed_secs(start);

  legs.clear();
  for (std::uint32_t i = 0; i < n; ++i)
    legs.push_back(download_leg(https, fmt::format("{}/p{}", folder, i), scratch / fmt::format("out{}.bin", i)));
  start = app_clock().mono_now();
  auto dnn = all_together(std::move(legs));
  if (auto r = co_await std::move(dnn); !r) co_return std::unexpected(std::move(r.error()));
  t.dnn = elapsed_secs(start);
  t.protocol = last_protocol(https);

  if (caller.quic) {
    CloudClient quic = https;
    quic.quic = true;
    quic.quic_force = true;
    made.push_back(folder + "/quic");
    start = app_clock().mono_now();
    auto q = upload_leg(quic, payload, made.back());
    // A failed upload, or one the dispatch sent over HTTPS, gives no QUIC figure and fails nothing.
    if (auto r = co_await std::move(q); r) {
      const double secs = elapsed_secs(start);
      const auto label = last_protocol(quic);
      if (label && label->find("QUIC") != std::string::npos) t.quic_secs = secs;
    }
  }
  co_return t;
}

}  // namespace

asio::awaitable<CloudResult<CloudSpeedtestOutcome>> run_cli_cloud_speedtest(const CloudClient& client, std::uint64_t mb,
                                                                            std::uint32_t parallel) {
  const std::uint32_t n = speedtest_streams(parallel);
  const std::uint64_t bytes = std::max<std::uint64_t>(mb, 1) > std::numeric_limits<std::uint64_t>::max() / MiB
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : std::max<std::uint64_t>(mb, 1) * MiB;
  CloudClient https = client;
  https.parallel = 1;
  https.parallel_fixed = true;
  https.quic = false;

  std::uint8_t random[8];
  random_bytes(random);
  std::uint64_t tag = 0;
  for (const auto b : random) tag = tag << 8 | b;
  const fs::path scratch = temp_root() / fmt::format("quarn-cloud-st-{}-{:016x}", ::getpid(), tag);
  if (::mkdir(scratch.c_str(), 0700) != 0)
    co_return std::unexpected(
        CloudError::message(ErrorKind::Io, fmt::format("speedtest scratch dir: {}", std::strerror(errno))));
  const auto remove_scratch = [scratch]() -> asio::awaitable<void> {
    auto removing = spawn_blocking([scratch]() -> Result<void> {
      std::error_code ec;
      fs::remove_all(scratch, ec);
      return {};
    });
    (void)co_await std::move(removing);
  };

  auto writing = write_zero_file(scratch / "payload.bin", bytes);
  if (auto written = co_await std::move(writing); !written) {
    co_await remove_scratch();
    co_return std::unexpected(std::move(written.error()));
  }

  std::vector<std::string> made;
  auto measuring = measure(https, client, scratch, n, made);
  auto measured = co_await std::move(measuring);
  // By name only: a user's own files under the test folder stay.
  for (const auto& remote : made) {
    auto deleting = cloud_delete(https, remote, false);
    (void)co_await std::move(deleting);
  }
  co_await remove_scratch();
  if (!measured) co_return std::unexpected(std::move(measured.error()));

  const double b = static_cast<double>(bytes);
  const double nb = static_cast<double>(std::uint64_t{n} * bytes);
  CloudSpeedtestReport report;
  report.mb = mb;
  report.parallel = n;
  report.single_up_bps = b / measured->up1;
  report.parallel_up_bps = nb / measured->upn;
  report.single_down_bps = b / measured->dn1;
  report.parallel_down_bps = nb / measured->dnn;
  report.protocol = measured->protocol;
  if (measured->quic_secs) report.quic_up_bps = b / *measured->quic_secs;

  SpeedtestRecord record;
  record.mb = mb;
  record.parallel = n;
  record.single_up_bps = report.single_up_bps;
  record.parallel_up_bps = report.parallel_up_bps;
  record.single_down_bps = report.single_down_bps;
  record.parallel_down_bps = report.parallel_down_bps;
  record.protocol = report.protocol;
  record.quic_up_bps = report.quic_up_bps;
  Result<void> stored = remember_speedtest(client.base_url, record);
  co_return CloudSpeedtestOutcome{std::move(report), std::move(stored)};
}

}  // namespace quarn::cloud

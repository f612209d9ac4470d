/*
 * Measures cloud throughput by timing whole transfers of zero-filled files and turns the timings
 * into a stored record. run_cloud_speedtest prepares a scratch folder and a one-request client,
 * cloud_speedtest runs the phases, and speedtest_sizes and speedtest_record do the arithmetic
 * before and after them. The phases depend on their order: the downloads fetch the objects that
 * the uploads left in storage, and the QUIC upload can reuse the payload file of the single
 * upload. The list of remote paths is filled through a reference, so cleanup knows what to delete
 * even when the measurement fails midway.
 */
#include "cloud/speedtest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/dispatch.hpp"
#include "cloud/download.hpp"
#include "cloud/files.hpp"
#include "core/async/all_together.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

constexpr double MIN_SECS = 0.000001;
constexpr double TARGET_FACTOR = 5;
constexpr std::uint64_t MiB = 1048576;

// Casting a double that does not fit the integer type is undefined, so both ends are handled
// before the cast. The negated comparison also sends NaN to 0, and the large literal rounds to
// 2^64 as a double, so >= catches every value that is too big.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The arguments are taken by value because an awaitable does not start until it is awaited, when a
// caller's temporaries may be gone. For the same reason the clock starts with the transfer itself,
// not when the leg is put in a list.
asio::awaitable<CloudResult<double>> timed_upload(CloudClient client, std::string local, std::string remote) {
  const auto start = app_clock().mono_now();
  auto uploading = dispatch_upload(nullptr, std::move(local), std::move(remote), client);
  auto sent = co_await std::move(uploading);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return elapsed_secs(start);
}

asio::awaitable<CloudResult<double>> timed_download(CloudClient client, std::string remote, std::filesystem::path local) {
  const auto start = app_clock().mono_now();
  auto fetching = download_to_path(nullptr, std::move(remote), std::move(local), client);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return elapsed_secs(start);
}

// Runs the N transfers as tasks of this one and waits for all; the seconds over all of them, or
// the first failure in index order.
asio::awaitable<CloudResult<double>> all_at_once(std::vector<asio::awaitable<CloudResult<double>>> legs) {
  // One clock spans the whole set, and the legs' own times are dropped: two overlapping legs of 4
  // and 5 seconds count as about 5 seconds, not 9.
  const auto start = app_clock().mono_now();
  auto together = all_together(std::move(legs));
  if (auto r = co_await std::move(together); !r) co_return std::unexpected(std::move(r.error()));
  co_return elapsed_secs(start);
}

// An unreadable length becomes the largest value, which cannot equal a QUIC payload size, so the
// caller writes the file anew instead of failing.
std::uint64_t file_length(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? std::numeric_limits<std::uint64_t>::max() : n;
}

// An empty TMPDIR counts as unset; otherwise the scratch path would be relative to the working
// directory.
std::filesystem::path temp_root() {
  const auto env = env_value("TMPDIR");
  return env && !env->empty() ? std::filesystem::path(*env) : std::filesystem::path("/tmp");
}

}  // namespace

// A request of 0 becomes 1 and 40 becomes 16. The lower bound also keeps speedtest_sizes from
// dividing by zero.
std::uint32_t speedtest_streams(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 1, SPEEDTEST_MAX_STREAMS); }

SpeedtestSizes speedtest_sizes(std::uint64_t probe_size, double probe_secs, std::uint32_t streams) {
  const double secs = std::max(probe_secs, MIN_SECS);
  // A probe of 8 MiB in 2 seconds runs at 4 MiB/s, so the target is 20 MiB and four streams get 5
  // MiB each. A probe of 2 MiB in 4 seconds gives a target of 2.5 MiB; a quarter of that is below
  // the stream minimum, so each stream gets 1 MiB and together they move more than the target.
  const std::uint64_t target =
      std::clamp(to_u64(static_cast<double>(probe_size) / secs * TARGET_FACTOR), SPEEDTEST_MIN_SIZE, SPEEDTEST_MAX_SIZE);
  return {target, std::max(target / speedtest_streams(streams), SPEEDTEST_MIN_STREAM_SIZE)};
}

// Expects the stream count that really ran, since it is not clamped here, and nonzero durations,
// which elapsed_secs provides. Four streams of 5 MiB finishing together in 2 seconds give a
// parallel rate of 10 MiB/s.
SpeedtestRecord speedtest_record(const SpeedRun& run, std::uint32_t streams) {
  const double moved = static_cast<double>(run.per_stream_size) * streams;
  SpeedtestRecord r;
  // Whole MiB, rounded down: 2.5 MiB is recorded as 2.
  r.mb = std::max<std::uint64_t>(run.single_size / MiB, 1);
  r.parallel = streams;
  r.single_up_bps = static_cast<double>(run.single_size) / run.single_up_secs;
  r.parallel_up_bps = moved / run.parallel_up_secs;
  r.single_down_bps = static_cast<double>(run.single_down_size) / run.single_down_secs;
  r.parallel_down_bps = moved / run.parallel_down_secs;
  r.protocol = run.protocol;
  r.quic_up_bps = run.quic_rate;
  return r;
}

asio::awaitable<CloudResult<void>> write_zero_file(std::filesystem::path path, std::uint64_t n) {
  auto writing = spawn_blocking([path = std::move(path), n]() -> Result<void> {
    // Cutting an old file to nothing before it is extended makes every byte read as zero, whatever
    // a larger earlier payload held.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.ok()) return fail(ErrorKind::Io, std::strerror(errno));
    if (::ftruncate(fd.get(), static_cast<off_t>(n)) != 0) return fail(ErrorKind::Io, std::strerror(errno));
    // Closing by hand instead of leaving it to the destructor lets an error reported at close
    // reach the caller.
    if (const int err = fd.close(); err != 0) return fail(ErrorKind::Io, std::strerror(err));
    return {};
  });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(CloudError::from(written.error(), "temp file"));
  co_return CloudResult<void>{};
}

// Callers divide by this result, so two equal clock readings must not give zero.
double elapsed_secs(std::chrono::steady_clock::time_point start) {
  return std::max(std::chrono::duration<double>(app_clock().mono_now() - start).count(), MIN_SECS);
}

SpeedtestPaths speedtest_paths(const std::filesystem::path& scratch, std::uint32_t streams) {
  SpeedtestPaths p;
  p.remote_folder = std::string(SPEEDTEST_FOLDER);
  p.remote_single = p.remote_folder + "/single";
  p.remote_quic = p.remote_folder + "/quic";
  p.payload = scratch / "payload.bin";
  p.parallel_payload = scratch / "payload-p.bin";
  p.single_download = scratch / "single.bin";
  // Index i ties a remote object to its local download file. cloud_speedtest indexes both lists up
  // to its clamped stream count, so the paths must be built for at least that many streams.
  for (std::uint32_t i = 0; i < streams; ++i) {
    p.remote_parallel.push_back(fmt::format("{}/p{}", p.remote_folder, i));
    p.parallel_downloads.push_back(scratch / fmt::format("out{}.bin", i));
  }
  return p;
}

// The reference parameters must stay alive until the awaitable finishes. The clamped stream count
// is written back through streams for the caller to use in the record.
asio::awaitable<CloudResult<SpeedRun>> cloud_speedtest(SpeedtestPhase on_phase, const CloudClient& single,
                                                       const CloudClient& caller, const SpeedtestPaths& paths,
                                                       std::uint32_t& streams, std::vector<std::string>& made,
                                                       const jobs::CancelSlot* cancel) {
  streams = speedtest_streams(streams);
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->cancelled(); };
  const auto stop = [] { return std::unexpected(CloudError::message(ErrorKind::Cancelled, "cancelled")); };
  const auto phase = [&on_phase](std::string_view label) {
    if (on_phase) on_phase(label);
  };
  // The single object is uploaded several times but needs deleting once, so a path already in the
  // list is not added again.
  const auto note = [&made](const std::string& remote) {
    if (std::find(made.begin(), made.end(), remote) == made.end()) made.push_back(remote);
  };
  const std::string payload = paths.payload.string();
  SpeedRun run;

  phase("up1");
  std::uint64_t probed = 0;
  double probe_secs = 0;
  note(paths.remote_single);
  // Each probe overwrites the same remote object, and the last one counts. With 2 MiB in 0.4
  // seconds and 8 MiB in 1.6 seconds the loop stops at 8 MiB, since 1.6 reaches the stop limit,
  // and the target becomes 25 MiB.
  for (const std::uint64_t size : SPEEDTEST_PROBES) {
    if (cancelled()) co_return stop();
    auto writing = write_zero_file(paths.payload, size);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    auto sending = timed_upload(single, payload, paths.remote_single);
    auto secs = co_await std::move(sending);
    if (!secs) co_return std::unexpected(std::move(secs.error()));
    probed = size;
    probe_secs = *secs;
    if (probe_secs >= SPEEDTEST_PROBE_STOP_SECS) break;
  }
  const SpeedtestSizes sizes = speedtest_sizes(probed, probe_secs, streams);
  run.single_size = probed;
  run.single_up_secs = probe_secs;
  // A last probe that already reaches the target doubles as the measurement: 2 MiB in 10 seconds
  // gives a target clamped to 2 MiB, so nothing is sent again. Either way the remote object ends
  // up single_size bytes long.
  if (probed < sizes.target) {
    if (cancelled()) co_return stop();
    auto writing = write_zero_file(paths.payload, sizes.target);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    auto sending = timed_upload(single, payload, paths.remote_single);
    auto secs = co_await std::move(sending);
    if (!secs) co_return std::unexpected(std::move(secs.error()));
    run.single_size = sizes.target;
    run.single_up_secs = *secs;
  }
  run.per_stream_size = sizes.per_stream;

  if (cancelled()) co_return stop();
  phase("upn");
  {
    auto writing = write_zero_file(paths.parallel_payload, sizes.per_stream);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    std::vector<asio::awaitable<CloudResult<double>>> legs;
    for (std::uint32_t i = 0; i < streams; ++i) {
      // Every path is noted while the legs are being built, before any of them runs, so one
      // failing leg does not hide the others' objects from cleanup.
      note(paths.remote_parallel[i]);
      legs.push_back(timed_upload(single, paths.parallel_payload.string(), paths.remote_parallel[i]));
    }
    auto sending = all_at_once(std::move(legs));
    auto secs = co_await std::move(sending);
    if (!secs) co_return std::unexpected(std::move(secs.error()));
    run.parallel_up_secs = *secs;
  }

  if (cancelled()) co_return stop();
  phase("dn1");
  {
    auto fetching = timed_download(single, paths.remote_single, paths.single_download);
    auto secs = co_await std::move(fetching);
    if (!secs) co_return std::unexpected(std::move(secs.error()));
    // The size is not measured again: the object fetched is the one the last single upload wrote.
    run.single_down_size = run.single_size;
    run.single_down_secs = *secs;
  }

  if (cancelled()) co_return stop();
  phase("dnn");
  {
    std::vector<asio::awaitable<CloudResult<double>>> legs;
    for (std::uint32_t i = 0; i < streams; ++i)
      legs.push_back(timed_download(single, paths.remote_parallel[i], paths.parallel_downloads[i]));
    auto fetching = all_at_once(std::move(legs));
    auto secs = co_await std::move(fetching);
    if (!secs) co_return std::unexpected(std::move(secs.error()));
    run.parallel_down_secs = *secs;
  }
  // Read before the QUIC phase, because copies of a client share the slot that holds the label and
  // the next upload could replace it.
  run.protocol = last_protocol(single);

  if (cancelled()) co_return stop();
  // The caller's switch is asked, since single has its own turned off.
  if (caller.quic) {
    phase("quic");
    CloudClient quic = single;
    quic.quic = true;
    quic.quic_force = true;
    const std::uint64_t q = std::max(sizes.target, SPEEDTEST_MIN_QUIC_SIZE);
    // After the single upload the file holds the target or a larger last probe. With a target of
    // 20 MiB it fits as it is; with 5 MiB it is rewritten, because the QUIC payload is at least 16
    // MiB.
    if (file_length(paths.payload) != q) {
      auto writing = write_zero_file(paths.payload, q);
      if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    }
    note(paths.remote_quic);
    auto sending = timed_upload(quic, payload, paths.remote_quic);
    // A failed or HTTPS-borne upload gives no QUIC figure and fails nothing.
    if (auto secs = co_await std::move(sending); secs) {
      const auto label = last_protocol(quic);
      if (label && label->find("QUIC") != std::string::npos) run.quic_rate = static_cast<double>(q) / *secs;
    }
  }
  co_return run;
}

asio::awaitable<CloudResult<SpeedtestOutcome>> run_cloud_speedtest(const CloudClient& client, std::uint32_t streams,
                                                                   SpeedtestPhase on_phase,
                                                                   const jobs::CancelSlot* cancel) {
  std::uint32_t n = speedtest_streams(streams);
  CloudClient single = client;
  single.parallel = 1;
  single.parallel_fixed = true;
  single.quic = false;

  std::uint8_t random[8];
  random_bytes(random);
  std::uint64_t tag = 0;
  // Shifts the eight bytes into one number, first byte highest, which the folder name shows as 16
  // hexadecimal digits.
  for (const auto b : random) tag = tag << 8 | b;
  const auto scratch = temp_root() / fmt::format("quarn-cloud-st-{}-{:016x}", ::getpid(), tag);
  // mkdir fails when the name exists, so a run does not share a folder with another. Returning
  // here needs no cleanup, as nothing has been made yet.
  if (::mkdir(scratch.c_str(), 0700) != 0)
    co_return std::unexpected(
        CloudError::message(ErrorKind::Io, fmt::format("speedtest scratch dir: {}", std::strerror(errno))));

  const SpeedtestPaths paths = speedtest_paths(scratch, n);
  std::vector<std::string> made;
  auto measuring = cloud_speedtest(std::move(on_phase), single, client, paths, n, made, cancel);
  // The result is kept rather than returned at once, so that the deletions below also run after a
  // failure or a cancel.
  auto measured = co_await std::move(measuring);

  // Only what this run made goes; a user's own files beside it stay.
  for (const auto& remote : made) {
    // The outcome is ignored: a noted path may have no object if its upload failed, and a failed
    // deletion must not spoil a good measurement.
    auto deleting = cloud_delete(single, remote, false);
    (void)co_await std::move(deleting);
  }
  auto removing = spawn_blocking([scratch]() -> Result<void> {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return {};
  });
  (void)co_await std::move(removing);

  if (!measured) co_return std::unexpected(std::move(measured.error()));
  // A run cancelled after its last transfer stores nothing either.
  if (cancel != nullptr && cancel->cancelled())
    co_return std::unexpected(CloudError::message(ErrorKind::Cancelled, "cancelled"));
  SpeedtestRecord record = speedtest_record(*measured, n);
  // remember_speedtest stamps its own copy of the record, so this sets the time in the one handed
  // back. The two can differ if the clock ticks in between.
  record.at = static_cast<std::int64_t>(std::min<std::uint64_t>(unix_now_seconds(), INT64_MAX));
  Result<void> stored = remember_speedtest(client.base_url, record);
  co_return SpeedtestOutcome{std::move(record), std::move(stored)};
}

}  // namespace quarn::cloud

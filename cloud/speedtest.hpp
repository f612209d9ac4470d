#pragma once
// The cloud speed test of the daemon and the GUI: a probe sizes the payloads so that each measured
// transfer lasts about five seconds, then one upload stream, N parallel upload streams, one
// download stream, N parallel download streams and, when the client has QUIC on, one upload over
// the plane are timed. The result is stored as the hub's speed record, which later steers the
// multipart fan-out and the choice of QUIC. Only the objects the run made are deleted afterwards,
// so a user's own files under the test folder survive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/store.hpp"
#include "core/jobs/job_handle.hpp"

namespace quarn::cloud {

inline constexpr std::string_view SPEEDTEST_FOLDER = ".quarn-speedtest";
inline constexpr std::uint64_t SPEEDTEST_PROBES[] = {2097152, 8388608, 33554432};
inline constexpr double SPEEDTEST_PROBE_STOP_SECS = 1.5;
inline constexpr std::uint64_t SPEEDTEST_MIN_SIZE = 2097152;
inline constexpr std::uint64_t SPEEDTEST_MAX_SIZE = 33554432;
inline constexpr std::uint64_t SPEEDTEST_MIN_STREAM_SIZE = 1048576;
inline constexpr std::uint64_t SPEEDTEST_MIN_QUIC_SIZE = 16777216;
inline constexpr std::uint32_t SPEEDTEST_MAX_STREAMS = 16;

// The raw measurement: sizes in bytes, durations in seconds.
struct SpeedRun {
  std::uint64_t single_size = 0;
  double single_up_secs = 0;
  std::uint64_t per_stream_size = 0;
  double parallel_up_secs = 0;  // all N uploads together
  std::uint64_t single_down_size = 0;
  double single_down_secs = 0;
  double parallel_down_secs = 0;  // all N downloads together
  std::optional<std::string> protocol;  // the lane's label after the parallel downloads
  std::optional<double> quic_rate;      // bytes per second; none unless the plane confirmed the upload
};

struct SpeedtestSizes {
  std::uint64_t target = 0;      // T: what takes about five seconds at the probed rate
  std::uint64_t per_stream = 0;  // P: each parallel payload
  friend bool operator==(const SpeedtestSizes&, const SpeedtestSizes&) = default;
};

// The requested stream count within 1..=16.
std::uint32_t speedtest_streams(std::uint32_t requested);
// From the last probe: T = size ÷ secs × 5 within 2..=32 MiB, P = max(T ÷ streams, 1 MiB).
SpeedtestSizes speedtest_sizes(std::uint64_t probe_size, double probe_secs, std::uint32_t streams);
// The record of a finished run (rates in bytes per second; `at` left for the store to stamp).
SpeedtestRecord speedtest_record(const SpeedRun& run, std::uint32_t streams);

// Replaces `path` with `n` zero bytes (a file extended to its size, nothing held in memory), on
// the blocking pool; "temp file: <cause>".
boost::asio::awaitable<CloudResult<void>> write_zero_file(std::filesystem::path path, std::uint64_t n);
// Seconds since `start` on the app clock, at least 0.000001.
double elapsed_secs(std::chrono::steady_clock::time_point start);

// A phase starts: "up1", "upn", "dn1", "dnn" or "quic".
using SpeedtestPhase = std::function<void(std::string_view)>;

// Where one run's payloads, downloads and remote objects live.
struct SpeedtestPaths {
  std::string remote_folder;
  std::string remote_single;
  std::vector<std::string> remote_parallel;  // one a stream
  std::string remote_quic;
  std::filesystem::path payload;           // the single and QUIC uploads
  std::filesystem::path parallel_payload;  // every parallel upload
  std::filesystem::path single_download;
  std::vector<std::filesystem::path> parallel_downloads;  // one a stream
};
// The paths of a run of `streams` streams in the scratch folder `scratch`.
SpeedtestPaths speedtest_paths(const std::filesystem::path& scratch, std::uint32_t streams);

// The timed transfers in their fixed order, with `single` (one request an upload, never QUIC);
// `caller`'s `quic` decides the QUIC leg. Each remote path is added to `made` before it is first
// uploaded to. A raised `cancel` ends the run before its next transfer (kind Cancelled).
boost::asio::awaitable<CloudResult<SpeedRun>> cloud_speedtest(SpeedtestPhase on_phase, const CloudClient& single,
                                                              const CloudClient& caller, const SpeedtestPaths& paths,
                                                              std::uint32_t& streams, std::vector<std::string>& made,
                                                              const jobs::CancelSlot* cancel = nullptr);

// A stored record and whether storing it worked: the figures are the caller's either way.
struct SpeedtestOutcome {
  SpeedtestRecord record;
  Result<void> stored;
};

// The whole test: a fresh scratch folder ($TMPDIR or /tmp, mode 0700), the measurement, then the
// objects it made and the scratch folder removed whatever happened; on success the record stored
// under the client's `base_url`. A failed run stores nothing, nor does one whose `cancel` was
// raised: it stops before its next transfer and still cleans up (kind Cancelled). `cancel` must
// outlive the run.
boost::asio::awaitable<CloudResult<SpeedtestOutcome>> run_cloud_speedtest(const CloudClient& client, std::uint32_t streams,
                                                                          SpeedtestPhase on_phase,
                                                                          const jobs::CancelSlot* cancel = nullptr);

}  // namespace quarn::cloud

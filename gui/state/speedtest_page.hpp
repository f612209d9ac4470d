#pragma once
// What the speed-test page's run task leaves for the page beside the speed-test client's own live
// record (phase, live rate, server name, stop flag): the last run's figures and failure text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/speedtest/speedtest.hpp"

namespace quarn::gui {

struct SpeedTestProgress {
  std::optional<double> ping_ms;
  std::optional<double> down_bps;  // bytes per second
  std::optional<double> up_bps;
  std::vector<SpeedtestLinkRate> links;
  std::optional<std::string> error;  // the last run's failure, until the next start
};

// The page's copy of both records for one frame; the frame draws from it without any lock.
struct SpeedtestSnapshot {
  std::uint8_t phase = SPEEDTEST_IDLE;
  double live_bps = 0;
  std::string server_name;
  SpeedTestProgress figures;
  std::vector<SpeedtestReport> history;  // newest first

  bool running() const { return phase >= SPEEDTEST_CONNECTING && phase <= SPEEDTEST_UP; }
};

// The history rows' lower-cased search texts, kept while the history holds the same runs (runs are
// only ever added at the front, so its length and both ends name its content).
struct HistorySearchCache {
  std::size_t size = 0;
  std::uint64_t front_ms = 0, back_ms = 0;
  std::vector<std::string> lowered;
};

// What the hardware test's tests replace: the stages' size in MiB (the report still names the
// standard 1024) and the free-space reading of a folder (none: statvfs).
struct HwBenchSeams {
  std::uint64_t mib = 1024;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
  std::function<void(std::string_view stage)> on_stage;  // sees each stage as it begins
};

}  // namespace quarn::gui

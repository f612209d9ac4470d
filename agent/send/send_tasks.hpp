#pragma once
// The sender's small background tasks: the debug heartbeat while a file waits for the receiver's
// ResumeState, the automatic zstd level of a running file, one stream of the in-session speed test
// and the catalog updates pushed while the offer changes. None of them reports an error: each ends
// quietly, and the loops that start them keep going.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/ledger/ledger_verdict.hpp"
#include "agent/loop/pacer.hpp"
#include "agent/report/progress.hpp"
#include "agent/send/send.hpp"
#include "agent/send/send_file.hpp"
#include "core/compress_plan.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

// Takes one diagnostic line without its line end; an empty sink drops it.
using PrintSink = std::function<void(std::string_view)>;

// --- Debug heartbeat while the ResumeState is awaited.

inline constexpr std::chrono::seconds RESUME_HEARTBEAT_PERIOD{5};
inline constexpr std::string_view RESUME_HEARTBEAT_LINE = "[mc-debug] hb PARKED-AT-RESUMESTATE";

// Every 5 s prints the parked line until it finds `resumed` raised.
boost::asio::awaitable<void> resume_wait_heartbeat(std::shared_ptr<std::atomic<bool>> resumed, PaceClock& clock,
                                                   PrintSink print = {});

// --- Automatic zstd level.

inline constexpr std::chrono::seconds AUTO_LEVEL_PERIOD{2};
inline constexpr std::array<std::uint8_t, 7> AUTO_LEVEL_LADDER{1, 3, 6, 9, 12, 15, 19};

// The eleven stage counters come as the ledger reads them (codec = compress, net = send).
using StageCounters = ledger::StageCounters;

// The level rule on its own: fed one tick at a time, it says when the level changes.
class AutoLevel {
 public:
  // `shared_level` is the level the workers use now; the working level is it, capped at `ceiling`.
  AutoLevel(std::uint8_t ceiling, std::uint8_t shared_level, const StageCounters& baseline);
  // One tick `dt_secs` after the previous one: the new level, or none. The baseline moves to
  // `now` whatever the outcome.
  std::optional<std::uint8_t> tick(double dt_secs, const StageCounters& now, std::uint32_t active_workers);
  std::uint8_t level() const { return level_; }
  std::uint8_t ceiling() const { return ceiling_; }

 private:
  std::uint8_t ceiling_;
  std::uint8_t level_;
  StageCounters base_;
  std::uint32_t since_change_ = 2;
};

// When the interval's next tick falls, given its start and the instant of the tick just taken:
// the first multiple of the period after `tick` (late ticks are not made up).
std::chrono::steady_clock::time_point next_interval_tick(std::chrono::steady_clock::time_point start,
                                                         std::chrono::steady_clock::time_point tick,
                                                         std::chrono::nanoseconds period);

// Until aborted: every 2 s applies AutoLevel to the record's counters and stores a changed level in
// `level`. "[compress] zstd level -> N (ceiling C)" goes to `print` when QUARN_DEBUG_COMPRESS is set.
boost::asio::awaitable<void> auto_level_task(std::shared_ptr<ProgressMeter> progress,
                                             std::shared_ptr<std::atomic<std::uint8_t>> level,
                                             std::shared_ptr<std::atomic<std::uint32_t>> active_workers,
                                             std::uint8_t ceiling, PaceClock& clock, PrintSink print = {});

// --- One stream of the in-session speed test.

inline constexpr std::size_t SPEED_TEST_PIECE = 262'144;
inline constexpr std::uint8_t SPEED_TEST_FILL = 0x5A;

// Writes `n` filler bytes in pieces of at most 256 KiB, counting each piece in the record's done and
// transferred bytes; stops early on the record's cancel flag or a failed write, then finishes the
// stream.
boost::asio::awaitable<void> speedtest_stream_writer(BiStream stream, std::uint64_t n,
                                                     std::shared_ptr<ProgressMeter> progress);

// --- Catalog updates: catalog_update_pusher, declared with the session's hooks (send.hpp).

// --- The hooks as the session uses them.

// The heartbeat and the level task on the system clock and standard error.
SendFileHooks default_send_file_hooks(PrintSink print = {});
// Fills the empty per-file loop (with the default file hooks) and speed-test writer. The catalog
// pusher stays the front end's choice: its close watch holds the connection until it closes.
void fill_default_sender_hooks(SenderHooks& hooks);

}  // namespace quarn

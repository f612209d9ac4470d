#pragma once
// The shared progress record of one transfer: counters the transfer loops add to, texts they set,
// and what the front ends read on their own schedule. Counters are lock-free atomics; every text
// member and the rate window have a mutex of their own, held only for a copy, swap or append.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Start of the current rate measurement and the byte count it started from (held twice: the rate
// computation advances one of them).
struct RateWindow {
  std::optional<std::chrono::steady_clock::time_point> start;
  double base_bytes = 0;
  double last_bytes = 0;
};

// The transfer's optional bandwidth limit; no last refill means no limit.
struct BandwidthLimit {
  double rate = 0;    // bytes per second
  double tokens = 0;  // bytes that may go now; below zero, bytes promised to callers still waiting
  std::optional<std::chrono::steady_clock::time_point> last_refill;
};

struct ProgressMeter {
  using Counter = std::atomic<std::uint64_t>;

  // Byte totals.
  Counter done_bytes{0};         // bytes of the current file or transfer that are held, resumed ones included
  Counter total_bytes{0};        // size of the current file or transfer
  Counter session_bytes{0};      // bytes moved in this session (acknowledged, or received)
  Counter transferred_bytes{0};  // second moved-bytes counter, fed with the same amounts
  // Chunk and resume counts.
  Counter done_chunks{0};
  Counter total_chunks{0};
  Counter resumed_bytes{0};  // credited because the receiver already held them

  // Stage counters, only ever increased while a phase runs: sender side, then receiver side.
  Counter read_ns{0};
  Counter read_bytes{0};
  Counter cpu_ns{0};
  Counter hash_ns{0};
  Counter compress_ns{0};
  Counter compress_bytes{0};
  Counter send_ns{0};
  Counter send_bytes{0};
  Counter verify_ns{0};
  Counter write_ns{0};
  Counter write_bytes{0};
  // Processor time of this side's busiest loop thread (the one that runs the connection's packets)
  // over the transfer, set when it ends; 0 when unmeasured.
  Counter loop_cpu_ns{0};
  // The receiver's disk-write rate as the peer reports it (bytes per second, 0 until reported), and
  // the monotonic millisecond time this side last reported its own.
  Counter peer_write_bps{0};
  Counter write_report_ms{0};

  // Size and duration (ms) of the last received file that was verified and stored.
  Counter last_file_bytes{0};
  Counter last_file_ms{0};

  Counter eta_secs{0};
  std::atomic<std::uint8_t> active{0};  // 1 while a transfer phase runs
  std::atomic<bool> peer_st_invite{false};

  // In-session speed test.
  std::atomic<std::int64_t> speedtest_bps{0};
  std::atomic<bool> speedtest_running{false};
  std::atomic<bool> speedtest_cancel{false};

  mutable std::mutex label_mutex;
  std::string label;
  // Every label the transfer set, in order, a repeat of the one before counted once: the files as
  // they began to move, for a front end that names each of them however short its turn was.
  std::vector<std::string> started_files;

  mutable std::mutex rate_mutex;
  RateWindow rate;

  mutable std::mutex limit_mutex;
  BandwidthLimit limit;

  mutable std::mutex notices_mutex;
  std::vector<std::string> notices;  // arrival order, no two equal

  mutable std::mutex own_ip_mutex;
  std::optional<std::string> own_ip;
  mutable std::mutex peer_ip_mutex;
  std::optional<std::string> peer_ip;
};

// This machine's public address as the front end looked it up, or none.
std::optional<std::string> own_pub_ip(const ProgressMeter& meter);
void set_own_pub_ip(ProgressMeter& meter, std::string_view address);
// The peer's public address as the peer reported it, or none.
std::optional<std::string> peer_pub_ip(const ProgressMeter& meter);
void set_peer_pub_ip(ProgressMeter& meter, std::string address);

// Appends each text that is not queued yet, in order.
void queue_notices(ProgressMeter& meter, const std::vector<std::string>& texts);
// The whole queue, leaving it empty.
std::vector<std::string> take_notices(ProgressMeter& meter);

// Takes a file that will not arrive out of the totals (`size` bytes in `chunks` chunks), and what it
// credited to the done counts since they stood at `bytes_before` and `chunks_before`.
void drop_file_from_totals(ProgressMeter& meter, std::uint64_t size, std::uint64_t chunks, std::uint64_t bytes_before,
                           std::uint64_t chunks_before);

// Restarts the rate window from `bytes` now; 0 removes the window.
void reset_progress(ProgressMeter& meter, std::uint64_t bytes);
// Zeroes the totals, the stage counters and the active flag and empties the label, for a new
// transfer phase. Notices, both addresses and the rate window stay.
void clear_progress(ProgressMeter& meter);

std::string copy_label(const ProgressMeter& meter);
// Sets the label; a non-empty text other than the last one stored is also added to started_files.
void store_label(ProgressMeter& meter, std::string_view text);
// The started files from position `from` on.
std::vector<std::string> started_files_from(const ProgressMeter& meter, std::size_t from);

// The stage that most likely limits a live transfer, from one side's stage counters.
enum class StageVerdict : std::uint8_t {
  SourceDisk,
  SenderCpu,
  Network,
  ReceiverCpu,
  DestDisk,
  ReceiverSide,
  SenderOrNetwork,
};
enum class TransferSide : std::uint8_t { Sender, Receiver };

// "source-disk", "sender-cpu", "network", "receiver-cpu", "dest-disk", "receiver-side",
// "sender-or-network"; the front ends look the text up under "bn." and this name.
std::string_view stage_verdict_name(StageVerdict v);
// English display text, e.g. "source disk (read)".
std::string_view stage_verdict_text(StageVerdict v);

// None until 64 MiB moved in this session (done minus resumed) and `rate` (the caller's current
// overall bytes per second) is above 1; then the one saturated stage whose neighbours are clear.
std::optional<StageVerdict> classify_bottleneck(const ProgressMeter& meter, TransferSide side, double rate);
RateWindow copy_rate_window(const ProgressMeter& meter);

}  // namespace quarn

#pragma once
// The writing side of the diagnostics ledger: the row of a finished transfer, the stored hardware
// ceilings, and the background flush that writes every queued row into one new sealed segment
// file ("ledger-<seconds>[-<n>].qrp" in the account's diagnostics folder) and then prunes segments
// older than 90 days or beyond 8 MiB in all. Without a diagnostics folder (nobody signed in, or the
// profile locked) rows stay queued for the rest of the run. Nothing here reports an error to the
// transfer that produced a row.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ledger/hw_ceilings.hpp"
#include "agent/ledger/ledger.hpp"
#include "agent/ledger/ledger_verdict.hpp"
#include "core/error.hpp"

namespace quarn {

class DataConn;
struct ProgressMeter;

// What the ledger reads of an established session (its route label and flags, and the
// connection's subflows at the time of the row).
struct LedgerRoute {
  std::string label;  // "quic-direct", "https-direct" (each maybe "-v6"), "quic-turn", "ws-relay", "https-relay"
  bool receiving = false;
  bool relayed = false;
  bool turn = false;
  bool relay_limited = false;
  bool multiconnect = false;
  bool tls_over_tcp = false;  // the session runs TLS over TCP rather than QUIC
  std::uint32_t subflow_count = 1;
  std::vector<std::uint64_t> subflow_bytes;  // per subflow, in the connection's order
};

// Fills the subflow count and the per-subflow byte counts from the connection as it stands.
void read_subflows(LedgerRoute& route, const DataConn& conn);

// Whether the interface hint may follow this session: never with multiconnect on; always on the
// sending side; on the receiving side only over QUIC with fewer than three subflows.
bool nic_hint_applies(const LedgerRoute& route);

// What a send or receive driver hands to the ledger at the end of a completed transfer.
struct TransferSummary {
  double seconds = 0;         // active time: elapsed minus the meter's verification time
  std::uint64_t bytes = 0;    // moved in this attempt
  std::uint64_t chunk_size = 0;
  std::uint64_t streams = 0;
  std::vector<double> link_rates;  // bytes per second per subflow, in order; may be empty
  ledger::Bottleneck verdict = ledger::Bottleneck::None;
};

// The transfer row for these inputs (`ts` and `net` as the row stores them).
TransferRow transfer_row(const LedgerRoute& route, const ledger::StageCounters& stages, const TransferSummary& summary,
                         std::optional<HwCeilings> hw, std::uint64_t ts, std::string net);

// The ceilings copied into every later transfer row; none clears them.
void set_hw_ceilings(std::optional<HwCeilings> ceilings);
std::optional<HwCeilings> hw_ceilings();

// With recording on: queues the transfer's row and starts a flush in the background without
// waiting for it. Never fails.
// The meter's part of a summary: active seconds (verification time taken off `elapsed`) and the
// bytes moved in this attempt (what was done beyond what was resumed).
TransferSummary meter_summary(const ProgressMeter& meter, double elapsed);

void record_transfer(const LedgerRoute& route, const ProgressMeter& meter, TransferSummary summary);

// Writes every queued row into a new segment and applies retention. Failures leave the rows
// queued (a failed write puts them back in front, the newest 2048 kept).
void flush_ledger();

// Where flushes run: the default posts them to the blocking pool. nullptr restores it.
using FlushLauncher = std::function<void(std::function<void()> flush)>;
void set_ledger_flush_launcher(FlushLauncher launcher);

struct SegmentFile {
  std::filesystem::path path;
  std::uint64_t time = 0;  // the name time
  std::uint64_t size = 0;
};

// The folder's segment files, oldest name time first; other entries are ignored.
std::vector<SegmentFile> list_segments(const std::filesystem::path& dir);

// The seconds of "ledger-<seconds>[-<anything>].qrp" (an optional "+", decimal digits, no overflow).
std::optional<std::uint64_t> parse_segment_name(std::string_view name);

inline constexpr std::uint64_t LEDGER_MAX_AGE_SECONDS = 7'776'000;  // 90 days
inline constexpr std::uint64_t LEDGER_MAX_BYTES = 8 * 1024 * 1024;

// Deletes segments more than 90 days older than `now`, then the oldest of the rest while they sum
// to more than 8 MiB. A folder that cannot be listed and failed deletions are ignored.
void apply_ledger_retention(const std::filesystem::path& dir, std::uint64_t now);

namespace detail {
// How a segment's bytes reach the file (default: write_sealed_file); nullptr restores it.
using SegmentWriter = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
void set_segment_writer(SegmentWriter writer);
}  // namespace detail

}  // namespace quarn

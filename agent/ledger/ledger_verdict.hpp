#pragma once
// The end-of-transfer advice: which pipeline stage most likely limited a transfer (judged from each
// stage's own rate against the rate the transfer achieved), and the hint that several physical
// network interfaces could be bonded. Both only queue notices; neither changes a transfer's outcome.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/loop_threads.hpp"
#include "platform/lan_addresses.hpp"

namespace quarn {

struct ProgressMeter;
enum class StageVerdict : std::uint8_t;

namespace ledger {

// A snapshot of the progress meter's eleven stage counters.
struct StageCounters {
  std::uint64_t read_ns = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t hash_ns = 0;
  std::uint64_t codec_ns = 0;
  std::uint64_t codec_bytes = 0;
  std::uint64_t net_ns = 0;
  std::uint64_t net_bytes = 0;
  std::uint64_t verify_ns = 0;
  std::uint64_t write_ns = 0;
  std::uint64_t write_bytes = 0;
  // The share of the transfer's time this side's busiest loop thread was on a processor, 0 to 1.
  double loop_busy = 0;
};

// From this share on a loop thread counts as a full core: its own queue holds the packets back more
// than the line does (on loopback a saturated QUIC thread measures 0.75 to 0.9, the rest being the
// waits between its wake-ups).
inline constexpr double LOOP_FULL_SHARE = 0.75;

StageCounters stage_counters(const ProgressMeter& meter);

// The verdict codes are stable: the ledger stores them through their slugs.
enum class Bottleneck : std::uint8_t {
  SenderCpuHash = 0,
  SenderCpuCompress = 1,
  SenderCpuHashCompress = 2,
  SourceDisk = 3,
  Network = 5,
  ReceiverCpu = 6,
  DestDisk = 7,
  ReceiverSide = 8,
  SenderOrNetwork = 9,
  None = 10,
  SenderCpuLoop = 11,
  ReceiverCpuLoop = 12,
  // The line is the bottleneck and the data went through one of the hub's relays, which hold
  // each session to their own rates.
  HubWsRelay = 13,
  HubTcpRelay = 14,
};

// "sender CPU (hash)", …; empty for None.
std::string_view bottleneck_text(Bottleneck b);

// The live meter's verdict as the ledger names it; None without one.
Bottleneck bottleneck_of(std::optional<StageVerdict> verdict);
// "sender-cpu", "source-disk", …; none for None. The hub's relays are the network to the ledger
// and the pages, which know no other words.
std::optional<std::string_view> bottleneck_slug(Bottleneck b);

// Pure. `rate` is the achieved rate in bytes per second; the peer's disk-write rate counts only
// when `peer_rate_known` and it is not 0. A verdict that would blame the line (or the sender, on
// the receiving side) names this side's processor instead when its loop thread was a full core.
Bottleneck classify_bottleneck(const StageCounters& stages, double rate, bool peer_rate_known, double peer_rate,
                               bool sending);

// Pure: a network verdict on a session through the hub's WebSocket relay ("ws-relay") or its TCP
// relay ("https-relay") names that relay; any other verdict or route is returned as it is.
Bottleneck on_route(Bottleneck verdict, std::string_view route_label);

}  // namespace ledger

// Transfers that moved less than this get neither a verdict nor an interface hint.
inline constexpr std::int64_t ADVICE_MIN_BYTES = 64 * 1024 * 1024;

// The processor time of the loop threads of the runtime running `ex`, when a transfer began.
struct LoopCpuMark {
  std::vector<LoopThreadCpu> threads;
};
LoopCpuMark loop_cpu_mark(const boost::asio::any_io_executor& ex);
// Pure: the most processor time any one thread used between the two readings (a thread that is
// new in `now` counts from 0).
std::uint64_t busiest_loop_cpu_ns(const std::vector<LoopThreadCpu>& before, const std::vector<LoopThreadCpu>& now);
// Sets the meter's loop_cpu_ns from the mark to now.
void record_loop_cpu(ProgressMeter& meter, const LoopCpuMark& mark, const boost::asio::any_io_executor& ex);

// The verdict of a finished transfer over `elapsed_secs` on the route `route_label` (the ledger's
// label; empty: unknown); queues "likely bottleneck: …" on the meter when there is one.
ledger::Bottleneck report_bottleneck(ProgressMeter& meter, bool sending, double elapsed_secs,
                                     std::string_view route_label = {});

// The hint line for these interface addresses, or none when fewer than two physical interfaces
// remain after leaving out unusable addresses, virtual adapters and tunnels.
std::optional<std::string> nic_hint_line(const std::vector<NetInterface>& interfaces);

// Queues the interface hint at most once per process, for a direct session that moved at least
// 64 MiB and to which the hint applies; QUARN_NIC_HINT "0" (trimmed) turns it off.
void nic_hint(ProgressMeter& meter, bool applies, bool direct);
// The same over an interface list the caller supplies.
void nic_hint(ProgressMeter& meter, bool applies, bool direct,
              const std::function<std::vector<NetInterface>()>& interfaces);

namespace detail {
// Lets a test see the once-per-process hint again.
void reset_nic_hint_shown();
}  // namespace detail

}  // namespace quarn

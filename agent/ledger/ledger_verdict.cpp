/*
 * Names the stage that probably held a transfer back and queues that as a notice, and suggests
 * bonding when several real network adapters are present. The bottleneck path derives the achieved
 * rate from the progress meter, copies the stage counters, classifies them for the sending or
 * receiving side and then refines a network verdict by route. A packet-loop verdict depends on the
 * loop's CPU time having been recorded in the meter before the report. The adapter hint shares the
 * minimum of moved bytes but is shown at most once per process, guarded by an atomic flag.
 */
#include "agent/ledger/ledger_verdict.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include "agent/ledger/ledger.hpp"
#include "agent/report/progress.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace quarn {

namespace ledger {

// Each counter is loaded on its own, so the copy is not one consistent instant while the transfer
// still runs. The loop's busy share is not set here; the caller derives it from the elapsed time.
StageCounters stage_counters(const ProgressMeter& m) {
  StageCounters s;
  s.read_ns = m.read_ns.load();
  s.read_bytes = m.read_bytes.load();
  s.cpu_ns = m.cpu_ns.load();
  s.hash_ns = m.hash_ns.load();
  s.codec_ns = m.compress_ns.load();
  s.codec_bytes = m.compress_bytes.load();
  s.net_ns = m.send_ns.load();
  s.net_bytes = m.send_bytes.load();
  s.verify_ns = m.verify_ns.load();
  s.write_ns = m.write_ns.load();
  s.write_bytes = m.write_bytes.load();
  return s;
}

Bottleneck bottleneck_of(std::optional<StageVerdict> verdict) {
  if (!verdict) return Bottleneck::None;
  switch (*verdict) {
    case StageVerdict::SourceDisk: return Bottleneck::SourceDisk;
    case StageVerdict::SenderCpu: return Bottleneck::SenderCpuHash;
    case StageVerdict::Network: return Bottleneck::Network;
    case StageVerdict::ReceiverCpu: return Bottleneck::ReceiverCpu;
    case StageVerdict::DestDisk: return Bottleneck::DestDisk;
    case StageVerdict::ReceiverSide: return Bottleneck::ReceiverSide;
    case StageVerdict::SenderOrNetwork: return Bottleneck::SenderOrNetwork;
  }
  return Bottleneck::None;
}

std::string_view bottleneck_text(Bottleneck b) {
  switch (b) {
    case Bottleneck::SenderCpuHash: return "sender CPU (hash)";
    case Bottleneck::SenderCpuCompress: return "sender CPU (compress)";
    case Bottleneck::SenderCpuHashCompress: return "sender CPU (hash/compress)";
    case Bottleneck::SourceDisk: return "source disk (read)";
    case Bottleneck::Network: return "network";
    case Bottleneck::ReceiverCpu: return "receiver CPU (verify)";
    case Bottleneck::DestDisk: return "destination disk (write)";
    case Bottleneck::ReceiverSide: return "receiver side (its disk/CPU)";
    case Bottleneck::SenderOrNetwork: return "network or the sender side";
    case Bottleneck::SenderCpuLoop: return "sender CPU (packet processing)";
    case Bottleneck::ReceiverCpuLoop: return "receiver CPU (packet processing)";
    case Bottleneck::HubWsRelay: return "the hub's WebSocket relay";
    case Bottleneck::HubTcpRelay: return "the hub's TCP relay";
    case Bottleneck::None: break;
  }
  return {};
}

std::optional<std::string_view> bottleneck_slug(Bottleneck b) {
  switch (b) {
    case Bottleneck::SenderCpuHash:
    case Bottleneck::SenderCpuCompress:
    case Bottleneck::SenderCpuHashCompress:
    case Bottleneck::SenderCpuLoop: return "sender-cpu";
    case Bottleneck::SourceDisk: return "source-disk";
    case Bottleneck::Network:
    case Bottleneck::HubWsRelay:
    case Bottleneck::HubTcpRelay: return "network";
    case Bottleneck::ReceiverCpu:
    case Bottleneck::ReceiverCpuLoop: return "receiver-cpu";
    case Bottleneck::DestDisk: return "dest-disk";
    case Bottleneck::ReceiverSide: return "receiver-side";
    case Bottleneck::SenderOrNetwork: return "sender-or-network";
    case Bottleneck::None: break;
  }
  return std::nullopt;
}

namespace {

// A stage's standing against the achieved rate R: a suspect works at most 1.3 × R; a stage clears
// when unmeasured or faster than 2 × R; in between it is neither.
struct Stage {
  std::optional<double> rate;
  bool suspect(double r) const { return rate && *rate <= 1.3 * r; }
  bool clears(double r) const { return !rate || *rate > 2.0 * r; }
};

// One kind of work is named when it takes over 70% of the larger of the total CPU time and the sum
// of both parts. With cpu 1000, hash 300 and codec 750 the sum is 1050 and the threshold 735, so
// compression is named; at 500 each neither passes and the combined verdict results. Both can
// never pass at once, so the order of the two tests does not matter.
Bottleneck sender_cpu_kind(const StageCounters& s) {
  // The sum is capped because a wrapped value would lower the threshold.
  const std::uint64_t parts = s.hash_ns > UINT64_MAX - s.codec_ns ? UINT64_MAX : s.hash_ns + s.codec_ns;
  const double t = 0.7 * static_cast<double>(std::max(s.cpu_ns, parts));
  if (static_cast<double>(s.codec_ns) > t) return Bottleneck::SenderCpuCompress;
  if (static_cast<double>(s.hash_ns) > t) return Bottleneck::SenderCpuHash;
  return Bottleneck::SenderCpuHashCompress;
}

}  // namespace

Bottleneck classify_bottleneck(const StageCounters& s, double r, bool peer_rate_known, double peer_rate,
                               bool sending) {
  // Written as a negation so that a NaN rate is turned away as well.
  if (!(r > 1.0)) return Bottleneck::None;
  // A sender stage is blamed only if it is suspect and both others clear. At R = 100 MB/s, reading
  // at 120 is suspect (limit 130) and a CPU rate of 250 clears (above 200), but a network rate of
  // 150 is neither, so no verdict is given.
  if (sending) {
    const Stage read{stage_rate(s.read_bytes, s.read_ns)};
    const Stage cpu{stage_rate(s.read_bytes, s.cpu_ns)};
    const Stage net{stage_rate(s.net_bytes, s.net_ns)};
    if (read.suspect(r) && cpu.clears(r) && net.clears(r)) return Bottleneck::SourceDisk;
    if (cpu.suspect(r) && read.clears(r) && net.clears(r)) return sender_cpu_kind(s);
    if (net.suspect(r) && read.clears(r) && cpu.clears(r)) {
      // Writes wait on the connection also when the thread that sends its packets has no time left.
      if (s.loop_busy >= LOOP_FULL_SHARE) return Bottleneck::SenderCpuLoop;
      // The receiver's reported write rate is consulted only once the sender's own stages are
      // ruled out. At R = 100 MB/s, a peer writing at 125 shifts the blame from the network to the
      // receiver.
      if (peer_rate_known && peer_rate != 0 && peer_rate <= 1.3 * r) return Bottleneck::ReceiverSide;
      return Bottleneck::Network;
    }
    return Bottleneck::None;
  }
  // Both receiver rates are taken over the written bytes, so they compare directly with each
  // other.
  const Stage verify{stage_rate(s.write_bytes, s.verify_ns)};
  const Stage write{stage_rate(s.write_bytes, s.write_ns)};
  if (write.suspect(r) && verify.clears(r)) return Bottleneck::DestDisk;
  if (verify.suspect(r) && write.clears(r)) return Bottleneck::ReceiverCpu;
  // When the measured stages all run faster than twice R, the receiver spent its time waiting for
  // data, and the cause lies in its packet loop or further upstream. At least one measurement is
  // required, since two unmeasured stages would pass as fast without any evidence.
  const bool any_measured = write.rate || verify.rate;
  const bool all_fast = (!write.rate || *write.rate > 2.0 * r) && (!verify.rate || *verify.rate > 2.0 * r);
  if (any_measured && all_fast)
    return s.loop_busy >= LOOP_FULL_SHARE ? Bottleneck::ReceiverCpuLoop : Bottleneck::SenderOrNetwork;
  return Bottleneck::None;
}

// Only a plain network verdict is narrowed down; a verdict on a disk, a CPU or the peer holds
// whatever the route.
Bottleneck on_route(Bottleneck verdict, std::string_view route_label) {
  if (verdict != Bottleneck::Network) return verdict;
  if (route_label == "ws-relay") return Bottleneck::HubWsRelay;
  if (route_label == "https-relay") return Bottleneck::HubTcpRelay;
  return verdict;
}

}  // namespace ledger

namespace {

// Signed, so a resumed count above the done count gives a negative number instead of wrapping to a
// huge one.
std::int64_t moved_bytes(const ProgressMeter& m) {
  return static_cast<std::int64_t>(m.done_bytes.load()) - static_cast<std::int64_t>(m.resumed_bytes.load());
}

std::atomic<bool> g_nic_hint_shown{false};

// VPN, tunnel and virtual-machine adapters cannot add bandwidth of their own.
bool tunnel_like(std::string_view name) {
  static constexpr std::string_view CONTAINS[] = {"tailscale", "wireguard", "wintun",     "nordlynx",
                                                  "zerotier",  "openvpn",   "vpn",        "warp",
                                                  "hamachi",   "virtualbox", "parallels"};
  // These are short enough to turn up inside unrelated names, so they count only at the start:
  // "tun0" matches, "neptune0" does not.
  static constexpr std::string_view PREFIXES[] = {"tun", "tap", "utun", "wg", "zt", "ppp", "ipsec", "bridge"};
  const std::string lower = ascii_lower(name);
  for (auto word : CONTAINS)
    if (lower.find(word) != std::string::npos) return true;
  for (auto prefix : PREFIXES)
    if (std::string_view(lower).starts_with(prefix)) return true;
  return false;
}

bool hint_switched_off() {
  const auto raw = env_value("QUARN_NIC_HINT");
  if (!raw) return false;
  const std::string_view value(*raw);
  // Only a 0, with or without surrounding white space, switches the hint off; an unreadable value
  // leaves it on.
  if (!is_valid_utf8(value)) return false;
  return trim_white_space(value) == "0";
}

}  // namespace

LoopCpuMark loop_cpu_mark(const boost::asio::any_io_executor& ex) { return LoopCpuMark{loop_thread_cpu(ex)}; }

// Takes the largest gain of a single thread, not the sum, because one full thread is enough to
// hold up the connection it serves. With A going from 5 s to 9 s and a new thread B at 3 s, the
// result is 4 s.
std::uint64_t busiest_loop_cpu_ns(const std::vector<LoopThreadCpu>& before, const std::vector<LoopThreadCpu>& now) {
  std::uint64_t most = 0;
  for (const LoopThreadCpu& t : now) {
    auto was = std::find_if(before.begin(), before.end(), [&](const LoopThreadCpu& b) { return b.thread == t.thread; });
    const std::uint64_t start = was == before.end() ? 0 : was->cpu_ns;
    // Skips a thread whose counter did not advance; the unsigned subtraction would wrap if it had
    // gone back.
    if (t.cpu_ns > start) most = std::max(most, t.cpu_ns - start);
  }
  return most;
}

void record_loop_cpu(ProgressMeter& meter, const LoopCpuMark& mark, const boost::asio::any_io_executor& ex) {
  meter.loop_cpu_ns.store(busiest_loop_cpu_ns(mark.threads, loop_thread_cpu(ex)));
}

ledger::Bottleneck report_bottleneck(ProgressMeter& meter, bool sending, double elapsed_secs,
                                     std::string_view route_label) {
  const std::int64_t moved = moved_bytes(meter);
  if (moved < ADVICE_MIN_BYTES) return ledger::Bottleneck::None;
  // Verification time is taken out before the rate is formed: 1 GB in 12 s with 2 s of verifying
  // gives 100 MB/s over 10 s. Less than five active seconds gives no verdict.
  const double active = elapsed_secs - static_cast<double>(meter.verify_ns.load()) / 1e9;
  if (!(active >= 5.0)) return ledger::Bottleneck::None;
  const double r = static_cast<double>(moved) / active;
  const std::uint64_t peer = meter.peer_write_bps.load();
  ledger::StageCounters stages = ledger::stage_counters(meter);
  // The share is of the whole elapsed time, verification included: 9 s of loop CPU in 10 s is 0.9.
  // The check above keeps the divisor well away from zero.
  stages.loop_busy = static_cast<double>(meter.loop_cpu_ns.load()) / (elapsed_secs * 1e9);
  // A peer rate of zero means none is known.
  const auto code = ledger::on_route(
      ledger::classify_bottleneck(stages, r, peer != 0, static_cast<double>(peer), sending), route_label);
  if (code == ledger::Bottleneck::None) return code;
  // The default rounding mode sends an exact half to the even neighbour.
  const double mbps = std::nearbyint(r / 1'000'000.0);
  queue_notices(meter, {fmt::format("likely bottleneck: {} \u2014 this transfer averaged {:.0f} MB/s",
                                    ledger::bottleneck_text(code), mbps)});
  return code;
}

std::optional<std::string> nic_hint_line(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> names;
  for (const auto& entry : interfaces) {
    if (!entry.reachable || entry.is_virtual || tunnel_like(entry.name)) continue;
    // Entries that repeat a name count as one adapter, so a single adapter listed twice does not
    // trigger the hint.
    if (std::find(names.begin(), names.end(), entry.name) == names.end()) names.push_back(entry.name);
  }
  if (names.size() < 2) return std::nullopt;
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  const std::string count = names.size() == 2 ? "Two" : fmt::format("{}", names.size());
  return fmt::format(
      "{} network interfaces detected ({}) \u2014 Multiconnect can bond them for more bandwidth (Settings \u203a "
      "Multiconnect).",
      count, joined);
}

void nic_hint(ProgressMeter& meter, bool applies, bool direct,
              const std::function<std::vector<NetInterface>()>& interfaces) {
  if (!applies || !direct || moved_bytes(meter) < ADVICE_MIN_BYTES) return;
  if (hint_switched_off()) return;
  // This early look spares listing the interfaces once the hint has been shown.
  if (g_nic_hint_shown.load()) return;
  auto line = nic_hint_line(interfaces());
  if (!line) return;
  // The flag is claimed only when there is a line to show, so a transfer that found fewer than two
  // adapters leaves the hint for a later one. Of several transfers arriving here together, the
  // exchange lets just one queue it.
  if (g_nic_hint_shown.exchange(true)) return;
  queue_notices(meter, {std::move(*line)});
}

void nic_hint(ProgressMeter& meter, bool applies, bool direct) {
  nic_hint(meter, applies, direct, [] { return usable_interfaces(); });
}

namespace detail {
void reset_nic_hint_shown() { g_nic_hint_shown.store(false); }
}  // namespace detail

}  // namespace quarn

/*
 * Turns a finished transfer into a ledger row and moves queued rows to disk. record_transfer
 * builds and queues the row on the caller's thread, then hands flush_ledger to a launcher. The
 * flush takes the queued rows, encodes them, claims a fresh file name, writes the segment and
 * prunes old ones; a failed write returns the rows to the queue for a later flush. The hardware
 * ceilings and the two replaceable hooks are process-wide, guarded by mutexes and copied out
 * before use.
 */
#include "agent/ledger/ledger_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "agent/report/progress.hpp"
#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/salt.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "transport/data_conn.hpp"

namespace fs = std::filesystem;

namespace quarn {

namespace {

constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The stored row type is signed: larger summary values saturate.
std::int64_t saturating_i64(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, I64_MAX)); }

// Seconds as whole milliseconds: negative (and not-a-number) gives 0, beyond the range the largest.
std::uint64_t wall_ms_of(double seconds) {
  const double ms = seconds * 1000.0;
  // Written as a negation because every ordered comparison with NaN is false; converting NaN or a
  // negative double to an unsigned integer would be undefined.
  if (!(ms > 0)) return 0;
  // The constant is 2^64, the first double past the range, since the largest 64-bit integer has no
  // exact double. Below it the cast truncates: 0.0015 s is 1.5 ms and gives 1.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::mutex g_hw_mutex;
std::optional<HwCeilings> g_hw;

// Guards both hooks below. It is held only while a hook is copied or replaced, so a hook runs
// unlocked and may itself install another without deadlock.
std::mutex g_hooks_mutex;
FlushLauncher g_launcher;
detail::SegmentWriter g_writer;

void launch_flush() {
  FlushLauncher launcher;
  {
    std::lock_guard lock(g_hooks_mutex);
    launcher = g_launcher;
  }
  // Without a worker the rows simply wait for the next flush.
  try {
    if (launcher)
      launcher(flush_ledger);
    else
      blocking_pool().post([] { flush_ledger(); });
  } catch (...) {
  }
}

Result<void> write_segment(const fs::path& path, std::string_view bytes) {
  detail::SegmentWriter writer;
  {
    std::lock_guard lock(g_hooks_mutex);
    writer = g_writer;
  }
  if (writer) return writer(path, bytes);
  return write_sealed_file(path, bytes);
}

// Claims a free segment name for second `s` by creating it exclusively, so that two flushes of the
// same second never write the same file. A failure other than "exists" gives the name unclaimed;
// the write then decides.
fs::path claim_segment_name(const fs::path& dir, std::uint64_t s) {
  for (std::uint64_t n = 0;; ++n) {
    // For second 1700 the names tried are ledger-1700.qrp, ledger-1700-1.qrp, ledger-1700-2.qrp
    // and so on; parse_segment_name reads 1700 from each of them.
    const fs::path p = dir / (n == 0 ? fmt::format("ledger-{}.qrp", s) : fmt::format("ledger-{}-{}.qrp", s, n));
    // O_EXCL makes the existence check and the creation one step, which also holds between
    // processes. The empty file left behind keeps the name taken until the segment is written.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return p;
  }
}

}  // namespace

void read_subflows(LedgerRoute& route, const DataConn& conn) {
  const std::size_t count = conn.subflow_count();
  route.subflow_count = static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  // Cleared first so that reading into the same route again replaces the counts instead of
  // appending to them.
  route.subflow_bytes.clear();
  for (const auto& s : conn.subflows()) route.subflow_bytes.push_back(s.bytes_sent);
}

bool nic_hint_applies(const LedgerRoute& route) {
  if (route.multiconnect) return false;
  // A sender returns here, before the TLS test, so TLS over TCP rules out receivers only.
  if (!route.receiving) return true;
  if (route.tls_over_tcp) return false;
  return route.subflow_count < 3;
}

TransferRow transfer_row(const LedgerRoute& route, const ledger::StageCounters& st, const TransferSummary& summary,
                         std::optional<HwCeilings> hw, std::uint64_t ts, std::string net) {
  TransferRow row;
  row.ts = ts;
  row.role = route.receiving ? "receiver" : "sender";
  row.transport = route.label;
  row.relayed = route.relayed;
  row.turn = route.turn;
  row.relay_limited = route.relay_limited;
  row.multiconnect = route.multiconnect;
  row.subflows = route.subflow_count;
  row.chunk_size = saturating_i64(summary.chunk_size);
  row.streams = saturating_i64(summary.streams);
  row.wall_ms = wall_ms_of(summary.seconds);
  row.bytes = summary.bytes;
  row.achieved_bps = summary.seconds > 0 ? static_cast<double>(summary.bytes) / summary.seconds : 0.0;
  row.read_bps = stage_rate(st.read_bytes, st.read_ns);
  // Hashing has no byte counter of its own, so its rate is taken over the bytes read; verification
  // below likewise uses the bytes written.
  row.hash_bps = stage_rate(st.read_bytes, st.hash_ns);
  row.codec_bps = stage_rate(st.codec_bytes, st.codec_ns);
  row.net_bps = stage_rate(st.net_bytes, st.net_ns);
  row.verify_bps = stage_rate(st.write_bytes, st.verify_ns);
  row.write_bps = stage_rate(st.write_bytes, st.write_ns);
  if (auto slug = ledger::bottleneck_slug(summary.verdict)) row.bottleneck = std::string(*slug);
  for (std::size_t i = 0; i < route.subflow_bytes.size(); ++i) {
    LinkRow link;
    link.index = static_cast<std::uint32_t>(i);
    link.bytes = route.subflow_bytes[i];
    // The rates may be fewer than the subflows: with bytes {10, 20} and rates {5}, the second link
    // keeps its default bps. Zero and NaN rates are left out the same way.
    if (i < summary.link_rates.size() && summary.link_rates[i] > 0) link.bps = summary.link_rates[i];
    row.links.push_back(link);
  }
  row.hw = std::move(hw);
  row.net = std::move(net);
  return row;
}

void set_hw_ceilings(std::optional<HwCeilings> ceilings) {
  std::lock_guard lock(g_hw_mutex);
  g_hw = std::move(ceilings);
}

std::optional<HwCeilings> hw_ceilings() {
  std::lock_guard lock(g_hw_mutex);
  return g_hw;
}

TransferSummary meter_summary(const ProgressMeter& meter, double elapsed) {
  TransferSummary summary;
  summary.seconds = elapsed - static_cast<double>(meter.verify_ns.load()) / 1e9;
  const std::uint64_t done = meter.done_bytes.load();
  const std::uint64_t resumed = meter.resumed_bytes.load();
  // The subtraction is unsigned and would wrap if more was resumed than done: 100 done and 40
  // resumed give 60, while 40 and 100 give 0.
  summary.bytes = done > resumed ? done - resumed : 0;
  return summary;
}

void record_transfer(const LedgerRoute& route, const ProgressMeter& meter, TransferSummary summary) {
  if (!ledger_enabled()) return;
  try {
    // Everything taken from the meter is copied into the row here, so the background flush never
    // touches the meter.
    const auto stages = ledger::stage_counters(meter);
    auto row = transfer_row(route, stages, summary, hw_ceilings(), unix_now_seconds(), network_tag());
    push_row(Row(std::move(row)));
  } catch (...) {
    // The ledger never fails the transfer that produced the row.
    return;
  }
  launch_flush();
}

void flush_ledger() {
  const auto dir = diagnostics_dir();
  // Must come before take_all: returning after the rows were taken would lose them.
  if (!dir) return;
  std::vector<Row> rows = pending_rows().take_all();
  if (rows.empty()) return;
  std::string bytes;
  try {
    bytes = encode_segment(rows);
  } catch (...) {
    return;  // the taken rows are dropped
  }
  // One reading both names the segment and measures ages below, so the new segment has age 0
  // during pruning.
  const std::uint64_t now = unix_now_seconds();
  const fs::path path = claim_segment_name(*dir, now);
  if (auto written = write_segment(path, bytes); !written) {
    std::error_code ec;
    // Removes the claimed name, which would otherwise stay as an empty or partial file and be
    // listed as a segment.
    fs::remove(path, ec);
    pending_rows().put_back(std::move(rows));
    return;
  }
  apply_ledger_retention(*dir, now);
}

void set_ledger_flush_launcher(FlushLauncher launcher) {
  std::lock_guard lock(g_hooks_mutex);
  g_launcher = std::move(launcher);
}

namespace detail {
void set_segment_writer(SegmentWriter writer) {
  std::lock_guard lock(g_hooks_mutex);
  g_writer = std::move(writer);
}
}  // namespace detail

std::optional<std::uint64_t> parse_segment_name(std::string_view name) {
  constexpr std::string_view PREFIX = "ledger-";
  constexpr std::string_view SUFFIX = ".qrp";
  // 11 is the prefix's 7 characters plus the suffix's 4, so the length computed below cannot wrap.
  if (name.size() < 11 || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return std::nullopt;
  std::string_view middle = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  if (const auto dash = middle.find('-'); dash != std::string_view::npos) middle = middle.substr(0, dash);
  if (middle.starts_with('+')) middle.remove_prefix(1);
  if (middle.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : middle) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so v never wraps: 18446744073709551615 is accepted and
    // 18446744073709551616 rejected.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::vector<SegmentFile> list_segments(const fs::path& dir) {
  std::vector<SegmentFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const auto time = parse_segment_name(to_valid_utf8(entry.path().filename().string()));
    if (!time) continue;
    // A separate error code keeps one unreadable entry from ending the listing; it counts as size
    // 0 and can still expire by age.
    std::error_code size_ec;
    const auto size = entry.is_regular_file(size_ec) ? entry.file_size(size_ec) : 0;
    out.push_back({entry.path(), *time, size_ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  // Compares numbers because text order would put ledger-1000 before ledger-999.
  std::stable_sort(out.begin(), out.end(), [](const SegmentFile& a, const SegmentFile& b) { return a.time < b.time; });
  return out;
}

void apply_ledger_retention(const fs::path& dir, std::uint64_t now) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  const auto segments = list_segments(dir);
  std::vector<bool> marked(segments.size(), false);
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // A name time in the future, as after a clock change, counts as age 0; the unsigned difference
    // would wrap and expire the segment at once.
    const std::uint64_t age = segments[i].time > now ? 0 : now - segments[i].time;
    if (age > LEDGER_MAX_AGE_SECONDS) {
      marked[i] = true;
    } else {
      const std::uint64_t size = segments[i].size;
      kept = kept > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                      : kept + size;
    }
  }
  // Oldest first; the newest goes too when it alone is over the limit.
  for (std::size_t i = 0; i < segments.size() && kept > LEDGER_MAX_BYTES; ++i) {
    // Expired segments were never added to kept, so subtracting them here would let too much
    // remain.
    if (marked[i]) continue;
    marked[i] = true;
    kept -= std::min(kept, segments[i].size);
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!marked[i]) continue;
    std::error_code rm_ec;
    fs::remove(segments[i].path, rm_ec);
  }
}

}  // namespace quarn

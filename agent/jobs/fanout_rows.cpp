/*
 * Turns each receiver's running byte count into a rate and a share of the hosting's total. The
 * lobby's side adds and clears rows while the job's sampler reads them, so one mutex guards both
 * the rows and the total. The total outlives a clear, and so counts on over later lobbies.
 */
#include "agent/jobs/fanout_rows.hpp"

#include <utility>

namespace quarn {

std::uint64_t sample_receivers(std::vector<FanoutRow>& rows, std::chrono::steady_clock::time_point now) {
  std::uint64_t moved = 0;
  for (FanoutRow& row : rows) {
    const std::uint64_t delivered = row.progress ? row.progress->done_bytes.load() : 0;
    const std::uint64_t total = row.progress ? row.progress->total_bytes.load() : 0;
    // Skipped before anything is recorded, so bytes that came meanwhile are counted at the next
    // sample.
    if (now <= row.last_sample) continue;
    if (!row.window) row.window.emplace(row.last_sample);
    if (delivered < row.last_bytes) {
      // A count that fell was cleared for the receiver's next selection: what it holds now is new,
      // and its rate starts over from it.
      moved += delivered;
      // With 900 bytes at the last sample and 100 now, 100 are counted as moved, where a plain
      // unsigned subtraction would wrap round.
      row.window->restart(now, delivered);
      row.rate = 0;
    } else {
      const bool stood = delivered == row.last_bytes;
      moved += delivered - row.last_bytes;
      row.rate = row.window->add(delivered, now);
      if (stood && total > 0 && delivered >= total) row.rate = 0;
    }
    row.last_bytes = delivered;
    row.last_sample = now;
  }
  return moved;
}

void FanoutRows::add(const FanoutReceiverSeen& seen, std::chrono::steady_clock::time_point now) {
  FanoutRow row;
  row.tag = seen.tag;
  row.sas = seen.sas;
  row.relayed = seen.relayed;
  row.progress = seen.progress;
  row.delivered = seen.delivered;
  row.last_sample = now;
  std::lock_guard lock(mu_);
  rows_.push_back(std::move(row));
}

void FanoutRows::clear() {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::vector<FanoutRow> dropped;  // the rows' records go outside the lock
  std::lock_guard lock(mu_);
  dropped = std::exchange(rows_, {});
}

void FanoutRows::sample(jobs::Progress& into, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  hosted_ += sample_receivers(rows_, now);
  into.hosted_bytes = hosted_;
  into.receivers.clear();
  for (const FanoutRow& row : rows_) {
    jobs::ReceiverRate r;
    r.tag = row.tag;
    r.sas = row.sas;
    r.relayed = row.relayed;
    // Read anew after the sampling, so this count can be slightly ahead of the one the rate came
    // from.
    r.done_bytes = row.progress ? row.progress->done_bytes.load() : 0;
    r.total_bytes = row.progress ? row.progress->total_bytes.load() : 0;
    r.delivered = row.delivered ? row.delivered->load() : 0;
    r.bytes_per_sec = row.rate;
    into.receivers.push_back(std::move(r));
  }
}

}  // namespace quarn

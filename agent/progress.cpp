/*
 * Reads and changes the shared progress meter, one field or group of fields at a time. The
 * addresses, notices, label and rate window each sit behind a mutex of their own and leave as
 * copies or by swap, so a caller never holds a reference into the meter. Counters are relaxed
 * atomics. No function holds two of the locks at once, so they need no locking order.
 */
#include "agent/progress.hpp"

#include <algorithm>

namespace quarn {

std::optional<std::string> own_pub_ip(const ProgressMeter& meter) {
  std::lock_guard lock(meter.own_ip_mutex);
  return meter.own_ip;
}

// The new string is built before the lock and the old one is freed after it, because fresh is
// declared first and destroyed last. The lock covers just the swap.
void set_own_pub_ip(ProgressMeter& meter, std::string_view address) {
  std::optional<std::string> fresh(std::in_place, address);
  std::lock_guard lock(meter.own_ip_mutex);
  meter.own_ip.swap(fresh);
}

std::optional<std::string> peer_pub_ip(const ProgressMeter& meter) {
  std::lock_guard lock(meter.peer_ip_mutex);
  return meter.peer_ip;
}

void set_peer_pub_ip(ProgressMeter& meter, std::string address) {
  std::optional<std::string> fresh(std::move(address));
  std::lock_guard lock(meter.peer_ip_mutex);
  meter.peer_ip.swap(fresh);
}

// A text still waiting is not added twice; once take_notices has emptied the list, the same text
// can be queued again.
void queue_notices(ProgressMeter& meter, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  std::lock_guard lock(meter.notices_mutex);
  for (const auto& text : texts)
    if (std::find(meter.notices.begin(), meter.notices.end(), text) == meter.notices.end())
      meter.notices.push_back(text);
}

std::vector<std::string> take_notices(ProgressMeter& meter) {
  std::vector<std::string> out;
  std::lock_guard lock(meter.notices_mutex);
  out.swap(meter.notices);
  return out;
}

// With bytes at 500, base_bytes and last_bytes both become 500, so what was there beforehand does
// not look like fresh transfer. Zero puts the whole window back to its defaults.
void reset_progress(ProgressMeter& meter, std::uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(meter.rate_mutex);
  if (bytes == 0) {
    meter.rate = RateWindow{};
    return;
  }
  meter.rate.start = now;
  meter.rate.base_bytes = static_cast<double>(bytes);
  meter.rate.last_bytes = static_cast<double>(bytes);
}

// Counters are zeroed one by one, so a concurrent reader may see a mix of old and cleared values.
// The rate window is left alone; reset_progress restarts it.
void clear_progress(ProgressMeter& meter) {
  for (auto* c : {&meter.done_bytes, &meter.total_bytes, &meter.session_bytes, &meter.transferred_bytes,
                  &meter.done_chunks, &meter.total_chunks, &meter.resumed_bytes})
    c->store(0, std::memory_order_relaxed);
  meter.active.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(meter.label_mutex);
    meter.label.clear();
  }
  for (auto* c : {&meter.read_ns, &meter.read_bytes, &meter.cpu_ns, &meter.hash_ns, &meter.compress_ns,
                  &meter.compress_bytes, &meter.send_ns, &meter.send_bytes, &meter.verify_ns, &meter.write_ns,
                  &meter.write_bytes, &meter.peer_write_bps, &meter.write_report_ms})
    c->store(0, std::memory_order_relaxed);
}

std::string copy_label(const ProgressMeter& meter) {
  std::lock_guard lock(meter.label_mutex);
  return meter.label;
}

void store_label(ProgressMeter& meter, std::string_view text) {
  std::lock_guard lock(meter.label_mutex);
  meter.label.assign(text);
}

RateWindow copy_rate_window(const ProgressMeter& meter) {
  std::lock_guard lock(meter.rate_mutex);
  return meter.rate;
}

}  // namespace quarn

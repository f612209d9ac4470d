#include "agent/send/mc_heartbeat.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "core/env.hpp"

namespace quarn {

namespace {

std::string count_part(const std::optional<std::uint64_t>& count) {
  return count ? std::to_string(*count) : std::string("WEDGED");
}

// Sleeps in short slices so that a finished sender need not wait out a whole period when it joins.
void sleep_unless_stopped(std::chrono::milliseconds period, const std::atomic<bool>& stop) {
  constexpr auto SLICE = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + period;
  while (!stop.load()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, SLICE));
  }
}

}  // namespace

bool mc_debug_enabled() { return env_is_set("QUARN_DEBUG_MC"); }

std::string heartbeat_line(const McHeartbeatSource& source) {
  std::string links;
  if (auto table = source.try_links()) {
    for (std::size_t i = 0; i < table->size(); ++i) {
      const auto& link = (*table)[i];
      if (i > 0) links += ' ';
      links += fmt::format("L{}:r={:.1f}K,u={},resc={}", i, link.rate_bps / 1024.0, link.u, link.resc);
    }
  } else {
    links = "links=WEDGED";
  }
  const auto queue = count_part(source.try_queue_len());
  const auto in_flight = count_part(source.try_in_flight());
  return fmt::format("[mc-debug] hb q={} rem={} inflight={} {}", queue, source.remaining(), in_flight, links);
}

std::thread start_mc_heartbeat(std::shared_ptr<const McHeartbeatSource> source,
                               std::shared_ptr<std::atomic<bool>> stop, HeartbeatOptions options) {
  return std::thread([source = std::move(source), stop = std::move(stop), options = std::move(options)] {
    for (;;) {
      if (stop->load()) return;
      if (options.sleep) options.sleep(options.period);
      else sleep_unless_stopped(options.period, *stop);
      if (stop->load()) return;
      const auto line = heartbeat_line(*source);
      if (options.print) options.print(line);
    }
  });
}

}  // namespace quarn

#pragma once
// One job per item on scoped worker threads: as many workers as items, at most the processor
// count (4 when the system reports none), default stacks. Blocks its caller until all have ended.

#include <cstddef>
#include <functional>
#include <thread>

namespace quarn::gui {

// Runs job(i) for every i below `count` and gives back how many workers it started.
std::size_t parallel_scan(std::size_t count, const std::function<void(std::size_t)>& job,
                          unsigned processors = std::thread::hardware_concurrency());

}  // namespace quarn::gui

#pragma once
// How busy the runtime's loop threads are: the processor time each task or pinned thread of a
// Runtime has used, for the end-of-transfer verdict to weigh against the line.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace quarn {

// Processor time one of a runtime's task or pinned threads has used so far.
struct LoopThreadCpu {
  std::size_t thread = 0;  // the thread's id, hashed
  std::uint64_t cpu_ns = 0;
};

// Every task and pinned thread of the runtime that runs `ex`, by the system's per-thread clock;
// empty for an executor of no Runtime. Safe from any thread.
std::vector<LoopThreadCpu> loop_thread_cpu(const boost::asio::any_io_executor& ex);

}  // namespace quarn

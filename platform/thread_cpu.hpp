#pragma once
// Processor time of one thread, by the system's per-thread clock: how busy a thread that runs an
// event loop was over a stretch of wall time.

#include <cstdint>
#include <optional>
#include <thread>

namespace quarn {

// The processor time `thread` has used so far; none when the system cannot tell (the thread ended).
std::optional<std::uint64_t> thread_cpu_ns(std::thread::native_handle_type thread);
// The same for the calling thread.
std::optional<std::uint64_t> current_thread_cpu_ns();

}  // namespace quarn

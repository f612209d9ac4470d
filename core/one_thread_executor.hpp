#pragma once
// A thread of the runtime for work that must stay on one thread.

#include <boost/asio/any_io_executor.hpp>

namespace quarn {

// An executor whose handlers all run on one thread, for work that loses more than it gains when its
// steps pass between threads (one QUIC endpoint's packets). On a runtime with one task thread that
// is `ex` itself; on a wider one it is one of the runtime's pinned threads (the hardware's count up
// to CLIENT_TASK_THREADS, each started on first use and then handed out in turn), stopped and
// joined with the runtime. `ex` itself when it belongs to no Runtime or the runtime is ending.
boost::asio::any_io_executor one_thread_executor(const boost::asio::any_io_executor& ex);

}  // namespace quarn

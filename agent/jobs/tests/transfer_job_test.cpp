// The thread a one-peer transfer's job runs on: over one path a wide runtime gives it one of its own
// threads, bonded paths and the HTTPS transport keep the runtime's task threads, and a runtime of
// one thread is left as it is.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include "agent/jobs/transfer_job.hpp"
#include "core/runtime.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

// The threads that ran `count` handlers posted to `ex`.
std::set<std::thread::id> threads_running(const asio::any_io_executor& ex, int count) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> ran{0};
  for (int i = 0; i < count; ++i)
    asio::post(ex, [&] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
      ++ran;
    });
  while (ran.load() < count) std::this_thread::yield();
  return seen;
}

TEST(TransferJobExecutor, OnePathGetsOneThreadBondedAndTlsKeepTheTaskThreads) {
  Runtime rt(4);
  struct Case {
    bool multiconnect;
    TransportKind transport;
    bool one_thread;
  };
  for (const Case& c : {Case{false, TransportKind::Auto, true}, Case{false, TransportKind::Quic, true},
                        Case{true, TransportKind::Auto, false}, Case{true, TransportKind::Quic, false},
                        Case{false, TransportKind::Https, false}}) {
    SCOPED_TRACE(::testing::Message() << "multiconnect " << c.multiconnect << ", transport "
                                      << static_cast<int>(c.transport));
    const asio::any_io_executor ex = transfer_job_executor(rt.executor(), c.multiconnect, c.transport);
    EXPECT_EQ(ex == rt.executor(), !c.one_thread);
    if (c.one_thread) EXPECT_EQ(threads_running(ex, 200).size(), 1u);
  }

  Runtime narrow(1);
  EXPECT_TRUE(transfer_job_executor(narrow.executor(), false, TransportKind::Quic) == narrow.executor());
}

}  // namespace
}  // namespace quarn

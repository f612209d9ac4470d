#pragma once
// One transfer session's entry in the daemon's registry: what the sessions API holds of a running
// host or receive session to steer it, stop it, and read its outcome.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/receive/receive_session.hpp"
#include "agent/report/progress.hpp"

namespace quarn {
class QuicConnection;
struct SenderFlags;
}

namespace quarn::webd {

// The outcome counters others read while the session runs, atomically.
struct SessionRecord {
  std::atomic<std::uint64_t> delivered{0};       // a host session raises it once it has delivered
  std::atomic<std::uint64_t> received_bytes{0};  // a receive session's total, stored at completion
  std::atomic<std::uint64_t> elapsed_ms{0};      // stored with received_bytes
};

// The sending ends of a receive session's two command queues. Closing their producer side (the
// session is no longer held) tells the runner nobody selects any more.
struct SessionQueues {
  std::shared_ptr<SelectionQueue> selections;
  std::shared_ptr<detail::AsyncQueue<PauseRequest>> pauses;
  void close() const {
    if (selections) selections->close_producer();
    if (pauses) pauses->close_producers();
  }
};

// A session's task, started on a strand of its own so that it can be stopped from any thread:
// abort() cancels it wherever it waits (on the strand, never racing the task itself).
class SessionTask {
 public:
  static std::shared_ptr<SessionTask> spawn(const boost::asio::any_io_executor& executor,
                                            boost::asio::awaitable<void> task);
  void abort() const;
  bool finished() const { return finished_->load(); }

 private:
  SessionTask(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  boost::asio::any_io_executor strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_ = std::make_shared<boost::asio::cancellation_signal>();
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

struct SessionEntry {
  std::shared_ptr<SessionRecord> record;
  SessionQueues queues;
  std::shared_ptr<SessionTask> task;
  std::shared_ptr<ProgressMeter> meter;
  // A host session's offer, which the page edits while it is served.
  std::shared_ptr<SharedCatalog> catalog;
  // A host session's sender flags (the speed-test invitation the page raises).
  std::shared_ptr<SenderFlags> host_flags;
  // The current connection's QUIC connection (none on TLS over TCP) and whether it is relayed.
  std::shared_ptr<QuicConnection> quic;
  bool relayed = false;
};

}  // namespace quarn::webd

#pragma once
// The receiving side of one transfer as a front end drives it: accept the control stream, check the
// first catalog, ask for one file at a time, check each Hello and receive the file, serve the
// speed test and the address note between files, apply catalog updates, and end politely when the
// front end closes its selection queue.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/peer_records.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/receive/receiver.hpp"
#include "agent/report/progress.hpp"
#include "agent/sink/sink.hpp"
#include "agent/webseed/webseed_gate.hpp"
#include "core/async/queue.hpp"
#include "transport/data_conn.hpp"
#include "transport/frame.hpp"

namespace quarn {

// A selection of exactly this one index asks for the in-session speed test.
inline constexpr std::uint32_t SPEED_TEST_SELECTION = 4294967295u;
inline constexpr std::uint64_t SESSION_SPEED_TEST_BYTES = 134'217'728;
inline constexpr std::uint64_t SESSION_SPEED_TEST_STREAMS = 8;
inline constexpr std::size_t SESSION_QUEUE_DEPTH = 8;
inline constexpr std::chrono::milliseconds ADDRESS_QUIET{400};

// A first-in-first-out queue between tasks with room for `capacity` items: the producer waits while
// it is full, the consumer never waits here but is rung through the doorbell it attached. Either
// side may close; a closed producer lets the consumer drain, a closed consumer drops everything.
template <class T>
class BoundedQueue {
 public:
  using Bell = std::function<void()>;
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False (item dropped) once the consumer is gone.
  boost::asio::awaitable<bool> push(T item) {
    for (;;) {
      while (room_->try_pop()) {
      }
      {
        std::unique_lock lock(mu_);
        if (consumer_closed_ || producer_closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          ring(lock);
          co_return true;
        }
      }
      co_await room_->wait();
    }
  }
  // Never waits: the room check is skipped (for front ends that must not block).
  bool offer(T item) {
    std::unique_lock lock(mu_);
    if (consumer_closed_ || producer_closed_) return false;
    items_.push_back(std::move(item));
    ring(lock);
    return true;
  }
  void close_producer() {
    std::unique_lock lock(mu_);
    producer_closed_ = true;
    ring(lock);
  }
  void close_consumer() {
    {
      std::lock_guard lock(mu_);
      consumer_closed_ = true;
      items_.clear();
      bell_ = nullptr;
    }
    room_->push(true);
  }

  // The consumer's side.
  void attach_bell(Bell bell) {
    std::lock_guard lock(mu_);
    bell_ = std::move(bell);
  }
  std::optional<T> try_pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_->push(true);
    return item;
  }
  bool finished() const {
    std::lock_guard lock(mu_);
    return producer_closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  void ring(std::unique_lock<std::mutex>& lock) {
    Bell bell = bell_;
    lock.unlock();
    if (bell) bell();
  }

  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
  Bell bell_;
  // One token per pop: the producer's wake-up (there is one producer task per queue).
  std::shared_ptr<detail::AsyncQueue<bool>> room_ = detail::AsyncQueue<bool>::create();
};

using Selection = std::vector<std::uint32_t>;
using SelectionQueue = BoundedQueue<Selection>;

// Front-end hooks; both are called from the session task and must return at once.
class ReceiveHooks {
 public:
  virtual ~ReceiveHooks() = default;
  virtual void on_catalog(const std::vector<FileManifest>& files) = 0;
  virtual void on_file_ready(const std::filesystem::path& final_path) = 0;
  // This connection is done with the selected file `index`: stored, paused, or failed on its own
  // without ending the session. A file it was still on when it ended is not settled.
  virtual void on_file_settled(std::uint32_t index) { (void)index; }
};

// The receiving side of the in-session speed test.
using SpeedTestPhase = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<const DataConn>, std::uint64_t size, std::uint64_t streams, std::shared_ptr<ProgressMeter>)>;

struct ReceiveSessionArgs {
  std::shared_ptr<const DataConn> conn;
  std::shared_ptr<FileSink> sink;
  std::shared_ptr<ReceiveHooks> hooks;
  std::shared_ptr<SelectionQueue> selections;
  std::shared_ptr<PauseQueue> pauses;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<WebSeedGate> web_seeds;  // null: every seed refused
  SpeedTestPhase speed_test;               // empty: drive_receive_phase
  ReceiverClock clock;                     // handed to every file
  std::chrono::milliseconds hello_wait = HELLO_WAIT;  // then the requested file is taken as not coming
  // Given the session's control writer once the control stream is accepted; empty: nobody.
  ControlPublisher publish_control;
};

// Success when the session ended normally (selection queue closed, sender finished its control
// stream, or a write to it failed... see the .cpp), else the failure it ended with.
boost::asio::awaitable<Result<void>> run_receive_session(ReceiveSessionArgs args);

// Whether a file's failure ends the session: every one but a pause, after which the user selects
// again.
bool file_failure_ends_session(const Error& failure);

// --- The session's two reader tasks.

// Reads every frame of the control stream into `out`; ends at the first read error, which it keeps
// in `ended` (nothing for the sender's orderly finish), then closes the queue.
struct ReaderEnd {
  std::mutex mu;
  std::optional<Error> error;  // set for a reset or failure, not for a finish
};
boost::asio::awaitable<void> control_frame_reader(std::shared_ptr<DataRecvStream> control,
                                                  std::shared_ptr<BoundedQueue<ControlFrame>> out,
                                                  std::shared_ptr<ReaderEnd> ended);
// Reads the first frame of every unidirectional stream the sender opens and passes on the catalogs
// that pass the update checks; ends when the connection does or `out` has no consumer.
boost::asio::awaitable<void> catalog_update_reader(std::shared_ptr<const DataConn> conn,
                                                   std::shared_ptr<BoundedQueue<Catalog>> out);

}  // namespace quarn

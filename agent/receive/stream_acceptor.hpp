#pragma once
// One accept loop per connection for the receiving side's data streams, handing each stream to
// whichever file is being received now: to that file's router (tagged streams) or straight to the
// file (untagged streams). Streams that arrive between two files wait, up to MAX_PARKED_STREAMS, for
// the next one. A per-file accept loop could not do this: its accept, left pending when its file
// ended, would take the next file's first stream and lose it.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/receive/stream_router.hpp"
#include "core/async/stop_flag.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

class StreamAcceptor : public std::enable_shared_from_this<StreamAcceptor> {
 public:
  // The connection's acceptor, started on `executor` when the connection has none yet. The loop
  // runs until an accept fails or the connection is closed (the connection ended).
  static std::shared_ptr<StreamAcceptor> for_connection(const boost::asio::any_io_executor& executor,
                                                        std::shared_ptr<const DataConn> conn);

  // Streams go to `router` (each tag read in a task of its own) until detach(); `ended` as below.
  void attach_router(std::shared_ptr<StreamRouter> router, std::function<void()> ended);
  // Streams go to `deliver` as they are until detach(); `ended` runs once the connection has ended
  // (at once when it already has).
  using DirectSink = std::function<void(std::unique_ptr<DataRecvStream>)>;
  void attach_direct(DirectSink deliver, std::function<void()> ended);
  void detach();
  std::size_t parked_count() const;
  ~StreamAcceptor() { gone_->set(); }

 private:
  StreamAcceptor(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  static boost::asio::awaitable<void> accept_loop(std::weak_ptr<StreamAcceptor> self, std::shared_ptr<StopFlag> gone,
                                                  std::shared_ptr<const DataConn> conn);
  void deliver(std::unique_ptr<DataRecvStream> stream);
  // Hands the parked streams to the new owner, or tells it the connection has ended; unlocks.
  void dispatch_parked(std::unique_lock<std::mutex>& lock);

  boost::asio::any_io_executor executor_;
  // Raised when the last user lets the acceptor go: its loop then lets the connection go too.
  std::shared_ptr<StopFlag> gone_ = std::make_shared<StopFlag>();
  mutable std::mutex mu_;
  std::shared_ptr<StreamRouter> router_;
  DirectSink direct_;
  std::function<void()> ended_call_;
  bool ended_ = false;
  std::deque<std::unique_ptr<DataRecvStream>> parked_;
};

}  // namespace quarn

#pragma once
// Routes the data streams of one connection to the files they belong to. Every data stream opens
// with the 16-byte tag (the file nonce of that file's hello); a stream that arrives before its file
// is registered waits, parked, until it is. At most `max_parked` streams wait at once; later
// unregistered streams are dropped, so a peer cannot pile up streams without limit.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "transport/data_conn.hpp"
#include "transport/frame.hpp"

namespace quarn {

inline constexpr std::size_t MAX_PARKED_STREAMS = 64;

namespace detail {
template <class T>
class AsyncQueue;
}

using StreamQueue = detail::AsyncQueue<std::unique_ptr<DataRecvStream>>;

// The receiving end of one file's stream channel. Dropping it makes the router drop the file's
// later streams.
class StreamChannel {
 public:
  explicit StreamChannel(std::shared_ptr<StreamQueue> queue);
  ~StreamChannel();
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  // The next stream, or null once the channel has closed (the tag was registered again, or the
  // router stopped) and every delivered stream was taken.
  boost::asio::awaitable<std::unique_ptr<DataRecvStream>> next();

 private:
  std::shared_ptr<StreamQueue> queue_;
};

class StreamRouter {
 public:
  explicit StreamRouter(std::size_t max_parked = MAX_PARKED_STREAMS) : max_parked_(max_parked) {}

  // Registers the file's tag: streams parked under it come first, in arrival order. Registering a
  // tag again closes its earlier channel.
  std::unique_ptr<StreamChannel> receiver_begin_file(const StreamTag& tag);
  // Hands over a stream whose tag has been read.
  void route(const StreamTag& tag, std::unique_ptr<DataRecvStream> stream);
  // Drops the parked streams, closes every channel and makes the accept loop end; later streams are
  // dropped.
  void stop();
  bool stopped() const;
  std::size_t parked_count() const;

 private:
  mutable std::mutex mu_;
  std::map<StreamTag, std::shared_ptr<StreamQueue>> registered_;
  std::map<StreamTag, std::deque<std::unique_ptr<DataRecvStream>>> parked_;
  std::size_t parked_total_ = 0;
  std::size_t max_parked_;
  bool stopped_ = false;
};

// Accepts the connection's bidirectional streams and routes each by its tag, until the connection
// ends or, at its next accepted stream, after the router stopped.
boost::asio::awaitable<void> accept_stream_loop(std::shared_ptr<const DataConn> conn,
                                                std::shared_ptr<StreamRouter> router);
// Reads one stream's tag and routes it; a stream that ends before 16 bytes is dropped.
boost::asio::awaitable<void> accept_data_stream(std::unique_ptr<DataRecvStream> stream,
                                                std::shared_ptr<StreamRouter> router);

}  // namespace quarn

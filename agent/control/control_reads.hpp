#pragma once
// The one reader of the sender's control stream. The session loop and each file's supervision take
// turns at it; a turn may end with its read still outstanding (a file fails on its workers, not on
// a frame), and a second read beside that one would split or lose frames. So reads start only here,
// at most one at a time, and a frame that the ended turn did not take goes to the next turn.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/event_channel.hpp"
#include "transport/data_conn.hpp"
#include "transport/frame.hpp"

namespace quarn {

// The one outstanding read of the control stream finished.
struct ControlRead {
  IoResult<ControlFrame> frame;
};

class ControlReads : public std::enable_shared_from_this<ControlReads> {
 public:
  // False when the taker is gone; the frame is then kept for the next request. Called under the
  // reads' lock: it hands the frame on and never calls back into the reads.
  using Taker = std::function<bool(const IoResult<ControlFrame>&)>;

  explicit ControlReads(std::shared_ptr<DataRecvStream> stream) : stream_(std::move(stream)) {}

  // The next frame goes to `take`, once: a frame kept from an ended turn at once, else the read
  // already outstanding, else a read started on `ex`.
  void request(const boost::asio::any_io_executor& ex, Taker take);
  // Ends the current turn: a frame read from now on is kept for the next request.
  void release();
  // A frame a turn was given but did not act on; the next request gets it first.
  void put_back(IoResult<ControlFrame> frame);
  // The next frame, for a caller that reads in line.
  boost::asio::awaitable<IoResult<ControlFrame>> next();

 private:
  static boost::asio::awaitable<void> read_one(std::shared_ptr<ControlReads> self);
  void read_done(IoResult<ControlFrame> frame);

  std::shared_ptr<DataRecvStream> stream_;
  std::mutex mutex_;
  bool reading_ = false;
  Taker taker_;
  std::optional<IoResult<ControlFrame>> kept_;
};

// A taker that pushes the frame into a loop's channel as its ControlRead event.
template <class Event>
ControlReads::Taker taker_into(const EventChannel<Event>& channel) {
  return [tx = channel.sender()](const IoResult<ControlFrame>& f) { return tx.push(ControlRead{f}); };
}

// Ends a loop's turn at the reads: a frame already in its channel goes back to the reads, the
// loop's other events are dropped with the loop.
template <class Event>
void end_turn(ControlReads& reads, EventChannel<Event>& channel) {
  reads.release();
  while (std::optional<Event> event = channel.try_next()) {
    if constexpr (std::is_same_v<Event, ControlRead>) {
      reads.put_back(std::move(event->frame));
    } else if (auto* read = std::get_if<ControlRead>(&*event)) {
      reads.put_back(std::move(read->frame));
    }
  }
}

}  // namespace quarn

/*
 * Hands each frame of the control stream to one taker at a time. A request is served from the kept
 * frame, by the read already under way, or by a new one. When a read finishes with no taker, or
 * its taker declines, the frame is kept for the next request. The mutex guards this shared state.
 */
#include "agent/control/control_reads.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace quarn {

namespace asio = boost::asio;

// Holding `self` keeps the object and its stream alive while the read is suspended.
asio::awaitable<void> ControlReads::read_one(std::shared_ptr<ControlReads> self) {
  IoResult<ControlFrame> frame = co_await read_frame(*self->stream_);
  self->read_done(std::move(frame));
}

void ControlReads::request(const asio::any_io_executor& ex, Taker take) {
  std::unique_lock lock(mutex_);
  if (kept_) {
    if (take(*kept_)) kept_.reset();
    return;
  }
  taker_ = std::move(take);
  if (reading_) return;
  reading_ = true;
  // read_done() locks the same mutex, so it is released first; reading_ is already set, so a
  // request in between starts no second read.
  lock.unlock();
  asio::co_spawn(ex, read_one(shared_from_this()), asio::detached);
}

// The taker is called under the lock, so once release() has returned no frame reaches the ended turn.
void ControlReads::read_done(IoResult<ControlFrame> frame) {
  std::lock_guard lock(mutex_);
  reading_ = false;
  Taker take = std::exchange(taker_, nullptr);
  if (!take || !take(frame)) kept_ = std::move(frame);
}

void ControlReads::release() {
  std::lock_guard lock(mutex_);
  taker_ = nullptr;
}

void ControlReads::put_back(IoResult<ControlFrame> frame) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(frame);
}

asio::awaitable<IoResult<ControlFrame>> ControlReads::next() {
  auto ex = co_await asio::this_coro::executor;
  EventChannel<ControlRead> channel;
  request(ex, taker_into(channel));
  auto waiting = channel.next();
  std::optional<ControlRead> read = co_await std::move(waiting);
  if (read) co_return std::move(read->frame);
  // Cancelled: the read goes on for whoever asks next.
  end_turn(*this, channel);
  co_return std::unexpected(IoError{IoErrorKind::Other, "cancelled"});
}

}  // namespace quarn

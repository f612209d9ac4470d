/*
 * Pairs incoming data streams with the file they belong to by the tag at the head of each stream,
 * whichever side comes first. A stream whose tag is registered goes into that file's queue;
 * otherwise it is parked until receiver_begin_file claims the tag. One mutex covers both tables,
 * so a stream cannot slip between the lookup and the registration. After stop() new streams are
 * dropped.
 */
#include "agent/receive/stream_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/queue.hpp"

namespace quarn {

namespace asio = boost::asio;

StreamChannel::StreamChannel(std::shared_ptr<StreamQueue> queue) : queue_(std::move(queue)) {}

StreamChannel::~StreamChannel() { queue_->close_consumer(); }

// Pops before testing for the end, so streams still queued when the producers close are handed out
// first; null means no more will come.
asio::awaitable<std::unique_ptr<DataRecvStream>> StreamChannel::next() {
  for (;;) {
    if (auto s = queue_->try_pop()) co_return std::move(*s);
    if (queue_->finished()) co_return nullptr;
    co_await queue_->wait();
  }
}

std::unique_ptr<StreamChannel> StreamRouter::receiver_begin_file(const StreamTag& tag) {
  auto queue = StreamQueue::create();
  std::shared_ptr<StreamQueue> previous;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      // A file begun after stop() gets a channel that is already closed, so its next() returns
      // null instead of waiting for good.
      queue->close_producers();
    } else {
      if (auto it = parked_.find(tag); it != parked_.end()) {
        for (auto& s : it->second) queue->push(std::move(s));
        parked_total_ -= it->second.size();
        parked_.erase(it);
      }
      auto& slot = registered_[tag];
      // Beginning the same tag again replaces the earlier queue, which is closed below so that its
      // reader ends.
      previous = std::move(slot);
      slot = queue;
    }
  }
  if (previous) previous->close_producers();
  return std::make_unique<StreamChannel>(std::move(queue));
}

void StreamRouter::route(const StreamTag& tag, std::unique_ptr<DataRecvStream> stream) {
  std::unique_ptr<DataRecvStream> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  if (stopped_) {
    dropped = std::move(stream);
    return;
  }
  if (auto it = registered_.find(tag); it != registered_.end()) {
    // A gone receiver refuses the push and the stream is dropped with it.
    it->second->push(std::move(stream));
    return;
  }
  // The limit is shared by all tags: with max_parked_ at 2 and two tags holding one stream each, a
  // third unclaimed stream is dropped.
  if (parked_total_ >= max_parked_) {
    dropped = std::move(stream);
    return;
  }
  parked_[tag].push_back(std::move(stream));
  ++parked_total_;
}

void StreamRouter::stop() {
  // Swapped out under the lock, so parked streams are destroyed only after it is released.
  std::map<StreamTag, std::deque<std::unique_ptr<DataRecvStream>>> parked;
  std::map<StreamTag, std::shared_ptr<StreamQueue>> registered;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    parked.swap(parked_);
    registered.swap(registered_);
    parked_total_ = 0;
  }
  for (auto& [tag, queue] : registered) queue->close_producers();
}

bool StreamRouter::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::size_t StreamRouter::parked_count() const {
  std::lock_guard lock(mu_);
  return parked_total_;
}

asio::awaitable<void> accept_data_stream(std::unique_ptr<DataRecvStream> stream, std::shared_ptr<StreamRouter> router) {
  IoResult<StreamTag> tag = co_await read_exact_frame(*stream);
  if (!tag) co_return;
  router->route(*tag, std::move(stream));
}

asio::awaitable<void> accept_stream_loop(std::shared_ptr<const DataConn> conn, std::shared_ptr<StreamRouter> router) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (router->stopped()) co_return;
    Result<BiStream> bi = co_await conn->accept_bi();
    if (!bi) co_return;
    if (router->stopped()) co_return;
    bi->send.reset();
    // Each tag is read in its own task, so a slow stream does not hold up the next accept.
    auto task = accept_data_stream(std::move(bi->recv), router);
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
}

}  // namespace quarn

#include "signal-server/signalling/outbound.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/doorbell.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace detail {

struct OutboundCore {
  explicit OutboundCore(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  // Frames queued since the receiver last took them all. The receiver swaps the whole vector out
  // at once, so a burst costs one hand-off rather than a lock and a node per frame.
  std::vector<OutFrame> frames;
  // Frames the receiver took but has not handed out yet: still waiting, so they count against the
  // capacity.
  std::atomic<std::size_t> in_hand{0};
  std::size_t senders = 0;
  bool receiver_gone = false;
  // A nudge given while nobody waits stays until the next wait, so the receiver never misses one;
  // several nudges in a row fold into one.
  Doorbell nudge;

  std::size_t waiting() const { return frames.size() + in_hand.load(std::memory_order_relaxed); }
  void wake() { nudge.ring(); }
};

}  // namespace detail

namespace {

// A receiver's batch that grew for a burst gives its memory back once drained: most queues sit
// empty for long stretches.
constexpr std::size_t KEPT_BATCH_CAPACITY = 16;

}  // namespace

OutboundSender::OutboundSender(std::shared_ptr<detail::OutboundCore> core) : core_(std::move(core)) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

OutboundSender::OutboundSender(const OutboundSender& o) : OutboundSender(o.core_) {}

OutboundSender& OutboundSender::operator=(const OutboundSender& o) {
  if (this != &o) *this = OutboundSender(o);
  return *this;
}

OutboundSender& OutboundSender::operator=(OutboundSender&& o) noexcept {
  if (this != &o) {
    reset();
    core_ = std::move(o.core_);
  }
  return *this;
}

OutboundSender::~OutboundSender() { reset(); }

void OutboundSender::reset() {
  if (!core_) return;
  bool last = false;
  {
    std::lock_guard lock(core_->mutex);
    last = --core_->senders == 0;
  }
  if (last) core_->wake();
  core_.reset();
}

bool OutboundSender::closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->receiver_gone;
}

QueueOutcome try_queue_frame(const OutboundSender& to, OutFrame frame) {
  auto& core = to.core_;
  if (!core) return QueueOutcome::Closed;
  bool was_empty = false;
  {
    std::lock_guard lock(core->mutex);
    if (core->receiver_gone) return QueueOutcome::Closed;
    if (core->waiting() >= core->capacity) return QueueOutcome::Full;
    was_empty = core->frames.empty();
    core->frames.push_back(std::move(frame));
  }
  // The receiver takes everything queued before it waits again, so only the first frame after it
  // took the last batch needs to wake it.
  if (was_empty) core->wake();
  return QueueOutcome::Queued;
}

OutboundReceiver::OutboundReceiver(std::shared_ptr<detail::OutboundCore> core) : core_(std::move(core)) {}

OutboundReceiver::~OutboundReceiver() {
  if (!core_) return;
  std::vector<OutFrame> dropped;
  std::lock_guard lock(core_->mutex);
  core_->receiver_gone = true;
  dropped.swap(core_->frames);
  core_->in_hand.store(0, std::memory_order_relaxed);
}

std::size_t OutboundReceiver::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting();
}

asio::awaitable<bool> OutboundReceiver::take_batch() {
  while (true) {
    batch_.clear();
    next_ = 0;
    if (batch_.capacity() > KEPT_BATCH_CAPACITY) batch_ = {};
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->frames.empty()) {
        batch_.swap(core_->frames);
        core_->in_hand.store(batch_.size(), std::memory_order_relaxed);
        co_return true;
      }
      if (core_->senders == 0) co_return false;
    }
    auto nudged = core_->nudge.wait();
    if (!co_await std::move(nudged)) co_return false;
  }
}

asio::awaitable<std::optional<OutFrame>> OutboundReceiver::next() {
  while (true) {
    if (next_ < batch_.size()) {
      OutFrame f = std::move(batch_[next_++]);
      core_->in_hand.fetch_sub(1, std::memory_order_relaxed);
      co_return f;
    }
    auto taken = take_batch();
    if (!co_await std::move(taken)) co_return std::nullopt;
  }
}

asio::awaitable<std::span<const OutFrame>> OutboundReceiver::next_burst() {
  while (next_ == batch_.size()) {
    auto taken = take_batch();
    if (!co_await std::move(taken)) co_return std::span<const OutFrame>{};
  }
  const auto burst = std::span<const OutFrame>(batch_).subspan(next_);
  // The one being written is no longer waiting, as with next().
  core_->in_hand.store(burst.size() - 1, std::memory_order_relaxed);
  co_return burst;
}

void OutboundReceiver::burst_written() {
  // An idle session keeps none of what it wrote.
  batch_.clear();
  next_ = 0;
  if (batch_.capacity() > KEPT_BATCH_CAPACITY) batch_ = {};
  core_->in_hand.store(0, std::memory_order_relaxed);
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::OutboundCore>(capacity);
  return {OutboundSender(core), OutboundReceiver(core)};
}

}  // namespace quarn::hub

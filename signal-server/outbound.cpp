/*
 * A bounded frame queue joins counted senders to a receiver through a shared core. Senders push
 * under the mutex and ring the doorbell; the receiving coroutine takes frames from the front and
 * awaits the doorbell only after it found the list empty. When the last sender goes, the receiver
 * still gets the remaining frames and then an empty optional. When the receiver goes, the frames
 * are dropped and later pushes answer Closed.
 */
#include "signal-server/outbound.hpp"

#include <list>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/async/doorbell.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace detail {

struct OutboundCore {
  explicit OutboundCore(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::list<OutFrame> frames;  // unlike a deque, an empty list holds no memory: most queues sit empty
  std::size_t senders = 0;
  bool receiver_gone = false;
  // A nudge given while nobody waits stays until the next wait, so the receiver never misses one;
  // several nudges in a row fold into one.
  Doorbell nudge;

  void wake() { nudge.ring(); }
};

}  // namespace detail

OutboundSender::OutboundSender(std::shared_ptr<detail::OutboundCore> core) : core_(std::move(core)) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

OutboundSender::OutboundSender(const OutboundSender& o) : OutboundSender(o.core_) {}

OutboundSender& OutboundSender::operator=(const OutboundSender& o) {
  // The temporary is counted before the old handle is given up, so assigning between two handles
  // of the same core cannot take the count to 0 on the way.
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
  // A receiver already waiting would otherwise never learn that no frame can come any more; woken,
  // it finds no senders and ends.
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
  {
    std::lock_guard lock(core->mutex);
    if (core->receiver_gone) return QueueOutcome::Closed;
    if (core->frames.size() >= core->capacity) return QueueOutcome::Full;
    core->frames.push_back(std::move(frame));
    core->nudge.ring();
  }
  return QueueOutcome::Queued;
}

OutboundReceiver::OutboundReceiver(std::shared_ptr<detail::OutboundCore> core) : core_(std::move(core)) {}

OutboundReceiver::~OutboundReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver_gone = true;
  core_->frames.clear();
}

std::size_t OutboundReceiver::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->frames.size();
}

asio::awaitable<std::optional<OutFrame>> OutboundReceiver::next() {
  while (true) {
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->frames.empty()) {
        OutFrame f = std::move(core_->frames.front());
        core_->frames.pop_front();
        co_return f;
      }
      // Looked at only once the list is empty, so frames queued before the last sender left are
      // still delivered.
      if (core_->senders == 0) co_return std::nullopt;
    }
    auto nudged = core_->nudge.wait();
    // A wake only means "look again". After two quick pushes with one folded ring, two calls take
    // the frames without waiting; the third uses up the old ring here, finds nothing and waits
    // once more.
    if (!co_await std::move(nudged)) co_return std::nullopt;
  }
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::OutboundCore>(capacity);
  return {OutboundSender(core), OutboundReceiver(core)};
}

}  // namespace quarn::hub

#pragma once
// The outbound queue of one signalling connection: up to 256 frames waiting for the connection's
// socket writer. Any number of sending handles put frames without ever waiting; the one receiving
// end belongs to the writer. The queue ends for the writer once every sending handle is gone and
// nothing is left, and closes for senders once the receiving end is gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quarn::hub {

inline constexpr std::size_t OUTBOUND_CAPACITY = 256;

struct OutFrame {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind = Kind::Text;
  std::string own;
  // One frame pushed to many queues is held once, by all of them.
  std::shared_ptr<const std::string> shared;

  std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(own); }

  static OutFrame text(std::string s) { return {Kind::Text, std::move(s), nullptr}; }
  static OutFrame binary(std::string s) { return {Kind::Binary, std::move(s), nullptr}; }
  static OutFrame shared_text(std::shared_ptr<const std::string> s) { return {Kind::Text, {}, std::move(s)}; }
  friend bool operator==(const OutFrame& a, const OutFrame& b) { return a.kind == b.kind && a.bytes() == b.bytes(); }
};

enum class QueueOutcome : std::uint8_t { Queued, Full, Closed };

namespace detail {
struct OutboundCore;
}

// A sending handle; copies are further handles of the same queue. A default-made handle belongs to
// no queue and reports every frame closed.
class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(std::shared_ptr<detail::OutboundCore> core);
  OutboundSender(const OutboundSender& o);
  OutboundSender(OutboundSender&& o) noexcept = default;
  OutboundSender& operator=(const OutboundSender& o);
  OutboundSender& operator=(OutboundSender&& o) noexcept;
  ~OutboundSender();

  // True once the receiving end is gone: every frame put from now on is refused.
  bool closed() const;
  // Whether both handles reach the same queue.
  bool same_queue(const OutboundSender& o) const { return core_ && core_ == o.core_; }
  // Drops this handle now (the same as destroying it).
  void reset();

 private:
  friend QueueOutcome try_queue_frame(const OutboundSender& to, OutFrame frame);
  std::shared_ptr<detail::OutboundCore> core_;
};

// The writer's end.
class OutboundReceiver {
 public:
  explicit OutboundReceiver(std::shared_ptr<detail::OutboundCore> core);
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) = delete;
  OutboundReceiver(const OutboundReceiver&) = delete;
  ~OutboundReceiver();

  // The next frame in the order they were queued; none once every sender is gone and the queue is
  // empty. Only one call at a time.
  boost::asio::awaitable<std::optional<OutFrame>> next();
  // Every frame waiting now, in order, for one write; empty once every sender is gone and the
  // queue is empty. They stay the receiver's until burst_written(), and while they are written
  // all but one of them still count as waiting, as if handed out one at a time. Only one call at
  // a time, and not mixed with next() before the burst is written.
  boost::asio::awaitable<std::span<const OutFrame>> next_burst();
  // The burst from next_burst() is out: its frames go (the span is no longer valid).
  void burst_written();
  // Frames waiting now.
  std::size_t size() const;

 private:
  std::shared_ptr<detail::OutboundCore> core_;
  // Drops the batch in hand and waits for the queue's next frames, taken all at once: false once
  // every sender is gone and the queue is empty, or when the wait ends.
  boost::asio::awaitable<bool> take_batch();

  std::vector<OutFrame> batch_;  // taken from the queue in one go, handed out in order
  std::size_t next_ = 0;
};

// A queue for `capacity` frames with one sending handle.
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity = OUTBOUND_CAPACITY);

// Offers a frame without waiting: queued, full (capacity frames waiting) or closed. The callers drop
// a refused frame.
QueueOutcome try_queue_frame(const OutboundSender& to, OutFrame frame);

}  // namespace quarn::hub

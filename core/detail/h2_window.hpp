#pragma once
// Flow-control windows of the streaming client's HTTP/2 connections. The fixed lane announces
// large windows once; the adaptive lane starts at the protocol's 65,535 bytes and follows its own
// bandwidth-delay estimate: the bytes that arrive during one PING round trip, or the most that
// waited for their reader since the last answer, should there be more of them. A window is given
// back by a WINDOW_UPDATE only once half of it was taken, so half the stream window is all the
// sender can count on: when a sample fills more than that half, the window is what holds the
// sender back, and it grows to twice the sample, within the ceilings. A sample starts no sooner
// than 5 ms after the last one ended: on a short path a round trip takes a fraction of a
// millisecond, and a PING every round trip would cost both ends a frame and a write thousands of
// times a second.

#include <algorithm>
#include <chrono>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quarn::http::detail {

struct H2Windows {
  std::uint32_t stream = 0;
  std::uint32_t connection = 0;
  friend bool operator==(const H2Windows&, const H2Windows&) = default;
};

inline constexpr H2Windows H2_FIXED_WINDOWS{2u << 20, 8u << 20};
inline constexpr H2Windows H2_ADAPTIVE_START{65535, 65535};
inline constexpr H2Windows H2_ADAPTIVE_CEILING{16u << 20, 64u << 20};
inline constexpr std::chrono::milliseconds H2_SAMPLE_SPACING{5};

class BdpEstimator {
 public:
  explicit BdpEstimator(H2Windows start = H2_ADAPTIVE_START, H2Windows ceiling = H2_ADAPTIVE_CEILING)
      : windows_(start), ceiling_(ceiling) {}

  using Clock = std::chrono::steady_clock;

  // Body bytes arrived at `now`; `waiting` is what their stream now holds for its reader. True
  // when a PING should go out now: it starts a sample.
  bool on_data(std::size_t bytes, std::uint64_t waiting, Clock::time_point now) {
    peak_waiting_ = std::max(peak_waiting_, waiting);
    if (ping_out_) {
      sample_ += bytes;
      return false;
    }
    if (now < next_sample_) return false;
    ping_out_ = true;
    sample_ = bytes;
    return true;
  }

  // The PING came back: the sample is complete. `waiting` is the most body bytes one stream holds
  // for its reader at this moment. Bytes that wait were counted against the window all the while,
  // so a reader that falls behind (a write to a busy disk) widens the window as a longer round
  // trip would, though only up to the fixed lane's stream window: past that the reader, not the
  // window, sets the pace. The backlog counted is the largest since the last answer, not only the
  // one at this moment: a reader that pauses long enough lets the window fill, and then no bytes
  // arrive to start a sample until it reads again, when the backlog is gone. The new windows when
  // they grow.
  std::optional<H2Windows> on_ping_ack(std::uint64_t waiting, Clock::time_point now) {
    if (!ping_out_) return std::nullopt;
    ping_out_ = false;
    next_sample_ = now + H2_SAMPLE_SPACING;
    const std::uint64_t backlog = std::max(std::exchange(peak_waiting_, 0), waiting);
    const std::uint64_t held = std::min<std::uint64_t>(backlog, H2_FIXED_WINDOWS.stream / 2);
    const std::uint64_t sample = std::max(std::exchange(sample_, 0), held);
    if (sample * 2 <= std::uint64_t{windows_.stream} || windows_.stream >= ceiling_.stream) return std::nullopt;
    H2Windows next;
    next.stream = static_cast<std::uint32_t>(std::min<std::uint64_t>(sample * 2, ceiling_.stream));
    // Room for a few streams at full speed before the connection window holds them back.
    next.connection = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(std::uint64_t{next.stream} * 4, windows_.connection),
                                ceiling_.connection));
    windows_ = next;
    return next;
  }

  H2Windows windows() const { return windows_; }
  bool ping_outstanding() const { return ping_out_; }

 private:
  H2Windows windows_;
  H2Windows ceiling_;
  std::uint64_t sample_ = 0;
  std::uint64_t peak_waiting_ = 0;
  bool ping_out_ = false;
  Clock::time_point next_sample_{};
};

}  // namespace quarn::http::detail

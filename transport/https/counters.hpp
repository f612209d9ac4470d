#pragma once
// What the stream connections of one TLS-over-TCP connection went through, counted as they go and
// said when a transfer gives a lane up: a transfer that stops moving then names why its streams
// never came (dials that failed, connections the listener dropped at a cap, handshakes refused).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quarn {

struct HttpsStreamCounters {
  // The dialer's stream connections (the control connection not among them).
  std::atomic<std::uint64_t> dials{0};
  std::atomic<std::uint64_t> dials_failed{0};
  std::atomic<std::uint64_t> from_warm_pool{0};
  // The listener's accepted TCP connections and where each went.
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> over_admissions{0};  // closed at once: too many admissions under way
  std::atomic<std::uint64_t> handshakes_failed{0};
  std::atomic<std::uint64_t> admissions_timed_out{0};
  std::atomic<std::uint64_t> preambles_refused{0};
  std::atomic<std::uint64_t> over_live_cap{0};
  std::atomic<std::uint64_t> data_admitted{0};

  void dial_failed(std::string_view why);
  // "https dialer: 12 stream dials, 2 failed (last: ...), 3 from the warm pool", or empty when
  // this side dialed nothing.
  std::string dialer_text() const;
  // "https listener: 40 accepted, 30 data streams admitted; dropped: 2 at the admission cap, ...",
  // or empty when nothing was accepted.
  std::string listener_text() const;

 private:
  mutable std::mutex mutex_;
  std::string last_failure_;
};

}  // namespace quarn

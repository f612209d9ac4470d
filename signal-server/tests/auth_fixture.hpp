/*
 * Lets a test play the token issuer on the local machine. The server owns two RSA signers and
 * publishes only k1 at first; a test can sign with either and swap the published set to act out a
 * key change. Each answer is built on request by a callback that reads the body under a mutex and
 * the mode and delay from atomics, so they can change while requests run. Both times of the clock
 * come from one offset and move together. run_task blocks its caller, so another thread must drive
 * the runtime.
 */
#pragma once
// A key-set server written for the verifier's tests, a settable clock and helpers that sign tokens.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "signal-server/auth/auth.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"

namespace quarn::hub::testing {

// Wall and monotonic time that move only when told.
class ManualClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return wall_start_ + offset(); }
  std::chrono::steady_clock::time_point mono_now() override { return mono_start_ + offset(); }
  // Returns at once and does not move the clock; only advance does.
  void sleep_for(std::chrono::milliseconds) override {}
  void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }
  // Cuts to whole seconds: after an advance of 1500 ms it gives 1900000001.
  std::int64_t unix_now() const {
    return std::chrono::duration_cast<std::chrono::seconds>((wall_start_ + offset()).time_since_epoch()).count();
  }

 private:
  std::chrono::milliseconds offset() const { return std::chrono::milliseconds(offset_ms_.load()); }
  // A whole second, so token times in seconds line up with the clock exactly.
  const std::chrono::system_clock::time_point wall_start_{std::chrono::seconds(1'900'000'000)};
  const std::chrono::steady_clock::time_point mono_start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
};

// Serves a key set at /certs; can answer 500 with the set, an HTML error page, or hang.
class JwksServer {
 public:
  enum class Mode { Normal, Status500, HtmlPage, Hang };

  JwksServer() {
    // The stub member is already serving when this body runs, so even the first write needs the
    // lock.
    std::lock_guard lock(mutex_);
    body_ = key_set({{&k1, "k1"}});
  }

  static std::string key_set(std::initializer_list<std::pair<const quarn::testing::RsaSigner*, const char*>> keys) {
    std::string out = R"({"keys":[)";
    bool first = true;
    for (const auto& [signer, kid] : keys) {
      if (!first) out += ',';
      out += signer->jwk(kid);
      first = false;
    }
    return out + "]}";
  }

  void set_body(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }
  void set_mode(Mode m) { mode_ = m; }
  void set_delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  std::size_t requests() const { return stub_.count("/certs"); }
  std::string url() const { return stub_.base_url() + "/certs"; }

  quarn::testing::RsaSigner k1, k2;

 private:
  quarn::testing::StubResponse answer() {
    quarn::testing::StubResponse r;
    {
      std::lock_guard lock(mutex_);
      r.body = body_;
    }
    r.delay = std::chrono::milliseconds(delay_ms_.load());
    switch (mode_.load()) {
      case Mode::Normal: break;
      // The body remains a valid key set, so only the status tells the reader to reject it.
      case Mode::Status500: r.status = 500; break;
      case Mode::HtmlPage:
        r.status = 502;
        r.content_type = "text/html";
        r.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
        break;
      case Mode::Hang: r.delay = std::chrono::hours(1); break;
    }
    return r;
  }

  std::mutex mutex_;
  std::string body_;
  std::atomic<Mode> mode_{Mode::Normal};
  std::atomic<std::int64_t> delay_ms_{0};
  // Declared last, so it starts after the members its callback uses and is destroyed before them.
  quarn::testing::HttpStub stub_{[this](const quarn::testing::StubRequest&) { return answer(); }};
};

inline constexpr const char* ISSUER = "https://id.test/realms/quarn";
inline constexpr const char* AUDIENCE = "quarn-api";

template <class T>
T run_task(Runtime& rt, boost::asio::awaitable<T> task) {
  // get() also rethrows an exception that the task ended with.
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

// Doubled braces are literal ones to fmt. Values go in without JSON escaping.
inline std::string header(const char* alg, const char* kid) {
  return fmt::format(R"({{"alg":"{}","typ":"JWT","kid":"{}"}})", alg, kid);
}

}  // namespace quarn::hub::testing

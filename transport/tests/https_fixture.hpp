#pragma once
// Shared pieces of the TLS-over-TCP tests: pinned identities for both peers, a runtime with a
// blocking runner, a listener with its channels, a line collector for the "[https] …" lines, a
// plain TLS server that records preambles, and a stub of the hub's TCP relay (pairs role 0 with
// role 1 by key and copies bytes). Interfaces stay free of Asio's heavy headers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "core/async/limit.hpp"
#include "core/runtime.hpp"
#include "transport/https/https_conn.hpp"
#include "transport/https/listener.hpp"
#include "transport/https/preamble.hpp"
#include "transport/tests/quic_loopback.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_identity.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::testing {

// Runs a coroutine on the runtime and blocks until it has finished; gives its value.
template <class T>
T run_sync(Runtime& rt, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  boost::asio::co_spawn(rt.executor(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return done.get_future().get();
}
inline void run_sync(Runtime& rt, boost::asio::awaitable<void> task) { run_on(rt, std::move(task)); }

// The next item of a channel, or nothing after `limit`.
template <class T>
std::optional<T> receive_within(Runtime& rt, const ChannelReceiver<T>& rx,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto wait = [](const ChannelReceiver<T>& r, std::chrono::milliseconds l) -> boost::asio::awaitable<std::optional<T>> {
    auto op = r.receive();
    auto got = co_await detail::with_limit(l, std::move(op));
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
  };
  return run_sync(rt, wait(rx, limit));
}


PairingToken token_of(std::uint8_t fill);

struct Peers {
  TlsIdentity dialer;
  TlsIdentity listener;
  TlsContext client_ctx;  // the dialer's, pinning the listener
  TlsContext server_ctx;  // the listener's, pinning the dialer
  static Peers make();
};

class LogLines {
 public:
  std::function<void(std::string_view)> sink();
  bool wait_for(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t count(const std::string& part) const;
  std::vector<std::string> all() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A listener-side set-up as the connection set-up builds it: channels of 128, a context, the guard.
struct ListenerRig {
  ChannelReceiver<ControlHandOver> control;
  ChannelReceiver<BiStream> bi;
  ChannelReceiver<UniHandOver> uni;
  std::shared_ptr<ListenerContext> ctx;
  ListenerTaskGuard tasks;
  std::uint16_t port = 0;
  LogLines log;

  // Context only (no task started).
  static std::unique_ptr<ListenerRig> make(Runtime& rt, const Peers& peers, const PairingToken& token,
                                           HttpsTimings timings = {});
  // Starts the accept loop on a fresh dual-stack listener on an ephemeral port.
  void start_accept_loop(Runtime& rt);
  // Starts the relay park task towards `relay`.
  void start_park(Runtime& rt, const SocketAddress& relay);
  SocketAddress loopback() const { return *SocketAddress::parse("127.0.0.1", port); }
};

// The stub relay: `ip` (an address of the calling thread's network namespace) on an ephemeral port;
// pairs the first waiting client of the other role with the same key and copies bytes both ways
// until either side ends.
class StubRelay {
 public:
  explicit StubRelay(Runtime& rt, const std::string& ip = "127.0.0.1");
  ~StubRelay();
  SocketAddress address() const;
  std::size_t connections() const;        // accepted so far
  std::size_t waiting(std::uint8_t role) const;  // parked, unpaired
  std::size_t pairings() const;
  // Close every connection right after its header (nobody is ever paired).
  void set_drop_all(bool drop);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A plain pinned TLS server (the listener's identity) that records the first 40 bytes of every
// connection and then holds it open.
class PreambleRecorder {
 public:
  PreambleRecorder(Runtime& rt, const Peers& peers);
  ~PreambleRecorder();
  SocketAddress address() const;
  std::vector<Preamble> preambles() const;
  // Waits until `n` preambles arrived.
  bool wait_for(std::size_t n);
  // While silent, connections are accepted and held without a byte in reply (a peer that hangs).
  void set_silent(bool silent);
  std::size_t silent_accepts() const;
  // How many of those the dialer has closed since.
  std::size_t silent_hung_up() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::testing

#pragma once
// The listener's side of the TLS-over-TCP carrier: the listening socket's accept loop, one
// admission per connection (TLS handshake, preamble check, hand-over by kind), the relay park task,
// and the guard that stops these tasks when the listener-role connection goes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/line_sink.hpp"
#include "transport/data_conn.hpp"
#include "transport/https/channel.hpp"
#include "transport/https/counters.hpp"
#include "transport/https/preamble.hpp"
#include "transport/https/tcp.hpp"
#include "transport/https/timings.hpp"
#include "transport/https/tls_stream.hpp"
#include "transport/sas.hpp"
#include "transport/socket_address.hpp"
#include "transport/tls_config.hpp"

namespace quarn {

inline constexpr std::size_t HTTPS_LIVE_DATA_CAP = 64;
inline constexpr std::size_t HTTPS_MAX_ADMISSIONS = 128;
inline constexpr unsigned HTTPS_MAX_ACCEPT_ERRORS = 64;

// The control connection as the listener hands it over: its halves, the security-code keying
// material of its TLS session, and the TCP peer address when the system reported one.
struct ControlHandOver {
  BiStream halves;
  std::shared_ptr<TlsStream> link;  // the connection under the halves, watched while nobody reads it
  SasKey32 keying{};
  std::optional<SocketAddress> peer_addr;
};

using UniHandOver = std::unique_ptr<DataRecvStream>;

// Permits taken without waiting; a permit returns when its last holder lets go.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  static std::shared_ptr<PermitPool> create(std::size_t permits);
  std::shared_ptr<void> try_take();
  std::size_t available() const { return free_.load(); }

 private:
  explicit PermitPool(std::size_t permits) : free_(permits) {}
  std::atomic<std::size_t> free_;
};

// What the accept loop, every admission and the relay park task share.
struct ListenerContext {
  boost::asio::any_io_executor executor;  // the runtime's: admissions run on strands of it
  TlsContext tls;                         // tls_server_config: client certificate required and pinned
  PairingToken token{};
  ChannelSender<ControlHandOver> control;
  ChannelSender<BiStream> bi;
  ChannelSender<UniHandOver> uni;
  std::shared_ptr<PermitPool> live = PermitPool::create(HTTPS_LIVE_DATA_CAP);
  HttpsTimings timings;
  // Where the "[https] …" lines go; the program's notices when empty. A stray connection dropped
  // is a detail (a verbose run shows it): the session goes on without it.
  LineSink log;
  // Tests: consulted before every accept; true counts as a failed accept.
  std::function<bool()> accept_fault;
  // Tests: told as each attempt to park at the relay starts.
  std::function<void()> on_park_attempt;
  // What became of each connection accepted, for the lines of a transfer that gives a lane up.
  std::shared_ptr<HttpsStreamCounters> counters = std::make_shared<HttpsStreamCounters>();
};

// Background tasks of a listener (the accept loop, the relay park task); dropping the guard cancels
// every one of them.
class ListenerTaskGuard {
 public:
  ListenerTaskGuard() = default;
  ListenerTaskGuard(ListenerTaskGuard&&) noexcept = default;
  ListenerTaskGuard& operator=(ListenerTaskGuard&& other) noexcept;
  ListenerTaskGuard(const ListenerTaskGuard&) = delete;
  ListenerTaskGuard& operator=(const ListenerTaskGuard&) = delete;
  ~ListenerTaskGuard();

  // Runs `task` on a strand of `ex` until it ends or the guard goes.
  void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
  void stop();
  // Completes once every task spawned so far has ended (tests).
  bool all_ended() const;

 private:
  struct Task;
  std::vector<std::shared_ptr<Task>> tasks_;
};

// The accept loop over a listening socket: ends after 64 failed accepts in a row or when cancelled.
boost::asio::awaitable<void> https_path_task(TcpSocket listener, std::shared_ptr<const ListenerContext> ctx);

// One admission from the listening socket: TLS handshake and admit_https_connection, bounded by the
// admission limit; the permit returns when it ends.
boost::asio::awaitable<void> https_accept_task(TcpSocket socket, std::shared_ptr<void> admission_permit,
                                               std::shared_ptr<const ListenerContext> ctx);

// Reads and checks the preamble, then hands the connection to the channel of its kind.
boost::asio::awaitable<void> admit_https_connection(std::shared_ptr<TlsStream> stream,
                                                    std::shared_ptr<const ListenerContext> ctx);

// The pause before the next park attempt: the park pause, doubled for each attempt in a row that
// did not reach a relay that had been reached before, up to the longest pause.
std::chrono::milliseconds park_retry_pause(const HttpsTimings& timings, std::uint32_t unreached_in_a_row);

// Keeps one connection parked at the relay (role 1, the token as key) and admits each pairing;
// failures before the admission are silent and retried after the park pause, which backs off while
// a relay once reached stays away (the hub died). Ends once a relay it had reached has been
// unreachable for the relay-gone limit.
boost::asio::awaitable<void> https_relay_park_task(SocketAddress relay, std::shared_ptr<const ListenerContext> ctx);

}  // namespace quarn

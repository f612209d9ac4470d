#pragma once
// The speed test's measuring engine: the op header that opens every stream, the upload
// acknowledgement reader, the TLS and QUIC stream openers, one QUIC connection per local link, and
// one direction (download or upload) over a chosen plane with its rate sampler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/speedtest/speedtest.hpp"
#include "core/error.hpp"
#include "transport/data_conn.hpp"
#include "transport/socket_address.hpp"

namespace quarn {

class QuicConnection;
class QuicEndpoint;
struct QuicClientConfig;

inline constexpr std::string_view SPEEDTEST_TLS_ALPN = "quarn-st/1";
inline constexpr std::string_view SPEEDTEST_QUIC_ALPN = "quarn-cloud/1";
inline constexpr std::size_t SPEEDTEST_PIECE = 256 * 1024;

// The 4-byte big-endian length of the compact JSON {"op":...,"secs":...}, then the JSON.
std::vector<std::uint8_t> speedtest_op_header(std::string_view op, std::uint64_t secs);

// The process-wide 1 MiB block that uploads send.
std::span<const std::uint8_t> garbage_payload();

// Stores the phase and sets the live rate to 0, under the progress lock.
void set_speedtest_phase(SpeedtestProgress& progress, std::uint8_t phase);
// Hands the event to the record's reporter, if it has one.
void report_speedtest_stage(const SpeedtestProgress& progress, const jobs::JobEvent& event);

// Both halves of one measurement stream (the halves keep the stream alive).
struct SpeedtestStream {
  std::shared_ptr<DataStream> send;
  std::shared_ptr<DataRecvStream> recv;
  std::chrono::steady_clock::time_point header_sent;
  bool quic = false;
};

// A bidirectional stream on `conn` with the op header written: "open: ..." or "header: ...".
boost::asio::awaitable<Result<SpeedtestStream>> open_quic_test_stream(
    std::shared_ptr<QuicConnection> conn, std::string op, std::uint64_t secs);

// TCP (bound to the link when its family matches), tuning, pinned TLS with ALPN "quarn-st/1" and
// `server_name` and the suites of `cipher`, the op header, flush. "connect: timeout", "connect: ...", "tls: timeout", "bad SNI
// label '...'", "tls: ...", "header: ...".
boost::asio::awaitable<Result<SpeedtestStream>> open_tls_test_stream(
    SocketAddress address, std::string pin, std::string server_name, CipherPolicy cipher, std::string op,
    std::uint64_t secs, std::optional<SpeedtestLink> link);

// The direction's byte counters, shared by the workers, the acknowledgement readers and the sampler.
struct SpeedtestCounters {
  explicit SpeedtestCounters(std::size_t links) : per_link(links < 1 ? 1 : links) {}
  std::atomic<std::uint64_t> total{0};
  std::vector<std::atomic<std::uint64_t>> per_link;
  void add(std::size_t link, std::uint64_t n);
};

// Reads the hub's cumulative 8-byte acknowledgements (each read within `limit`, 15 s in a run)
// and adds what each one grows by; ends silently at a silent limit, the end or an error.
boost::asio::awaitable<void> read_speedtest_acks(std::shared_ptr<DataRecvStream> recv,
                                                 std::shared_ptr<SpeedtestCounters> counters, std::size_t link,
                                                 std::chrono::steady_clock::duration limit = std::chrono::seconds(15));

struct QuicLinkConns {
  std::vector<std::pair<std::shared_ptr<QuicConnection>, std::size_t>> conns;  // with the link index
  std::vector<std::shared_ptr<QuicEndpoint>> endpoints;
};

// A client of the hub's QUIC endpoint: pinned to `pin` as given, ALPN "quarn-cloud/1", server name
// "quarn-cloud" (which the pin makes irrelevant), no client certificate asked for, and a refused
// pin reading `pin_mismatch_text`, the suites of `cipher`. The speed test and the cloud upload plane
// both start here.
Result<std::shared_ptr<QuicClientConfig>> hub_quic_client_config(std::string_view pin, std::string_view pin_mismatch_text,
                                                                 const CipherPolicy& cipher);

// The hub client configuration with the QUIC library's text for a refused pin.
Result<std::shared_ptr<QuicClientConfig>> speedtest_quic_client_config(const std::string& pin,
                                                                       const CipherPolicy& cipher);

// Closes every connection with code 0 and reason "done" and lets go of them and their endpoints.
void close_connections_done(QuicLinkConns& links);

// One QUIC connection per link (links of the other family skipped), each attempt within 10 s:
// "cancelled", the last attempt's "udp bind: ...", "connect: ..." or "connect: timeout", or "no
// usable interface for this server".
boost::asio::awaitable<Result<QuicLinkConns>> connect_quic_links(
    SocketAddress address, std::vector<SpeedtestLink> links, std::shared_ptr<const QuicClientConfig> config,
    std::shared_ptr<SpeedtestProgress> progress);

struct SpeedtestQuicPlane {
  std::vector<SpeedtestLink> links;
  SocketAddress address;
  std::shared_ptr<const QuicClientConfig> config;
};
struct SpeedtestTlsPlane {
  std::string pin;
  std::string server_name;
  std::vector<SpeedtestLink> links;
  SocketAddress address;
  std::uint32_t streams = 1;
  CipherPolicy cipher;  // the run's own suites for every stream's handshake
};
using SpeedtestPlane = std::variant<SpeedtestQuicPlane, SpeedtestTlsPlane>;

// The link index of TLS stream `stream` among `links` links (0 without links).
std::size_t speedtest_stream_link(std::size_t stream, std::size_t links);

struct SpeedtestDirectionResult {
  double bps = 0;
  std::vector<double> link_bps;  // one per link index
};

// One direction for `secs` seconds: the peak windowed rate (else the average) and per-link rates.
boost::asio::awaitable<Result<SpeedtestDirectionResult>> run_speedtest_direction(
    std::uint64_t secs, const SpeedtestPlane& plane, std::shared_ptr<SpeedtestProgress> progress, bool upload);

// The sampler's window: at most `window` samples; a rate once they span window x 75 ms.
class SpeedtestRateWindow {
 public:
  explicit SpeedtestRateWindow(std::size_t window);
  // Adds a sample; gives the rate over the window when it is due.
  std::optional<double> sample(std::chrono::steady_clock::time_point at, std::uint64_t bytes);
  double peak() const { return peak_; }
  std::chrono::steady_clock::duration min_span() const { return min_span_; }

 private:
  std::size_t window_;
  std::chrono::steady_clock::duration min_span_;  // window x 100 ms x 0.75
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;  // oldest first
  double peak_ = 0;
};

// W = 16 for an upload or several links, else 6.
std::size_t speedtest_window(bool upload, std::size_t links);

}  // namespace quarn

#pragma once
// The server speed test: round trip, download and upload against a hub's speed-test planes (QUIC,
// or TLS over raw TCP with parallel streams), optionally spread over several local links. Front
// ends (the command line, the daemon, the GUI) start `run_speedtest` with a shared progress record
// and read it while the run goes on.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/jobs/job_events.hpp"
#include "transport/cipher.hpp"
#include "transport/socket_address.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

inline constexpr std::uint64_t SPEEDTEST_MAX_SECS = 20;
inline constexpr std::uint32_t SPEEDTEST_MAX_STREAMS = 16;
inline constexpr std::string_view SPEEDTEST_CANCELLED = "cancelled";
inline std::unexpected<Error> speedtest_cancelled() { return fail(ErrorKind::Cancelled, std::string(SPEEDTEST_CANCELLED)); }

// Phases of a run as the progress record holds them.
enum SpeedtestPhase : std::uint8_t {
  SPEEDTEST_IDLE = 0,
  SPEEDTEST_CONNECTING = 1,
  SPEEDTEST_PING = 2,
  SPEEDTEST_DOWN = 3,
  SPEEDTEST_UP = 4,
  SPEEDTEST_DONE = 5,
  SPEEDTEST_FAILED = 6,
};

struct SpeedtestRequest {
  std::uint64_t secs = 10;              // per direction; clamped to 1 ... 20
  std::string server;                   // the hub's base URL
  std::vector<std::string> interfaces;  // local addresses to bond with `multiconnect`; empty: all usable
  std::uint32_t streams = 4;            // TLS plane only; clamped to 1 ... 16
  bool https = false;                   // true: TLS over TCP; false: QUIC
  bool multiconnect = false;
  CipherPolicy cipher;  // the suites of every connection the run makes to the hub
};

// Shared between the caller and the run. Every change takes `mutex` for its single store; the
// caller sets `cancel` to stop the run, which then ends with "cancelled". Front ends do not share
// the run's own record: they start a speed-test job (agent/jobs/speedtest_job.hpp) and keep one of
// these filled from its events.
struct SpeedtestProgress {
  mutable std::mutex mutex;
  std::string server_name;
  std::uint8_t phase = SPEEDTEST_IDLE;
  double live_bps = 0;  // the sampler's current windowed rate
  std::atomic<bool> cancel{false};
  // Set before the run, read only by it: the server's name, each stage from the round trip on and
  // each live-rate sample also go here as job events, outside `mutex`, on the run's thread.
  std::function<void(const jobs::JobEvent&)> report;
};

// One local link: unbound (the system routes) or bound to a local address and its interface.
struct SpeedtestLink {
  std::optional<LocalInterface> local;
  // "default", else the interface name, else the address.
  std::string label() const;
};

struct SpeedtestLinkRate {
  std::string label;
  double down_bps = 0;
  double up_bps = 0;
};

struct SpeedtestReport {
  std::optional<double> ping_ms;
  std::uint64_t secs = 0;
  double down_bps = 0;
  double up_bps = 0;
  std::uint64_t when_ms = 0;  // Unix time when the upload ended
  std::string server_name;
  std::vector<SpeedtestLinkRate> links;  // only with two or more links
  std::optional<std::string> my_ip;
  std::optional<std::string> my_geo;
  std::optional<std::string> server_geo;
  std::uint32_t streams = 0;  // TLS: streams used; QUIC: links
  bool https = false;
  bool multiconnect = false;
};

// Blocking name resolution of a host (no brackets) and port: the addresses in the resolver's order,
// or the cause of the failure.
using SpeedtestResolver = std::function<Result<std::vector<SocketAddress>>(const std::string& host, std::uint16_t port)>;

// What tests replace; programs use the defaults.
struct SpeedtestSeams {
  SpeedtestResolver resolve;          // none: the system resolver
  std::optional<std::string> ip_echo_url;  // none: the build's IP-echo service
};

// The system resolver (getaddrinfo), for SpeedtestSeams::resolve.
Result<std::vector<SocketAddress>> speedtest_system_resolve(const std::string& host, std::uint16_t port);

// Runs one speed test to its report, or gives one error (of kind Cancelled, reading "cancelled",
// exactly when the caller asked to stop). Phases 2, 3 and 4 are set here; the caller sets the others.
// Reported: Measuring (Connecting with the server's name, then RoundTrip, Download with the round
// trip, Upload) and a Progress with the live rate at each sample.
boost::asio::awaitable<Result<SpeedtestReport>> run_speedtest(
    SpeedtestRequest request, std::shared_ptr<SpeedtestProgress> progress, SpeedtestSeams seams = {});

}  // namespace quarn

#pragma once
// The command-line program's whole send: connect through the hub, confirm the security code once,
// run the send attempt, and on a transient failure wait a jittered back-off and connect again to
// the same peer (its certificate fingerprint pinned after the first connection), as long as the
// retry policy allows. A mobile peer makes the driver far more patient.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/jobs/send_paths.hpp"
#include "agent/jobs/transfer_abort.hpp"
#include "agent/report/progress.hpp"
#include "agent/report/usage_flush.hpp"
#include "agent/send/compression_choice.hpp"
#include "agent/session/reconnect.hpp"
#include "agent/session/sas.hpp"
#include "core/error.hpp"
#include "nat/session_records.hpp"

namespace quarn {

class QuicConnection;

// What one connection attempt is asked for; the caller's connection step adds its own settings.
struct ConnectRequest {
  std::string room_code;
  // The peer must present this certificate fingerprint (compared by the connection step against the
  // certificate of the TLS handshake).
  std::optional<std::string> pinned_fingerprint;
  std::optional<PreviousRoute> preferred_route;  // tried first when present
  std::chrono::nanoseconds room_hold{std::chrono::seconds(60)};
  // The transfer's level and switch, for the connection options of the attempt.
  SecurityOptions security;
};

// One connection attempt: the established session or the failure, with the kind the retry rule reads.
using EstablishFn = std::function<boost::asio::awaitable<Result<EstablishedSession>>(ConnectRequest)>;

struct LadderAttempt {
  std::uint32_t attempt = 0;  // 1 for the first
};
struct LadderConnected {
  std::string sas;
  std::shared_ptr<QuicConnection> quic_conn;  // null over HTTPS
  bool relayed = false;
  bool reconnected = false;
  std::uint8_t transport = 1;  // 1 QUIC, 2 HTTPS over TCP
  bool ipv6 = false;
};
struct LadderRetrying {
  std::chrono::milliseconds delay{0};
  std::string error;
  std::uint32_t attempt = 0;
  bool nobody_joined = false;  // the attempt ended because no peer came into the room
};
using ReconnectEvent = std::variant<LadderAttempt, LadderConnected, LadderRetrying>;

// The pieces a test replaces; every empty one takes the production behaviour.
struct SendLadderSeams {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;  // a timer
  std::function<std::chrono::steady_clock::time_point()> now;                     // the steady clock
  RandomU64 random;                                                               // the thread's generator
  // One send attempt over a confirmed session; send_paths.
  std::function<boost::asio::awaitable<Result<void>>(std::vector<std::filesystem::path>, EstablishedSession,
                                                     std::shared_ptr<ProgressMeter>, CompressionChoice)>
      send;
  // The security-code comparison of the first connection; none: the gate under the args' security
  // with nobody to ask.
  std::function<boost::asio::awaitable<bool>(SasPrompt)> confirm;
  // Checks the offered paths before the first connection; check_send_paths.
  std::function<Result<void>(std::span<const std::filesystem::path>)> check_paths;
  // Starts a connection's usage report; spawn_usage_report against `signal_url`.
  std::function<PendingUsageReport(std::string route_label, std::shared_ptr<ProgressMeter>, std::vector<RungOutcome>)>
      usage;
};

struct SendLadderArgs {
  ReconnectPolicy policy = standard_reconnect_policy();
  std::string signal_url;  // the hub of the usage report; empty when there is none (LAN mode)
  std::string room_code;
  std::optional<std::chrono::nanoseconds> room_hold;  // 60 s when absent
  std::uint64_t send_rate_cap = 0;                    // bytes per second, 0: no cap
  std::vector<std::filesystem::path> files;
  std::shared_ptr<ProgressMeter> progress;
  CompressionChoice compression;
  std::function<void(const ReconnectEvent&)> on_event;  // called inline
  // The job's abort: each attempt publishes its session there, and a raised slot ends the retries.
  // None: the send has one of its own that nobody raises.
  std::shared_ptr<TransferAbort> abort;
  // The files' diagnostic lines for the user; empty: dropped.
  LineSink notice;
  // The texts of the line that shows the offer being hashed (each starts with a carriage return);
  // empty: dropped.
  std::function<void(std::string_view)> hash_progress;
  // The offer's web seeds, named in every attempt's catalog; empty: none.
  WebSeedTable web_seeds;
  EstablishFn establish;
  // Handed to each attempt's connection step (a job puts its own here).
  SecurityOptions security;
  SendLadderSeams seams;
};

// Success, or the error text that ended the send (the last attempt's, unchanged).
boost::asio::awaitable<Result<void>> reconnect_ladder(SendLadderArgs args);

}  // namespace quarn

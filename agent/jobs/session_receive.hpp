#pragma once
// The receive job as a front end that stays open drives it (the daemon's page, the desktop
// window): one sink for the whole session, the user's file selections and pauses taken from the
// session's queues and handed to whichever connection runs, the code asked once, and typed events
// for the connection's state, the sender's catalog and each file that is ready.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/jobs/receive_job.hpp"
#include "agent/receive/receive_session.hpp"
#include "core/jobs/job_events.hpp"

namespace quarn {

class QuicConnection;

// A connection to the peer is up (before its code is compared).
struct SessionConnected {
  std::string sas;
  std::shared_ptr<QuicConnection> quic;  // none on TLS over TCP
  bool relayed = false;
  bool https = false;
  bool ipv6 = false;
  std::string label;  // the route as the set-up named it
  std::shared_ptr<std::atomic<bool>> relay_limited;  // the relay throttles this connection
};
// The sender's catalog, in catalog order.
struct CatalogArrived {
  std::vector<FileManifest> files;
};
// A selected file is stored: its name under the destination, its size and how long it took.
struct FileReady {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t elapsed_ms = 0;
};
// jobs::Connecting begins each attempt; jobs::ConnectionLost says a failed one is retried after
// its delay; jobs::Notice is a line of the connection set-up for the user.
using SessionEvent =
    std::variant<jobs::Connecting, jobs::ConnectionLost, jobs::Notice, SessionConnected, CatalogArrived, FileReady>;

inline constexpr std::size_t SESSION_SELECTIONS = 64;
inline constexpr std::size_t SESSION_PAUSES = 8;
inline constexpr std::size_t CONNECTION_SELECTIONS = 16;
// Attempts after the first wait this long at most for the peer.
inline constexpr std::chrono::seconds RETRY_PEER_WAIT{30};

// The session's command queues: the front end pushes, the session takes. Closing the producers
// (close_producer, close_producers) says nobody will select again: the running connection is
// paused once and ends when its transfer does.
struct SessionCommands {
  std::shared_ptr<SelectionQueue> selections = std::make_shared<SelectionQueue>(SESSION_SELECTIONS);
  std::shared_ptr<PauseQueue> pauses = PauseQueue::create();
};

struct SessionReceiveRequest {
  ConnectOptions options;  // its wait is the first attempt's
  std::optional<TlsIdentity> identity;  // none: the receive makes its own
  std::string signal_url;
  std::string room_code;
  ReconnectPolicy policy = receive_default_policy();
  std::filesystem::path destination;
  std::shared_ptr<ProgressMeter> meter;
  SessionCommands commands;
  std::function<void(const SessionEvent&)> listener;  // inline, on the session's task
  std::shared_ptr<TransferAbort> abort;
};

// The pieces a test replaces besides the job's own; empty: the product's.
struct SessionReceiveSeams {
  // One connection's receive loop; the product's is run_receive_session.
  std::function<boost::asio::awaitable<Result<void>>(ReceiveSessionArgs)> run_session;
};

// The reconnecting receive of one session: success once a connection's session ended normally,
// else the failure that ended it (a declined code, another peer, no attempts left).
boost::asio::awaitable<Result<void>> receive_with_reconnect(SessionReceiveRequest request, ReceiveJobSeams seams = {},
                                                             SessionReceiveSeams session_seams = {});

}  // namespace quarn

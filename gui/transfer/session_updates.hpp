#pragma once
// The small operations on the records a running session shares with the window: the receiving
// side's connection events, the public address lookup, a file request and the disconnect.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/report/progress.hpp"
#include "agent/speedtest/ip_echo.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/session_status.hpp"
#include "gui/state/shared.hpp"
#include "gui/transfer/session_request.hpp"

namespace quarn::gui {

class GuiApp;

struct ConnectionAttempt {
  std::uint32_t attempt = 0;
};
struct ConnectionConnected {
  std::string route;
  std::shared_ptr<QuicConnection> connection;
  bool relayed = false;
  std::uint8_t transport = 0;  // 0 none yet, 1 QUIC, 2 TLS over TCP
  bool ipv6 = false;
};
struct ConnectionRetry {
  std::chrono::milliseconds delay{0};
  std::string reason;
};
using ConnectionEvent = std::variant<ConnectionAttempt, ConnectionConnected, ConnectionRetry>;

// What a receiving session's connection events write, for one session.
struct ConnectionHook {
  Shared<SessionStatus> status;
  std::uint64_t epoch = 0;
  std::shared_ptr<ProgressMeter> meter;
  RepaintHandle repaint;
  bool lan = false;
  boost::asio::any_io_executor executor;  // where the address lookup of a connection runs
  // Starts the address lookup; empty: public_address_task on `executor`.
  std::function<void(std::shared_ptr<ProgressMeter>)> lookup_address;
};

// Attempt: state 1, and from the second attempt on "reconnecting…". Connected: state 2 with the
// route and flags, the previous connection handle released, the text emptied, the clock restarted
// and the public address looked up. Retry: state 1 with "reconnecting… ({reason})". Nothing once
// the session's epoch has passed.
void on_connection_event(const ConnectionHook& hook, const ConnectionEvent& event);

// Asks the IP-echo service and stores an address it names as the meter's own public address;
// anything else stores nothing.
boost::asio::awaitable<void> public_address_task(std::shared_ptr<ProgressMeter> meter, std::string url = ip_echo_url(),
                                                 std::chrono::milliseconds limit = IP_ECHO_LIMIT);

// Offers [index] to the request queue without waiting (dropped when it is full or closed) and marks
// that row requested, when there is one.
void request_file(const std::shared_ptr<FileRequestQueue>& requests, const Shared<SessionStatus>& status,
                  std::uint32_t index);

// Download all: the indices as one message, so a folder of more files than the queue holds
// messages is asked for whole; the rows are marked requested only when the queue took it.
void request_files(const std::shared_ptr<FileRequestQueue>& requests, const Shared<SessionStatus>& status,
                   std::vector<std::uint32_t> indices);

// Ends the running session: the status moves to a new epoch first, so nothing the session still
// runs writes over what follows; the request queues close, the job is cancelled, waiting prompts
// are dropped (each answers no), the peer cell is emptied, and the state is 3 "disconnected".
void disconnect_session(GuiApp& app);

}  // namespace quarn::gui

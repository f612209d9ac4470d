#pragma once
// A scripted world for the receiving driver: a session factory that answers from a script, a
// receive loop that answers from another, a virtual clock that moves only when the driver sleeps
// or a scripted attempt takes time, and one log of everything the driver did, in order.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/commands/receive.hpp"
#include "transport/tests/null_conn.hpp"

namespace quarn::cli::testing {

using Clock = std::chrono::steady_clock;

struct World;

// A connection that logs the reason it was closed with.
class LoggingConn final : public quarn::testing::OpenNullConn {
 public:
  explicit LoggingConn(std::shared_ptr<World> world) : world_(std::move(world)) {}
  void close(std::uint32_t code, ByteView reason) const override;

 private:
  std::shared_ptr<World> world_;
};

// One scripted connection attempt: the set-up's error, or a session with these facts.
struct Connects {
  std::string fingerprint = "aa";
  bool resumable = false;
  std::string sas = "12345678";
  bool relayed = false;
  quarn::RouteTransport transport = quarn::RouteTransport::Quic;
};
struct Fails {
  Error error;
  std::chrono::seconds takes{0};  // virtual time the attempt spends before it fails
};
using Step = std::variant<Connects, Fails>;

struct World : std::enable_shared_from_this<World> {
  std::mutex mu;
  std::deque<Step> connects;
  std::deque<ReceiveLoopResult> loops;
  std::deque<bool> confirms;  // empty: confirmed
  // Runs inside the confirmation (the prompt's side effects).
  std::function<void()> on_confirm;
  // Runs inside every loop call (the agent's side effects on the progress record).
  std::function<void(ProgressMeter&)> on_loop;
  std::vector<EstablishRequest> requests;
  std::vector<ReceiveTarget> targets;
  std::vector<std::string> log;  // "connecting 1", "connected", "lost 1 <delay ms>", "close <reason>", "usage", ...
  std::vector<ConnStatus> statuses;
  std::vector<std::chrono::milliseconds> sleeps;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  std::uint64_t random_value = 0;
  bool random_real = false;
  std::vector<std::string> printer_labels;
  int printer_stops = 0;
  int usage_spawned = 0;
  int usage_stopped = 0;
  int flushed = 0;

  void note(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return log;
  }

  ReceiveSeams seams(bool with_report = true);
};

}  // namespace quarn::cli::testing

#pragma once
// A one-to-many hosting as every front end runs it: the lobby (fanout_lobby.hpp) again and again for
// as long as the hosting runs, with the one-receiver host's back-off between two lobbies, until a
// lobby ends in a way the hub will not take back. The front end shows the lobby's receivers and its
// ends through the hooks; a cancel stops the lobby and every receiver's session with it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/jobs/fanout_lobby.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "core/error.hpp"

namespace quarn {

// What comes after a lobby ended: the wait before the next one, or none when the hosting ends. A
// refusal by its kind (worth_retrying: invalid, signed out, sealed, the code held by another host;
// a hub never reached) ends it; any other end, a clean one included, waits host_retry_delay of the
// lobbies that ended since the last one that served a receiver.
class FanoutRetryRule {
 public:
  std::optional<std::chrono::milliseconds> after(const Result<void>& ended, bool served_receiver);

 private:
  std::uint32_t failures_ = 0;
  bool hub_reached_ = false;
};

struct FanoutHostingHooks {
  std::function<void()> lobby_started;  // the lobby is about to join: waiting for receivers
  std::function<void()> lobby_joined;   // the hub took the lobby's join
  FanoutReceiverCallback receiver;      // as the lobby's
  // The lobby ended with `ended`; `wait` is the pause before the next, none when the hosting ends.
  std::function<void(const Result<void>& ended, std::optional<std::chrono::milliseconds> wait)> lobby_ended;
};

struct FanoutHostingSeams {
  FanoutLobbySeams lobby;  // empty members: the product's
  // The pause between two lobbies; empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// Makes the hosting's identity unless `request` has one (a failure ends it before any lobby, with
// "identity: ..."), then runs lobbies until the rule ends the hosting, with the last lobby's error.
boost::asio::awaitable<Result<void>> run_fanout_hosting(FanoutLobbyRequest request, FanoutHostingHooks hooks,
                                                        FanoutHostingSeams seams = {});

// The hosting as a job: `before` first (the window settles its web seeds there), then the lobbies.
// Each of the job's samples carries the running lobby's receivers (fanout_rows.hpp) and what the
// host delivered so far. A cancel ends it as cancelled, with every receiver's session.
std::shared_ptr<TransferJob> start_fanout_job(const boost::asio::any_io_executor& executor, FanoutLobbyRequest request,
                                              FanoutHostingHooks hooks, JobOptions options,
                                              FanoutHostingSeams seams = {},
                                              std::function<boost::asio::awaitable<void>()> before = {});

}  // namespace quarn

#pragma once
// Helpers of the ladder tests: collected report lines, a scripted rung attempt that records what it
// was asked, and sessions that stand in for a connected rung.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/session/ladder.hpp"
#include "core/proto.hpp"

namespace quarn::testing::ladder {

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// What one attempt was handed.
struct Seen {
  Rung rung = Rung::Ice;
  PhaseContext phase;
  std::chrono::steady_clock::time_point at;
  std::vector<SignalEvent> held;  // the client's put-aside queue when the attempt began
  bool had_client = false;
};

// One scripted answer: the rung's failure, or none for a rung that connects.
using RungAnswer = std::optional<Error>;
inline RungAnswer connects() { return std::nullopt; }

// Answers attempt k with results[k]; records every attempt.
struct ScriptedRungs {
  std::vector<RungAnswer> results;
  std::mutex mutex;
  std::vector<Seen> seen;

  TryRungFn fn() {
    return [this](RungAttempt a) -> boost::asio::awaitable<Result<EstablishedSession>> {
      Seen s{a.rung, a.phase, std::chrono::steady_clock::now(), {}, a.client != nullptr};
      if (a.client)
        for (auto& e : a.client->put_aside()) s.held.push_back(e);
      RungAnswer outcome;
      {
        std::lock_guard lock(mutex);
        outcome = seen.size() < results.size() ? results[seen.size()]
                                               : RungAnswer(Error(ErrorKind::Other, "scripted: no more answers"));
        seen.push_back(std::move(s));
      }
      if (outcome) co_return std::unexpected(std::move(*outcome));
      EstablishedSession session;
      session.peer_fingerprint = std::string(64, 'c');
      session.sas = "01234567";
      session.role = a.role;
      co_return session;
    };
  }
  std::vector<Seen> attempts() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// A join that never touches a hub: every rung gets a null client.
inline JoinRoomFn null_join(std::shared_ptr<int> joins = std::make_shared<int>(0)) {
  return [joins](std::string, std::string, Role) -> boost::asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
    ++*joins;
    co_return std::shared_ptr<SignalClient>{};
  };
}

inline RungPlan four_rungs(std::string label = "auto") {
  RungPlan p;
  p.label = std::move(label);
  p.rungs = {Rung::Ice, Rung::Https, Rung::HttpsRelay, Rung::Relay};
  return p;
}

}  // namespace quarn::testing::ladder

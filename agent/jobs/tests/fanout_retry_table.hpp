#pragma once
// The fan-out hosting's rule as a table: the kinds its lobbies end with, one per lobby, and the
// waits the hosting takes between them before it ends with the last. The window's and the
// daemon's tests run the same rows through their own front end.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quarn::testing {

struct FanoutRetryRow {
  std::string name;
  std::vector<ErrorKind> ends;                    // each lobby's end; the last one ends the hosting
  std::vector<std::chrono::milliseconds> waits;  // the pauses between them
};

inline std::vector<FanoutRetryRow> fanout_retry_rows() {
  using std::chrono::milliseconds;
  using K = ErrorKind;
  return {
      {"a code another host holds", {K::Conflict}, {}},
      {"a hub never reached", {K::Unreachable}, {}},
      {"a bad code", {K::Invalid}, {}},
      {"signed out at the hub", {K::Auth}, {}},
      {"a failure that is no connection's", {K::Io}, {}},
      {"lost, the hub gone, then refused",
       {K::Closed, K::Unreachable, K::Timeout, K::Locked},
       {milliseconds(1000), milliseconds(2000), milliseconds(4000)}},
      {"lost again and again, then taken",
       {K::Closed, K::ConnectionLost, K::Closed, K::Closed, K::Closed, K::Closed, K::Closed, K::Conflict},
       {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000), milliseconds(16000),
        milliseconds(30000), milliseconds(30000)}},
  };
}

// What the lobby that ends with `kind` says.
inline std::string fanout_end_text(ErrorKind kind) { return "lobby end " + std::to_string(static_cast<int>(kind)); }

}  // namespace quarn::testing

#pragma once
// What the peer speed test's result panel shows beside the measured rate: where the test started,
// and this side's public address and location and the peer's location as background lookups fill
// them in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "gui/state/shared.hpp"

namespace quarn::gui {

struct PeerTestInfo {
  std::chrono::steady_clock::time_point started;
  std::uint64_t bytes_at_start = 0;
  std::optional<std::string> peer_address;
  // Shared with the lookup task, which may outlive the record and then writes where nobody reads.
  Shared<std::optional<std::string>> public_ip;
  Shared<std::optional<std::string>> location;
  Shared<std::optional<std::string>> peer_location;
  bool finished = false;  // set by the frame once the test is over
};

}  // namespace quarn::gui

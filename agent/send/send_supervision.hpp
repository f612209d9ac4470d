#pragma once
// The supervision of one file's send as a plain function: the loop hands it one event at a time
// (a control frame read, a worker that ended, a tick, its own cancellation) with what it reads of
// the shared state, and carries out the step it gives back. The function touches no socket and no
// shared state, so every rule here is tested on plain values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/receive/receive.hpp"
#include "core/error.hpp"
#include "transport/frame.hpp"

namespace quarn {

// The one outstanding read of the control stream finished.
struct ControlRead {
  IoResult<ControlFrame> frame;
};
// A data worker's task ended; `failed` when its stream or subflow did.
struct WorkerEnded {
  bool failed = false;
};
struct SupervisionTick {};
// The loop's wait was cancelled.
struct SupervisionCancelled {};
using SupervisionEvent = std::variant<ControlRead, WorkerEnded, SupervisionTick, SupervisionCancelled>;

struct SupervisionState {
  // Fixed for the file.
  std::uint32_t streams_per_subflow = 1;
  std::uint32_t cap = 1;  // most workers at once
  bool has_nonce = false;  // new subflows can carry data streams
  bool debug = false;
  // Moved by the steps.
  std::uint32_t active = 0;  // workers counted as running
  std::uint32_t budget = 0;  // re-dials left
  std::size_t last_subflows = 1;
};

// What the loop read of the shared state for this event.
struct SupervisionFacts {
  std::uint64_t remaining = 0;  // chunks not yet acknowledged
  std::size_t subflows = 1;
  std::optional<Error> prepare_error;  // the first chunk that could not be read
};

struct SupervisionStep {
  std::optional<Ack> ack;  // to apply to the shared state now
  std::uint32_t start_workers = 0;
  std::vector<std::string> lines;  // for standard error, in order
  bool read_next = false;  // start the next control read
  std::optional<Result<void>> end;  // the file's result when this event ends it
};

SupervisionStep supervise(SupervisionState& state, SupervisionEvent event, const SupervisionFacts& facts);

}  // namespace quarn

#pragma once
// The supervision of one file's send as a plain function: the loop hands it one event at a time
// (a control frame read, a worker that ended, a tick, its own cancellation) with what it reads of
// the shared state, and carries out the step it gives back. The function touches no socket and no
// shared state, so every rule here is tested on plain values.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/control/control_reads.hpp"
#include "agent/control/control_records.hpp"
#include "core/error.hpp"
#include "transport/frame.hpp"

namespace quarn {

// How a data worker ended: out of work (or stopped), its stream lost (the peer stopped it, or it
// broke), its whole subflow lost, or given up as stopped (its replacement counted already).
enum class WorkerEnd { Done, StreamLost, SubflowLost, Abandoned };
struct WorkerOutcome {
  WorkerEnd end = WorkerEnd::Done;
  std::size_t link = 0;
};
// A data worker's task ended; `failed` when its stream or subflow did.
struct WorkerEnded {
  bool failed = false;
  bool subflow = false;  // the subflow `link` itself is gone
  std::size_t link = 0;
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
  // Replacements of lost streams wait, doubling, so a peer that stops every stream (it reported a
  // failure on the control stream behind them) ends the file before any is re-dialed.
  std::uint32_t pending = 0;  // replacements due at `redial_at`
  std::chrono::steady_clock::time_point redial_at{};
  std::uint32_t streak = 0;  // bursts re-dialed since the last acknowledgement
  std::vector<std::size_t> lost_links;  // subflows whose loss was reported
};

// What the loop read of the shared state for this event.
struct SupervisionFacts {
  std::uint64_t remaining = 0;  // chunks not yet acknowledged
  std::size_t subflows = 1;
  std::optional<Error> prepare_error;  // the first chunk that could not be read
  std::chrono::steady_clock::time_point now{};
  std::uint32_t abandoned = 0;  // streams given up as stopped at this tick
};

struct SupervisionStep {
  std::optional<Ack> ack;  // to apply to the shared state now
  std::uint32_t start_workers = 0;
  std::vector<std::string> lines;    // for standard error, in order
  std::vector<std::string> details;  // of the sender's own workings: a verbose run shows them
  bool read_next = false;  // start the next control read
  std::optional<Result<void>> end;  // the file's result when this event ends it
};

SupervisionStep supervise(SupervisionState& state, SupervisionEvent event, const SupervisionFacts& facts);

}  // namespace quarn

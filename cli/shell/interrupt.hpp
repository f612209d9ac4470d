#pragma once
// Ctrl-C (SIGINT) or SIGTERM while a transfer command runs: the peer is told that the transfer is
// cancelled (so it stops at once rather than waiting out a dead path), the meter's line is cleared,
// the command's farewell line is written, and the process ends with 128 plus the signal's number.
// A second signal ends it at once.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/shell/output.hpp"

namespace quarn {
class TransferAbort;
}

namespace quarn::cli {

// Whether a signal has begun ending the process: the command's own ending then waits for it.
bool interrupt_ending();

// Given whether a running transfer was ended, the line to write (with its line end).
using InterruptFarewell = std::function<std::string(bool ended_transfer)>;

// Watches for the two signals on the executor while it lives (the transfer command's run); a signal
// cancels the command's job through `job` (none: a command without a peer to tell). Under --json
// (`out`) the farewell is also the error event of kind "Cancelled".
class InterruptWatch {
 public:
  InterruptWatch(const boost::asio::any_io_executor& executor, Output out, InterruptFarewell farewell,
                 std::shared_ptr<TransferAbort> job = nullptr);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

 private:
  std::shared_ptr<boost::asio::signal_set> signals_;
};

}  // namespace quarn::cli

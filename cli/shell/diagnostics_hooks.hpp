#pragma once
// What the transfer set-up and the progress printer need of the diagnostics side: the ledger
// switch, the hardware baseline (the ceilings copied into ledger rows) and the bottleneck verdict on
// the meter's live stage counters. The built-in implementation is the agent's ledger; tests may
// install another.

#include <memory>
#include <optional>

#include "agent/ledger/ledger_verdict.hpp"
#include "cli/shell/progress_line.hpp"
#include "core/json.hpp"
#include "signal/message.hpp"

namespace quarn {
struct ProgressMeter;
}

namespace quarn::cli {

class TransferDiagnostics {
 public:
  virtual ~TransferDiagnostics() = default;
  // Switching off discards what is queued.
  virtual void set_ledger_enabled(bool on) = 0;
  // The settings' stored benchmark result; none or an undecodable value clears the baseline.
  virtual void set_hw_baseline(const std::optional<json::Value>& hw_bench) = 0;
  // Asked only once 64 MiB have moved since the meter's baseline; `smoothed_rate` stands for the
  // achieved rate.
  virtual std::optional<Bottleneck> bottleneck_verdict(const ProgressMeter& meter, double smoothed_rate,
                                                       Role role) = 0;
};

// The printer's label of a ledger verdict: the three sender-CPU kinds are one; None is none.
std::optional<Bottleneck> printer_bottleneck(ledger::Bottleneck b);

// nullptr restores the built-in one.
void set_transfer_diagnostics(std::shared_ptr<TransferDiagnostics> d);
std::shared_ptr<TransferDiagnostics> transfer_diagnostics();

}  // namespace quarn::cli

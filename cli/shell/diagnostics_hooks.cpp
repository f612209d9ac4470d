/*
 * Connects the command line to the agent's ledger: the built-in object forwards the ledger switch
 * and the hardware ceilings, and turns a meter's counters into a label the printer knows. One
 * shared instance sits behind a mutex. Callers receive a shared_ptr, so installing another does
 * not destroy one still in use.
 */
#include "cli/shell/diagnostics_hooks.hpp"

#include <mutex>

#include "agent/bench/bench_report.hpp"
#include "agent/ledger/ledger.hpp"
#include "agent/ledger/ledger_verdict.hpp"
#include "agent/ledger/ledger_writer.hpp"
#include "agent/report/progress.hpp"

namespace quarn::cli {

std::optional<Bottleneck> printer_bottleneck(ledger::Bottleneck b) {
  switch (b) {
    case ledger::Bottleneck::SenderCpuHash:
    case ledger::Bottleneck::SenderCpuCompress:
    case ledger::Bottleneck::SenderCpuHashCompress:
    case ledger::Bottleneck::SenderCpuLoop: return Bottleneck::SenderCpu;
    case ledger::Bottleneck::SourceDisk: return Bottleneck::SourceDisk;
    case ledger::Bottleneck::Network:
    case ledger::Bottleneck::HubWsRelay:
    case ledger::Bottleneck::HubTcpRelay: return Bottleneck::Network;
    case ledger::Bottleneck::ReceiverCpu:
    case ledger::Bottleneck::ReceiverCpuLoop: return Bottleneck::ReceiverCpu;
    case ledger::Bottleneck::DestDisk: return Bottleneck::DestDisk;
    case ledger::Bottleneck::ReceiverSide: return Bottleneck::ReceiverSide;
    case ledger::Bottleneck::SenderOrNetwork: return Bottleneck::SenderOrNetwork;
    case ledger::Bottleneck::None: break;
  }
  // None ends here, and so does a value outside the enumerators.
  return std::nullopt;
}

namespace {

// The ledger writer and the end-of-transfer verdict, run on the meter's live counters.
class LedgerDiagnostics final : public TransferDiagnostics {
 public:
  void set_ledger_enabled(bool on) override { quarn::set_ledger_enabled(on); }

  void set_hw_baseline(const std::optional<json::Value>& hw_bench) override {
    std::optional<HwCeilings> ceilings;
    if (hw_bench) {
      if (auto report = decode_bench_report(*hw_bench)) ceilings = hw_ceilings_from_report(*report);
    }
    // Called in each case, so that ceilings from an earlier call do not outlast a missing or
    // unreadable report.
    set_hw_ceilings(ceilings);
  }

  std::optional<Bottleneck> bottleneck_verdict(const ProgressMeter& meter, double smoothed_rate, Role role) override {
    // Read once, so that the "peer rate known" flag and the rate passed below agree even if the
    // counter changes meanwhile; 0 counts as not known.
    const std::uint64_t peer = meter.peer_write_bps.load();
    const auto code = ledger::classify_bottleneck(ledger::stage_counters(meter), smoothed_rate, peer != 0,
                                                  static_cast<double>(peer), role == Role::Sender);
    return printer_bottleneck(code);
  }
};

std::mutex g_mutex;
std::shared_ptr<TransferDiagnostics> g_installed;

}  // namespace

void set_transfer_diagnostics(std::shared_ptr<TransferDiagnostics> d) {
  std::lock_guard lock(g_mutex);
  g_installed = std::move(d);
}

std::shared_ptr<TransferDiagnostics> transfer_diagnostics() {
  std::lock_guard lock(g_mutex);
  // Created under the lock, so two first callers get the same object; after a null was installed,
  // the next call builds a new one here.
  if (!g_installed) g_installed = std::make_shared<LedgerDiagnostics>();
  return g_installed;
}

}  // namespace quarn::cli

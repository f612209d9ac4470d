#include "cli/shell/diagnostics_hooks.hpp"

#include <mutex>

#include "agent/ledger.hpp"

namespace quarn::cli {

namespace {

class BuiltInDiagnostics final : public TransferDiagnostics {
 public:
  void set_ledger_enabled(bool on) override { quarn::set_ledger_enabled(on); }
  void set_hw_baseline(const std::optional<json::Value>&) override {}
  std::optional<Bottleneck> bottleneck_verdict(const ProgressMeter&, double, Role) override { return std::nullopt; }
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
  if (!g_installed) g_installed = std::make_shared<BuiltInDiagnostics>();
  return g_installed;
}

}  // namespace quarn::cli

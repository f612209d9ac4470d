// The built-in diagnostics hooks: the ledger switch, the saved benchmark as the rows' ceilings, and
// the printer's live verdict from the meter's stage counters.

#include <gtest/gtest.h>

#include "agent/bench/bench_report.hpp"
#include "agent/ledger/ledger.hpp"
#include "agent/ledger/ledger_writer.hpp"
#include "agent/report/progress.hpp"
#include "cli/shell/diagnostics_hooks.hpp"

namespace quarn::cli {
namespace {

class BuiltInDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_transfer_diagnostics(nullptr); }
  void TearDown() override {
    set_ledger_enabled(true);
    set_hw_ceilings(std::nullopt);
    pending_rows().clear();
  }
};

TEST_F(BuiltInDiagnosticsTest, LedgerSwitchDiscardsQueuedRows) {
  push_row(Row(ConnectRow{}));
  transfer_diagnostics()->set_ledger_enabled(false);
  EXPECT_FALSE(ledger_enabled());
  EXPECT_EQ(pending_rows().size(), 0u);
  transfer_diagnostics()->set_ledger_enabled(true);
  EXPECT_TRUE(ledger_enabled());
}

TEST_F(BuiltInDiagnosticsTest, SavedBenchmarkBecomesTheCeilings) {
  BenchReport report;
  report.disk.read_bps = 1e9;
  report.disk.write_bps = 5e8;
  report.hash_bps = 3e9;
  report.crypto_bps = 4e9;
  report.crypto_chacha_bps = 2e9;
  auto value = json::parse(encode_bench_report(report));
  ASSERT_TRUE(value);
  transfer_diagnostics()->set_hw_baseline(*value);
  EXPECT_EQ(hw_ceilings(), hw_ceilings_from_report(report));
  ASSERT_TRUE(hw_ceilings());

  transfer_diagnostics()->set_hw_baseline(json::Value(json::Object{}));  // does not decode
  EXPECT_FALSE(hw_ceilings());
  transfer_diagnostics()->set_hw_baseline(*value);
  transfer_diagnostics()->set_hw_baseline(std::nullopt);
  EXPECT_FALSE(hw_ceilings());
}

TEST_F(BuiltInDiagnosticsTest, LiveVerdictComesFromTheStageCounters) {
  ProgressMeter m;
  EXPECT_FALSE(transfer_diagnostics()->bottleneck_verdict(m, 1e8, Role::Sender));
  // Source reads at the achieved rate, everything else unmeasured.
  m.read_bytes = 1'000'000'000;
  m.read_ns = 10'000'000'000;
  EXPECT_EQ(transfer_diagnostics()->bottleneck_verdict(m, 1e8, Role::Sender), Bottleneck::SourceDisk);
  EXPECT_FALSE(transfer_diagnostics()->bottleneck_verdict(m, 1e8, Role::Receiver));
  // The receiver writes at the achieved rate.
  m.write_bytes = 1'000'000'000;
  m.write_ns = 10'000'000'000;
  EXPECT_EQ(transfer_diagnostics()->bottleneck_verdict(m, 1e8, Role::Receiver), Bottleneck::DestDisk);
  // Sending, the network at the achieved rate and the peer's disk no faster: the receiver's side.
  ProgressMeter n;
  n.send_bytes = 1'000'000'000;
  n.send_ns = 10'000'000'000;
  n.peer_write_bps = 110'000'000;
  EXPECT_EQ(transfer_diagnostics()->bottleneck_verdict(n, 1e8, Role::Sender), Bottleneck::ReceiverSide);
}

TEST(PrinterBottleneckTest, SenderCpuKindsShareOneLabel) {
  EXPECT_EQ(printer_bottleneck(ledger::Bottleneck::SenderCpuHash), Bottleneck::SenderCpu);
  EXPECT_EQ(printer_bottleneck(ledger::Bottleneck::SenderCpuCompress), Bottleneck::SenderCpu);
  EXPECT_EQ(printer_bottleneck(ledger::Bottleneck::SenderCpuHashCompress), Bottleneck::SenderCpu);
  EXPECT_EQ(printer_bottleneck(ledger::Bottleneck::SenderOrNetwork), Bottleneck::SenderOrNetwork);
  EXPECT_FALSE(printer_bottleneck(ledger::Bottleneck::None));
}

}  // namespace
}  // namespace quarn::cli

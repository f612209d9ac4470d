#pragma once
// A fresh configuration root per test with the ledger's process-wide state reset: recording on,
// no queued rows, flushes captured instead of launched, the real segment writer and no ceilings.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/ledger/ledger.hpp"
#include "agent/ledger/ledger_status.hpp"
#include "agent/ledger/ledger_writer.hpp"
#include "core/tests/local_state_fixture.hpp"

namespace quarn::test {

class LedgerTest : public LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    reset_ledger();
    set_ledger_flush_launcher([this](std::function<void()> flush) { launched.push_back(std::move(flush)); });
  }
  void TearDown() override {
    reset_ledger();
    set_ledger_flush_launcher(nullptr);
    LocalStateTest::TearDown();
  }

  static void reset_ledger() {
    set_ledger_enabled(true);
    pending_rows().clear();
    detail::set_segment_writer(nullptr);
    set_hw_ceilings(std::nullopt);
    forget_segment_counts();
  }

  // A connect row that tells rows apart by its timestamp.
  static Row connect_row(std::uint64_t ts) {
    ConnectRow r;
    r.ts = ts;
    r.role = "sender";
    r.transport = "quic-direct";
    r.subflows = 1;
    r.net = "0123456789abcdef";
    return Row(std::move(r));
  }

  std::filesystem::path diag_dir() const { return account_dir() / "diagnostics"; }

  std::vector<std::function<void()>> launched;
};

}  // namespace quarn::test

// The account views' share of a frame, in one run beside the empty frame (goal: a whole frame
// under 4 ms headless):
// - the ledger count behind the Security section's diagnostics line over 1,000 sealed segment
//   files: the first count (every file opened, decrypted and decoded) and the steady state (the
//   row counts cached per path and size, so no file is read);
// - whole frames with the Security section open over those files, the account popup open and the
//   Profile section, each signed in with the profile's key in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/ledger/ledger.hpp"
#include "agent/ledger/ledger_status.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "gui/app/frame_update.hpp"
#include "gui/pages/settings_page.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quarn::gui;
namespace fs = std::filesystem;

namespace {

constexpr int SEGMENTS = 1000;
constexpr int ROWS_PER_SEGMENT = 20;
constexpr const char* ACCOUNT = "bench-account";

// One configuration root for the whole run, signed in with the profile's key in memory.
struct BenchState {
  quarn::testing::TempDir root{"quarn-account-views-bench"};
  quarn::testing::ScopedEnv root_env{"QUARN_CONFIG_ROOT", root.path().c_str()};
  bool ledger_written = false;

  BenchState() {
    quarn::set_active_account(ACCOUNT);
    quarn::ProfileKeyMaterial material;
    material.material.bytes.fill(0x5a);
    material.generation = 1;
    material.account = ACCOUNT;
    quarn::derive_profile_key(std::move(material));
  }

  fs::path diag_dir() const { return fs::path(root.path()) / "users" / quarn::account_dir_name(ACCOUNT) / "diagnostics"; }

  // 1,000 segments as the ledger writer seals them, named by their creation time a day apart.
  bool write_ledger() {
    if (ledger_written) return true;
    fs::create_directories(diag_dir());
    for (int n = 0; n < SEGMENTS; ++n) {
      std::vector<quarn::Row> rows;
      for (int i = 0; i < ROWS_PER_SEGMENT; ++i) {
        quarn::ConnectRow r;
        r.ts = static_cast<std::uint64_t>(n) * 86400 + static_cast<std::uint64_t>(i);
        r.role = "sender";
        r.transport = "quic-direct";
        r.subflows = 1;
        r.net = "0123456789abcdef";
        rows.emplace_back(std::move(r));
      }
      const fs::path p = diag_dir() / ("ledger-" + std::to_string(1'700'000'000 + n * 86400) + ".qrp");
      if (!quarn::write_sealed_file(p, quarn::encode_segment(rows))) return false;
    }
    ledger_written = true;
    return true;
  }
};

BenchState& bench_state() {
  static BenchState s;
  return s;
}

void signed_in(GuiApp& app) {
  app.sign_in.with([](SignInState& s) {
    s.account_id = ACCOUNT;
    s.name = "Bench Person <bench@example.test>";
    s.plan = "premium";
  });
  app.account_id = ACCOUNT;
  app.profile_unlocked = true;
  app.profile_key_fetch.set(ProfileKeyFetch{.phase = ProfileKeyFetch::Phase::Done});
  app.security_level = quarn::SecurityProfile::Standard;
  app.show_start = false;
}

bool expect_rows(benchmark::State& state, const quarn::LedgerStatus& s) {
  if (s.segments != SEGMENTS || s.rows != SEGMENTS * ROWS_PER_SEGMENT) {
    state.SkipWithError(("the ledger counted " + std::to_string(s.segments) + " segments and " + std::to_string(s.rows) +
                         " rows")
                            .c_str());
    return false;
  }
  return true;
}

void BM_EmptyFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

// The count with an empty row-count cache: every segment read.
void BM_LedgerFirstCount(benchmark::State& state) {
  if (!bench_state().write_ledger()) {
    state.SkipWithError("the ledger could not be written");
    return;
  }
  for (auto _ : state) {
    quarn::forget_segment_counts();
    const quarn::LedgerStatus s = quarn::ledger_status();
    if (!expect_rows(state, s)) return;
  }
  state.counters["files"] = SEGMENTS;
}

// The count the section repeats every three seconds once every segment is cached.
void BM_LedgerSteadyCount(benchmark::State& state) {
  if (!bench_state().write_ledger()) {
    state.SkipWithError("the ledger could not be written");
    return;
  }
  quarn::forget_segment_counts();
  (void)quarn::ledger_status();
  for (auto _ : state) {
    const quarn::LedgerStatus s = quarn::ledger_status();
    if (!expect_rows(state, s)) return;
  }
  state.counters["files"] = SEGMENTS;
}

// Whole frames with a settings section open, the frames 16 ms apart on the fake clock (so a
// recount starts every 188th frame, off the frame).
void settings_frames(benchmark::State& state, int section) {
  bench_state();
  if (section == SECTION_SECURITY && !bench_state().write_ledger()) {
    state.SkipWithError("the ledger could not be written");
    return;
  }
  testing::GuiFrames frames({1280, 940});
  signed_in(frames.app());
  open_view(frames.app(), &GuiApp::show_settings);
  frames.app().settings_section = section;
  frames.settle(4);
  if (section == SECTION_SECURITY) {
    // The steady state: the first count (every file read) has come in before the timing starts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!frames.app().diag_stats && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      frames.run_frame();
    }
    if (!frames.app().diag_stats) {
      state.SkipWithError(frames.app().items.find("settings.diagnostics") ? "no count came in"
                                                                            : "the Security section is not shown");
      return;
    }
  }
  for (auto _ : state) frames.run_frame();
}

void BM_SecuritySectionFrame(benchmark::State& state) { settings_frames(state, SECTION_SECURITY); }
void BM_ProfileSectionFrame(benchmark::State& state) { settings_frames(state, SECTION_PROFILE); }

// Whole frames with the account popup open above the sidebar's account chip.
void BM_AccountPopupFrame(benchmark::State& state) {
  bench_state();
  testing::GuiFrames frames({1280, 940});
  signed_in(frames.app());
  frames.settle(3);
  if (!frames.click("sidebar.account")) {
    state.SkipWithError("no account chip");
    return;
  }
  frames.settle(3);
  if (!frames.app().items.find("settings.sign_out")) {
    state.SkipWithError("the popup did not open");
    return;
  }
  for (auto _ : state) frames.run_frame();
  if (!frames.app().items.find("settings.sign_out")) state.SkipWithError("the popup closed");
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LedgerFirstCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerSteadyCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecuritySectionFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProfileSectionFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AccountPopupFrame)->Unit(benchmark::kMicrosecond);

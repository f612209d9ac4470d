// The desktop's joining role receiving from `quarn send`, beside `quarn recv` from `quarn send`,
// through one hub program on loopback (the same direct route), one run each: a single file of
// QUARN_BENCH_BYTES (190 MiB, under the 200 MB a scratch file may take here) and a folder of
// QUARN_BENCH_FILES (4000, under the 4096 entries a catalog may hold) files of
// QUARN_BENCH_FILE_BYTES (16 KiB), over QUARN_BENCH_TRANSPORT (auto). The desktop's side is this
// process: the application state of headless frames with its real runtime, the session started
// with start_transfer_session from the Receive page and every offered file asked for in one
// request once the catalog is listed. Each row gives MB/s from the receiver's start to its last
// stored file, the receiving side's processor time per GiB and its peak resident size (for the
// desktop the whole bench process, application state included).
//
// The fan-out rows: the desktop hosting the file for four `quarn recv` at once on one code, beside
// four `quarn send` runs on four codes, each with its own `quarn recv`, all at once: the rate is the
// four copies' bytes over the time until the last receiver exits. Figures: bench/gui/figures.md.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "bench/daemon_peer.hpp"
#include "bench/peak_rss.hpp"
#include "bench/server_cpu.hpp"
#include "bench/transfer_sources.hpp"
#include "core/integrity.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::bench::env_number;

const std::uint64_t FILE_BYTES = env_number("QUARN_BENCH_BYTES", std::uint64_t{190} << 20);
const std::uint64_t FOLDER_FILES = env_number("QUARN_BENCH_FILES", 4000);
const std::uint64_t FOLDER_FILE_BYTES = env_number("QUARN_BENCH_FILE_BYTES", 16 * 1024);
const std::string TRANSPORT = std::getenv("QUARN_BENCH_TRANSPORT") ? std::getenv("QUARN_BENCH_TRANSPORT") : "auto";
constexpr int RECEIVERS = 4;
constexpr double GIB = 1024.0 * 1024 * 1024;

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using quarn::bench::Offer;
using quarn::bench::same_content;
using quarn::bench::sender_waits;

quarn::bench::TransferSources& sources() {
  static quarn::bench::TransferSources s("quarn-gui-join-bench", FILE_BYTES, FOLDER_FILES, FOLDER_FILE_BYTES);
  return s;
}

const Offer& offer_of(const benchmark::State& state) { return state.range(0) == 0 ? sources().file : sources().folder; }

// The hub's log names each seated host once; waiting for the n-th such line.
bool hosts_seated(quarn::e2e::Hub& hub, std::size_t n) {
  const auto deadline = Clock::now() + 600s;
  while (Clock::now() < deadline) {
    const std::string err = hub.proc().err();
    std::size_t count = 0;
    for (std::size_t at = err.find("\"role\":\"sender\""); at != std::string::npos; at = err.find("\"role\":\"sender\"", at + 1))
      ++count;
    if (count >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// `quarn send` of the offer under `code`.
quarn::e2e::Proc send(const quarn::e2e::Peer& sender, quarn::e2e::Hub& hub, const std::string& code, const Offer& offer) {
  return sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, "--wait", "600", "--transport", TRANSPORT,
                     offer.path});
}

void report(benchmark::State& state, std::uint64_t bytes, double seconds, double cpu, double rss) {
  const double gib = static_cast<double>(bytes) / GIB;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / std::max(seconds, 1e-6);
  state.counters["total_s"] = seconds;
  state.counters["receiver_cpu_s_per_GiB"] = cpu / gib;
  state.counters["receiver_peak_rss_MiB"] = rss;
}

// The application's running session cancelled and waited for.
void end_session(quarn::gui::GuiApp& app) {
  auto job = std::dynamic_pointer_cast<quarn::TransferJob>(app.transfer_task);
  quarn::gui::disconnect_session(app);
  if (job) {
    auto ended = boost::asio::co_spawn(app.runtime->executor(), job->finished(), boost::asio::use_future);
    ended.wait_for(60s);
  }
}

// The application joins `code` from its Receive page, every file asked for as Download all asks
// once the catalog is listed, until every row is saved; then `sender_ended` waits for the sender.
// The rate and the process's CPU and peak are reported; false (the row skipped) when it failed.
bool gui_join(benchmark::State& state, quarn::e2e::Hub& hub, const std::string& code, const std::string& out,
              const Offer& offer, const std::function<void()>& sender_ended,
              const std::function<std::string()>& sender_err) {
  quarn::gui::testing::GuiFrames frames;
  quarn::gui::GuiApp& app = frames.app();
  quarn::gui::testing::RepaintRecorder repaints(app.repaint);
  app.signal_url = hub.url();
  app.page = quarn::gui::PAGE_RECEIVE;
  app.room_code = code;
  app.save_dir = out;
  app.settings.transport = TRANSPORT;
  quarn::bench::reset_peak_rss();
  const double self_before = quarn::bench::rusage_cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  quarn::gui::start_transfer_session(app);
  // The catalog listed, every file is asked for as the page's Download all asks.
  bool asked = false, saved = false, ended = false;
  const auto deadline = start + 1800s;
  // Each look reads the three facts under the lock: a copy of every row on every stored file
  // would be this loop's own cost (malloc and free of 4,000 rows a post), not the receiver's.
  struct Look {
    std::uint8_t state = 0;
    std::size_t rows = 0;
    bool first_asked = false;
    bool all_saved = false;
  };
  const auto look = [&app] {
    return app.transfer.with([](const quarn::gui::SessionStatus& s) {
      Look l{s.state, s.files.size(), !s.files.empty() && s.files.front().state != 0, !s.files.empty()};
      for (const quarn::gui::FileRow& f : s.files) l.all_saved = l.all_saved && f.state == 3;
      return l;
    });
  };
  while (Clock::now() < deadline) {
    const std::uint64_t seen = repaints.posts();
    const Look s = look();
    if (s.state == quarn::gui::SESSION_DONE || s.state == quarn::gui::SESSION_FAILED) {
      ended = true;
    }
    if (!asked && s.rows == offer.files) {
      std::vector<std::uint32_t> all(s.rows);
      for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
      quarn::gui::request_files(app.file_requests, app.transfer, std::move(all));  // as Download all
      asked = look().first_asked;
    }
    saved = asked && s.all_saved;
    if (saved || ended) break;
    repaints.wait_for_post_after(seen, 1s);
  }
  const double seconds = secs(start, Clock::now());
  const double self_cpu = quarn::bench::rusage_cpu_seconds(RUSAGE_SELF) - self_before;
  const double rss = quarn::bench::status_mib("VmHWM:");
  const quarn::gui::SessionStatus last = app.transfer.copy();
  end_session(app);
  sender_ended();
  if (!saved || !same_content(offer, out)) {
    const std::string why = "state " + std::to_string(last.state) + ", " + std::to_string(last.files.size()) +
                            " rows, asked " + std::to_string(asked) + ", row state " +
                            (last.files.empty() ? std::string("-") : std::to_string(last.files[0].state)) +
                            ", same " + std::to_string(same_content(offer, out)) + ": " + last.status_text + " | ";
    state.SkipWithError(("transfer failed: " + why + sender_err()).c_str());
    return false;
  }
  report(state, offer.bytes, seconds, self_cpu, rss);
  return true;
}

// What each join row starts from: a hub program on loopback, an empty folder to receive into and a
// fresh room code.
struct JoinRun {
  quarn::e2e::Hub hub;
  quarn::testing::TempDir work{"quarn-gui-join-run"};
  std::string out = work.path() + "/out";
  std::string code = quarn::e2e::fresh_code();
  JoinRun() { fs::create_directories(out); }
};

void BM_GuiJoinFromCli(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    JoinRun run;
    quarn::e2e::Peer sender;
    auto sending = send(sender, run.hub, run.code, offer);
    if (!sender_waits(run.hub)) {
      state.SkipWithError(("sender: " + sending.err()).c_str());
      return;
    }
    if (!gui_join(state, run.hub, run.code, run.out, offer, [&] { sending.wait(120s); },
                  [&] { return sending.err(); }))
      return;
  }
}

// The same join with the daemon's page hosting: quarnd hosts the offer (its chooser gives it) and
// is seated in the room before the application joins.
void BM_GuiJoinFromPage(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    JoinRun run;
    quarn::bench::BenchDaemon host(offer.path, "files");
    if (!host.error().empty()) return state.SkipWithError(host.error().c_str());
    if (auto e = host.host(run.code, offer.path, run.hub.url()); !e.empty()) return state.SkipWithError(e.c_str());
    if (!sender_waits(run.hub)) return state.SkipWithError("the page's host never joined its room");
    if (!gui_join(state, run.hub, run.code, run.out, offer, [] {},
                  [] { return std::string("(the daemon hosted)"); }))
      return;
  }
}

void BM_CliRecvFromCli(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    JoinRun run;
    quarn::e2e::Peer sender, receiver;
    auto sending = send(sender, run.hub, run.code, offer);
    if (!sender_waits(run.hub)) {
      state.SkipWithError(("sender: " + sending.err()).c_str());
      return;
    }
    const double children_before = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    auto recv = receiver.run({"--yes", "recv", "--signal", run.hub.url(), "--out", run.out, "--code", run.code});
    // The receiver's high-water mark, read until it ends (the kernel's mark only grows).
    std::atomic<bool> stop{false};
    std::atomic<double> rss{0};
    std::thread rss_watch([&] {
      const std::string pid = std::to_string(recv.pid());
      while (!stop.load()) {
        rss.store(std::max(rss.load(), quarn::bench::status_mib("VmHWM:", pid)));
        std::this_thread::sleep_for(50ms);
      }
    });
    const int exit = recv.wait(1800s);
    const double seconds = secs(start, Clock::now());
    // The receiver is the only child reaped meanwhile.
    const double cpu = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN) - children_before;
    stop.store(true);
    rss_watch.join();
    sending.wait(120s);
    if (exit != 0 || !same_content(offer, run.out)) {
      state.SkipWithError(("transfer failed: " + recv.err()).c_str());
      return;
    }
    report(state, offer.bytes, seconds, cpu, rss.load());
  }
}

// Four `quarn recv` of `codes` (one code for all, or one each) at once, timed to the last exit.
struct Fanned {
  bool ok = false;
  double seconds = 0;
  std::string err;
};
Fanned receive_four(quarn::e2e::Hub& hub, const std::vector<std::string>& codes, const std::string& root) {
  std::vector<std::unique_ptr<quarn::e2e::Peer>> peers;
  std::vector<quarn::e2e::Proc> runs;
  const auto start = Clock::now();
  for (int i = 0; i < RECEIVERS; ++i) {
    const std::string out = root + "/out" + std::to_string(i);
    fs::create_directories(out);
    peers.push_back(std::make_unique<quarn::e2e::Peer>());
    runs.push_back(peers.back()->run({"--yes", "recv", "--signal", hub.url(), "--out", out, "--code",
                                      codes[codes.size() == 1 ? 0 : static_cast<std::size_t>(i)]}));
  }
  Fanned f;
  f.ok = true;
  for (auto& run : runs) {
    if (run.wait(1800s) != 0) {
      f.ok = false;
      f.err += run.err();
    }
  }
  f.seconds = secs(start, Clock::now());
  for (int i = 0; i < RECEIVERS && f.ok; ++i) f.ok = same_content(sources().file, root + "/out" + std::to_string(i));
  return f;
}

void report_fanout(benchmark::State& state, double seconds, double sender_cpu) {
  const double bytes = static_cast<double>(sources().file.bytes) * RECEIVERS;
  state.counters["MB_per_s"] = bytes / 1e6 / std::max(seconds, 1e-6);
  state.counters["total_s"] = seconds;
  state.counters["sending_cpu_s_per_GiB"] = sender_cpu / (bytes / GIB);
}

void BM_GuiFanoutToFourCli(benchmark::State& state) {
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-gui-join-run");
    quarn::gui::testing::GuiFrames frames;
    quarn::gui::GuiApp& app = frames.app();
    app.signal_url = hub.url();
    app.page = quarn::gui::PAGE_SEND;
    app.settings.transport = TRANSPORT;
    app.settings.allow_fanout = true;
    auto added = quarn::build_send_catalog(*app.send_catalog, sources().file.path);
    if (!added || !quarn::run_hash_pool(app.send_catalog, added->jobs)) {
      state.SkipWithError("the offer was not hashed");
      return;
    }
    quarn::gui::start_transfer_session(app);
    if (!app.transfer_task || !sender_waits(hub)) {
      state.SkipWithError(("the desktop never hosted: " + app.transfer.copy().status_text).c_str());
      return;
    }
    const double self_before = quarn::bench::rusage_cpu_seconds(RUSAGE_SELF);
    const Fanned f = receive_four(hub, {app.room_code}, work.path());
    const double self_cpu = quarn::bench::rusage_cpu_seconds(RUSAGE_SELF) - self_before;
    end_session(app);
    if (!f.ok) {
      state.SkipWithError(("fan-out failed: " + f.err).c_str());
      return;
    }
    report_fanout(state, f.seconds, self_cpu);
  }
}

void BM_FourCliSends(benchmark::State& state) {
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-gui-join-run");
    std::vector<std::string> codes;
    std::vector<std::unique_ptr<quarn::e2e::Peer>> senders;
    std::vector<quarn::e2e::Proc> sends;
    for (int i = 0; i < RECEIVERS; ++i) {
      codes.push_back(quarn::e2e::fresh_code());
      senders.push_back(std::make_unique<quarn::e2e::Peer>());
      sends.push_back(send(*senders.back(), hub, codes.back(), sources().file));
    }
    if (!hosts_seated(hub, RECEIVERS)) {
      state.SkipWithError("the senders never waited");
      return;
    }
    const double children_before = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN);
    const Fanned f = receive_four(hub, codes, work.path());
    // The senders are reaped after the receivers: the children's time they add is theirs.
    const double receivers_cpu = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN) - children_before;
    for (auto& s : sends) s.wait(120s);
    const double senders_cpu = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN) - children_before - receivers_cpu;
    if (!f.ok) {
      state.SkipWithError(("transfers failed: " + f.err).c_str());
      return;
    }
    report_fanout(state, f.seconds, senders_cpu);
  }
}

}  // namespace

BENCHMARK(BM_GuiJoinFromCli)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_GuiJoinFromPage)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CliRecvFromCli)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_GuiFanoutToFourCli)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FourCliSends)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

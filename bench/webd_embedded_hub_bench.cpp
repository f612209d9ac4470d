// Two command-line peers meeting and relaying through the hub inside `quarnd --embed-signal`,
// beside the same pair through the hub program started with the same relay settings (relays on,
// TCP relay on 127.0.0.1:8443, no WebSocket relay limit). One run each: the pairing time (the
// receiver's start to its "connected via" line) and the rate of a QUARN_BENCH_BYTES (1 GiB) file
// sent with --relay, whose copy is checked whole.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "core/integrity.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t bench_bytes() {
  if (const char* v = std::getenv("QUARN_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return std::uint64_t(1) << 30;
}

// The pair through the hub at `url`; figures into the state's counters.
void relay_pair(benchmark::State& state, const std::string& url) {
  quarn::testing::TempDir work("quarn-embedded-bench");
  const std::string file = work.path() + "/src/data.bin", out = work.path() + "/out";
  quarn::e2e::write_random_file(file, bench_bytes(), 11);
  quarn::e2e::Peer sender, receiver;
  const std::string code = quarn::e2e::fresh_code();
  auto send = sender.run({"--yes", "send", "--relay", "--signal", url, "--code", code, file});
  const auto start = Clock::now();
  auto recv = receiver.run({"--yes", "recv", "--relay", "--signal", url, "--out", out, "--code", code});
  if (!recv.wait_for_err("connected via", 300s)) {
    state.SkipWithError(("no connection: " + recv.err()).c_str());
    return;
  }
  const auto paired = Clock::now();
  if (recv.wait(1800s) != 0 || send.wait(300s) != 0) {
    state.SkipWithError(("transfer failed: " + recv.err() + send.err()).c_str());
    return;
  }
  const auto done = Clock::now();
  auto sent = quarn::hash_file(file);
  auto got = quarn::hash_file(out + "/data.bin");
  if (!sent || !got || *sent != *got) {
    state.SkipWithError("the copy differs");
    return;
  }
  const double pairing = std::chrono::duration<double>(paired - start).count();
  const double moving = std::chrono::duration<double>(done - paired).count();
  state.counters["pairing_s"] = pairing;
  state.counters["MB_per_s"] = static_cast<double>(bench_bytes()) / 1e6 / moving;
  state.counters["total_s"] = std::chrono::duration<double>(done - start).count();
}

void BM_EmbeddedHub(benchmark::State& state) {
  for (auto _ : state) {
    const std::string addr = fmt::format("127.0.0.1:{}", quarn::testing::free_tcp_port());
    auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
    quarn::testing::DaemonOptions options;
    options.args = {"--no-open", "--embed-signal", "--signal-addr", addr};
    quarn::testing::DaemonProc daemon(home, options);
    if (!daemon.ok()) {
      state.SkipWithError(daemon.error().c_str());
      return;
    }
    relay_pair(state, fmt::format("ws://{}/ws", addr));
  }
}
BENCHMARK(BM_EmbeddedHub)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HubProgram(benchmark::State& state) {
  for (auto _ : state) {
    quarn::e2e::Hub hub({"-enable-relay", "-relay-bytes-per-sec", "0", "-relay-tcp-addr", "127.0.0.1:8443"});
    if (!hub.ok()) {
      state.SkipWithError(hub.proc().err().c_str());
      return;
    }
    relay_pair(state, hub.url());
  }
}
BENCHMARK(BM_HubProgram)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

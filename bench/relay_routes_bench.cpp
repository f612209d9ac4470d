// The hub's two relays side by side in one run, between two command-line peers on loopback through
// the hub program with both rate caps off: the WebSocket relay (QUIC in relayed messages, the relay
// of last resort) and the TCP rendezvous relay (TLS over TCP). Each row moves a QUARN_BENCH_BYTES
// file (256 MiB by default), checks the copy whole and gives the rate from the receiver's
// "connected" event to its end, the hub's CPU seconds per GiB moved, and the time from "connected"
// to the first stored chunk (progress counts whole chunks). A third row runs the WebSocket relay
// with the hub on one worker thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/server_cpu.hpp"
#include "core/integrity.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t bench_bytes() {
  if (const char* v = std::getenv("QUARN_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return std::uint64_t(256) << 20;
}

void relay_row(benchmark::State& state, const std::vector<std::string>& route, const char* hub_threads = nullptr) {
  for (auto _ : state) {
    std::map<std::string, std::string> hub_env = {{"QUARN_RELAY_TCP_BYTES_PER_SEC", "0"}};
    if (hub_threads) hub_env["QUARN_WORKER_THREADS"] = hub_threads;
    quarn::e2e::Hub hub({"-enable-relay", "-relay-bytes-per-sec", "0", "-relay-tcp-addr", "127.0.0.1:0"},
                        std::move(hub_env));
    if (!hub.ok() || hub.relay_port() == 0) {
      state.SkipWithError(hub.proc().err().c_str());
      return;
    }
    quarn::testing::TempDir work("quarn-relay-routes-bench");
    const std::string file = work.path() + "/src/data.bin", out = work.path() + "/out";
    quarn::e2e::write_random_file(file, bench_bytes(), 13);
    std::filesystem::create_directories(out);
    quarn::e2e::Peer sender, receiver;
    for (auto* p : {&sender, &receiver}) p->env()["QUARN_RELAY_TCP"] = fmt::format("127.0.0.1:{}", hub.relay_port());
    const std::string code = quarn::e2e::fresh_code();
    std::vector<std::string> recv_args = {"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code};
    std::vector<std::string> send_args = {"--json", "--yes", "send", "--signal", hub.url(), "--code", code};
    recv_args.insert(recv_args.end(), route.begin(), route.end());
    send_args.insert(send_args.end(), route.begin(), route.end());
    send_args.push_back(file);
    auto recv = receiver.run(recv_args);
    auto send = sender.run(send_args);
    if (!recv.wait_for_out(R"("event":"connected")", 300s)) {
      state.SkipWithError(("no connection: " + recv.err()).c_str());
      return;
    }
    const auto connected = Clock::now();
    const double hub_cpu_before = quarn::bench::process_cpu_seconds(hub.proc().pid());
    // Polled, as a bench may: the first chunk the receiver stored.
    double first_chunk_s = -1;
    while (recv.running()) {
      if (quarn::e2e::latest_progress(recv.out()).first > 0) {
        first_chunk_s = std::chrono::duration<double>(Clock::now() - connected).count();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (recv.wait(1800s) != 0 || send.wait(300s) != 0) {
      state.SkipWithError(("transfer failed: " + recv.err() + send.err()).c_str());
      return;
    }
    const double moving = std::chrono::duration<double>(Clock::now() - connected).count();
    const double hub_cpu = quarn::bench::process_cpu_seconds(hub.proc().pid()) - hub_cpu_before;
    auto sent = quarn::hash_file(file);
    auto got = quarn::hash_file(out + "/data.bin");
    if (!sent || !got || *sent != *got) {
      state.SkipWithError("the copy differs");
      return;
    }
    const double gib = static_cast<double>(bench_bytes()) / double(1ull << 30);
    state.counters["MB_per_s"] = static_cast<double>(bench_bytes()) / 1e6 / moving;
    state.counters["hub_cpu_s_per_GiB"] = hub_cpu / gib;
    state.counters["first_chunk_s"] = first_chunk_s;
  }
}

void BM_WebSocketRelay(benchmark::State& state) { relay_row(state, {"--relay"}); }
BENCHMARK(BM_WebSocketRelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same with the hub on one worker thread: what the hand-overs between its threads cost the
// WebSocket relay, whose every message is a few of them.
void BM_WebSocketRelayOneHubThread(benchmark::State& state) { relay_row(state, {"--relay"}, "1"); }
BENCHMARK(BM_WebSocketRelayOneHubThread)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TcpRendezvousRelay(benchmark::State& state) { relay_row(state, {"--transport", "https", "--relay"}); }
BENCHMARK(BM_TcpRendezvousRelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

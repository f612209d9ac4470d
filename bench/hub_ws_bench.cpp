// The hub's signalling path: texts forwarded per second between two loopback clients seated in one
// room (the in-process hub, its text budget kept full by a clock that runs ahead), and the hub's
// decoding of one envelope.
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/clock.hpp"
#include "signal-server/tests/ws_fixture.hpp"
#include "signal/message.hpp"

namespace {

using quarn::hub::testing::RawWs;
using quarn::hub::testing::WsHub;

// Every reading of the monotonic clock is a second later than the last, so the text budget is full
// for each message and only the forwarding itself is measured.
class RunningClock : public quarn::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override {
    return start_ + std::chrono::seconds(ticks_.fetch_add(1, std::memory_order_relaxed));
  }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> ticks_{0};
};

const std::string CANDIDATE =
    R"({"type":"candidate","code":"bench-room","payload":{"candidate":"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host","sdpMid":"0"}})";

void join(RawWs& ws, const char* role) {
  ws.text(std::string(R"({"type":"join","code":"bench-room","role":")") + role + "\"}");
}

void BM_ForwardedTexts(benchmark::State& state) {
  RunningClock clock;
  quarn::set_app_clock(&clock);
  {
    quarn::hub::HubConfig config;
    config.max_conns_per_ip = 0;
    WsHub hub(std::move(config));
    RawWs a(hub.port);
    RawWs b(hub.port);
    join(a, "sender");
    join(b, "receiver");
    // Until the seat is taken forwarded texts are dropped: repeat a probe until one gets through.
    bool seated = false;
    while (!seated) {
      a.text(CANDIDATE);
      b.ping("p");
      while (auto f = b.read()) {
        if (f->opcode == 10) break;
        seated = true;
      }
    }
    constexpr int WINDOW = 200;  // below the receiver's queue of 256
    for (auto _ : state) {
      for (int i = 0; i < WINDOW; ++i) a.text(CANDIDATE);
      for (int i = 0; i < WINDOW; ++i)
        if (!b.read_data()) state.SkipWithError("receiver stopped");
    }
    state.SetItemsProcessed(state.iterations() * WINDOW);
  }
  quarn::set_app_clock(nullptr);
}
BENCHMARK(BM_ForwardedTexts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string text =
      R"({"type":"offer","code":"7-river-lamp","payload":{"ufrag":"abcd","pwd":"0123456789abcdef0123","fingerprint":")" +
      std::string(64, 'a') + R"(","transport":"quic","tcp":"192.168.1.20:40000","caps":["redial","fec"]}})";
  for (auto _ : state) {
    auto env = quarn::decode_envelope(text);
    benchmark::DoNotOptimize(env);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEnvelope);

}  // namespace

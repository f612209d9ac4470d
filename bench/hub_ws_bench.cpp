// The hub's signalling path: texts forwarded per second between two loopback clients seated in one
// room (the in-process hub, its text budget kept full by a clock that runs ahead), binary relay data
// moved between two such clients in 60 KiB messages, without a relay budget and with one set above
// the traffic, and the hub's decoding of one envelope.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/clock.hpp"
#include "signal-server/tests/ws_fixture.hpp"
#include "signal/message.hpp"

// Every allocation of the process is counted, so the relay figures can say how many the hub makes
// per relayed message.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// A masked client frame with a zero key, so the payload goes out as it is and costs the client
// nothing per message.
std::string masked_binary_frame(std::size_t n) {
  std::string f{static_cast<char>(0x82), static_cast<char>(0x80 | 126), static_cast<char>(n >> 8),
                static_cast<char>(n & 0xFF)};
  f.append(4, '\0');
  f.append(n, 'r');
  return f;
}

// range(0): 0 = no relay budget, 1 = the budget checked for every message at a rate far above the
// traffic.
void BM_RelayedBinary(benchmark::State& state) {
  constexpr std::size_t MESSAGE = 60 * 1024;
  constexpr std::size_t AT_RECEIVER = MESSAGE + 4;  // the hub's frame header: 0x82, 126, two length bytes
  constexpr std::int64_t WINDOW = 128;              // below the receiver's queue of 256: nothing is lost
  constexpr std::int64_t BATCH = 64;
  quarn::hub::HubConfig config;
  config.max_conns_per_ip = 0;
  config.enable_relay = true;
  config.relay_bytes_per_sec = state.range(0) == 0 ? 0 : std::int64_t{1} << 40;
  WsHub hub(std::move(config));
  RawWs a(hub.port);
  RawWs b(hub.port);
  if (!quarn::hub::testing::seat_pair(a, b, "bench-relay")) {
    state.SkipWithError("no pair");
    return;
  }
  const std::string frame = masked_binary_frame(MESSAGE);
  std::atomic<std::int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::int64_t sent = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (sent - received.load(std::memory_order_acquire) >= WINDOW) {
        std::this_thread::yield();
        continue;
      }
      std::string_view rest = frame;
      while (!rest.empty()) {
        const auto n = ::send(a.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ++sent;
    }
  });
  std::vector<char> buf(1 << 20);
  std::size_t bytes = 0;
  const auto allocations_before = g_allocations.load();
  for (auto _ : state) {
    const std::size_t target = bytes + BATCH * AT_RECEIVER - bytes % AT_RECEIVER;
    while (bytes < target) {
      const auto n = ::recv(b.native_handle(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        state.SkipWithError("receiver stopped");
        break;
      }
      bytes += static_cast<std::size_t>(n);
      received.store(static_cast<std::int64_t>(bytes / AT_RECEIVER), std::memory_order_release);
    }
  }
  const auto allocations = g_allocations.load() - allocations_before;
  stop = true;
  ::shutdown(a.native_handle(), SHUT_RDWR);
  sender.join();
  state.SetBytesProcessed(state.iterations() * BATCH * static_cast<std::int64_t>(MESSAGE));
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.counters["allocs_per_msg"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(1, state.iterations() * BATCH));
}
BENCHMARK(BM_RelayedBinary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

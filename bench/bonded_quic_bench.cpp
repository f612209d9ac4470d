// Bonded QUIC over two rate-limited, delayed paths against one subflow on one path. Two network
// namespaces are joined by two veth pairs; each path's data direction is shaped with tbf (the
// kernel here has no netem) and delayed by tools/nfq_delay at the receiver when that helper was
// built next to this program (otherwise the label says "no delay"). Needs root.
//
// The bond places its data streams with open_bi_on, as the multi-interface sender does: with two
// subflows, open_bi_any alone keeps data off the control subflow. Figures are payload bytes per
// second as the receiver saw them; the bonded run also prints its ratio to the single-path run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "bench/bulk_streams.hpp"
#include "core/runtime.hpp"
#include "tests/support/process.hpp"
#include "transport/bonded_quic_conn.hpp"
#include "transport/quic_config.hpp"
#include "transport/tests/netns_paths.hpp"
#include "transport/tls_identity.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* RATE = "200mbit";
constexpr int DELAY_US = 10'000;  // one way, data and acknowledgement directions alike
constexpr std::uint64_t TOTAL = 96ull << 20;
constexpr int STREAMS = 4;

std::string delay_tool() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto tool = self.parent_path() / "nfq_delay";
  return std::filesystem::exists(tool) ? tool.string() : std::string();
}

// The two shaped paths, set up once for the whole program.
struct Shaped {
  NetnsPaths paths{2};
  std::vector<ChildProcess> delays;
  bool delayed = false;

  Shaped() {
    for (const auto& ifname : paths.if_a) {
      paths.net.exec(paths.a, {"tc", "qdisc", "add", "dev", ifname, "root", "tbf", "rate", RATE, "burst", "64kb",
                               "latency", "50ms"});
    }
    const std::string tool = delay_tool();
    if (tool.empty()) return;
    // One helper per namespace, holding what arrives on its veths: data in b, acknowledgements in a.
    delayed = true;
    const std::pair<const std::string*, const std::vector<std::string>*> sides[] = {{&paths.a, &paths.if_a},
                                                                                   {&paths.b, &paths.if_b}};
    for (const auto& [ns, ifs] : sides) {
      for (const auto& ifname : *ifs) {
        const auto r = paths.net.exec(*ns, {"iptables", "-t", "mangle", "-A", "PREROUTING", "-i", ifname, "-j",
                                            "NFQUEUE", "--queue-num", "0", "--queue-bypass"});
        delayed = delayed && r.exit_code == 0;
      }
      delays.emplace_back(std::vector<std::string>{"ip", "netns", "exec", *ns, tool, "0", std::to_string(DELAY_US)},
                          fmt::format("/tmp/nfq_delay_{}.log", *ns));
    }
    ::usleep(300'000);
  }
};

Shaped* shaped() {
  static std::unique_ptr<Shaped> s = NetNamespaces::unavailable_reason().empty() ? std::make_unique<Shaped>() : nullptr;
  return s.get();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> receive_all(std::shared_ptr<BondedQuicConn> lst, int streams,
                                  std::shared_ptr<std::atomic<std::uint64_t>> got) {
  for (int i = 0; i < streams; ++i) {
    auto bi = co_await lst->accept_bi();
    if (!bi) co_return;
    auto reader = [](std::unique_ptr<DataRecvStream> in, bench::ByteCounter got) -> asio::awaitable<void> {
      co_await bench::count_bytes(*in, got);
    }(std::move(bi->recv), got);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(reader), asio::detached);
  }
}

asio::awaitable<void> send_bytes(std::unique_ptr<DataStream> out, std::uint64_t bytes) {
  co_await bench::write_bytes(*out, bytes);
}

// Seconds to move TOTAL bytes over the first `subflows` paths.
asio::awaitable<double> transfer(Runtime& rt, const NetnsPaths& paths, std::size_t subflows) {
  auto sid = make_self_signed_cert();
  auto cid = make_self_signed_cert();
  auto scfg = quic_server_config(*sid, cid->fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(*cid, sid->fingerprint, build_crypto_provider(CipherPolicy{}));
  PathSubflows s = co_await paths.connect(rt.executor(), *scfg, *ccfg);
  if (s.clients.size() < subflows) throw std::runtime_error("subflows did not connect");
  s.clients.resize(subflows);
  s.client_eps.resize(subflows);
  s.labels.resize(subflows);
  s.servers.resize(subflows);
  s.server_eps.resize(subflows);
  auto bond = *bond_quic_dialer(s.clients, s.client_eps, s.labels);
  auto lst = *bond_quic_listener(rt.executor(), s.servers, s.server_eps);

  auto control = co_await bond->open_bi();
  auto hello = std::vector<std::uint8_t>{1};
  co_await control->send->write(hello);
  auto accepted = co_await lst->accept_bi();
  if (!accepted) throw std::runtime_error(accepted.error().message);

  auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto ex = co_await asio::this_coro::executor;
  auto rx = receive_all(lst, STREAMS, got);
  asio::co_spawn(ex, std::move(rx), asio::detached);
  const auto start = Clock::now();
  for (int i = 0; i < STREAMS; ++i) {
    auto placed = co_await bond->open_bi_on(static_cast<std::size_t>(i) % subflows);
    if (!placed) throw std::runtime_error(placed.error().message);
    auto tx = send_bytes(std::move(placed->send), TOTAL / STREAMS);
    asio::co_spawn(ex, std::move(tx), asio::detached);
  }
  while (got->load() < TOTAL) co_await pause(std::chrono::milliseconds(2));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bond->close(0, {});
  co_return seconds;
}

double g_single_seconds = 0;

void BM_BondedQuic(benchmark::State& state) {
  Shaped* sh = shaped();
  if (!sh) {
    state.SkipWithError(NetNamespaces::unavailable_reason().c_str());
    return;
  }
  const auto subflows = static_cast<std::size_t>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    Runtime rt(4);
    std::promise<void> done;
    asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> { seconds = co_await transfer(rt, sh->paths, subflows); },
                   [&](std::exception_ptr e) { e ? done.set_exception(e) : done.set_value(); });
    done.get_future().get();
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(TOTAL) * state.iterations());
  std::string label = fmt::format("{} path(s), {} each, {}", subflows, RATE,
                                  sh->delayed ? fmt::format("{} ms each way", DELAY_US / 1000) : "no delay");
  if (subflows == 1) g_single_seconds = seconds;
  if (subflows > 1 && g_single_seconds > 0) {
    state.counters["vs_single"] = g_single_seconds / seconds;
  }
  state.SetLabel(label);
}
BENCHMARK(BM_BondedQuic)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

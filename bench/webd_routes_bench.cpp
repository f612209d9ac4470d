// The daemon's request path (guard, then route table) against the hub's router, in one run, over
// loopback HTTP/1.1 with kept-alive connections: GET /api/defaults with the access token on the
// daemon, GET /admin/healthz on the hub, both plain answers made without further work. Figures:
// requests per second and the 99th-percentile latency on 1 and on 32 connections, and this
// process's resident size after 10^5 and after 10^6 daemon requests.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/peak_rss.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/http/listener.hpp"
#include "signal-server/hub/lib.hpp"
#include "tests/support/ports.hpp"
#include "webd/http/router.hpp"
#include "webd/state/app_state.hpp"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

constexpr unsigned SERVER_THREADS = 4;
constexpr std::uint64_t REQUESTS = 100'000;
const std::string TOKEN = "bench-local-token";

// One server of each kind, started on first use and kept for the whole run.
struct Servers {
  Runtime hub_rt{SERVER_THREADS};
  Runtime webd_rt{SERVER_THREADS};
  std::uint16_t hub_port = 0;
  std::uint16_t webd_port = 0;
  std::thread hub_thread, webd_thread;

  Servers() {
    auto router = hub::run(hub::HubConfig{}, hub_rt, [](const std::string&) { return std::optional<std::string>(); },
                           hub::Console{[](std::string_view) {}, [](std::string_view) {}});
    auto listener = hub::bind_tcp_listener("127.0.0.1:0");
    if (router && listener) {
      hub_port = listener->local_addr()->port;
      hub_thread = std::thread([this, l = std::move(*listener), router]() mutable {
        (void)hub::serve_http(hub_rt, std::move(l), router);
      });
    }
    auto state = webd::make_app_state({.csrf_token = std::string(64, 'c'), .local_token = TOKEN});
    auto [fd, port] = testing::listen_on_loopback(1024);
    if (fd >= 0) {
      webd_port = port;
      webd_thread = std::thread([this, fd = fd, router = webd::build_router(state)] {
        (void)webd::serve(webd_rt, UniqueFd(fd), router);
      });
    }
  }
  ~Servers() {
    hub_rt.stop();
    webd_rt.stop();
    if (hub_thread.joinable()) hub_thread.join();
    if (webd_thread.joinable()) webd_thread.join();
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer from a kept-alive connection: its header, then Content-Length bytes.
bool read_answer(int fd, std::string& buf) {
  std::size_t end;
  char chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  if (auto at = buf.find("Content-Length: "); at != std::string::npos && at < end)
    length = std::stoul(buf.substr(at + 16));
  while (buf.size() < end + 4 + length) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  buf.erase(0, end + 4 + length);
  return true;
}

struct Load {
  std::uint64_t done = 0;
  double seconds = 0;
  double p99_us = 0;
};

// `total` requests spread over `conns` kept-alive connections, one thread each; with `timed`, each
// request's latency is kept for the percentile (memory of the client's, in this process).
Load run_load(std::uint16_t port, const std::string& request, int conns, std::uint64_t total, bool timed = true) {
  std::vector<std::vector<float>> latencies(static_cast<std::size_t>(conns));
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      const int fd = connect_loopback(port);
      if (fd < 0) return;
      auto& mine = latencies[static_cast<std::size_t>(c)];
      const std::uint64_t share = total / static_cast<std::uint64_t>(conns);
      if (timed) mine.reserve(share);
      std::string buf;
      for (std::uint64_t i = 0; i < share; ++i) {
        const auto start = Clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
        if (!read_answer(fd, buf)) break;
        if (timed) mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - start).count());
        done.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  Load out;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.done = done.load();
  std::vector<float> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (!all.empty()) {
    const auto at = all.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(all.size() - 1) * 0.99);
    std::nth_element(all.begin(), at, all.end());
    out.p99_us = *at;
  }
  return out;
}

std::string hub_request(std::uint16_t port) {
  return "GET /admin/healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}
std::string webd_request(std::uint16_t port) {
  return "GET /api/defaults HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nx-quarn-token: " + TOKEN +
         "\r\n\r\n";
}

// Arguments: 0 the hub, 1 the daemon; the number of connections.
void BM_GetOverKeptAliveConnections(benchmark::State& state) {
  auto& s = servers();
  const bool daemon = state.range(0) == 1;
  const auto port = daemon ? s.webd_port : s.hub_port;
  if (port == 0) {
    state.SkipWithError("a server did not start");
    return;
  }
  const auto conns = static_cast<int>(state.range(1));
  const auto request = daemon ? webd_request(port) : hub_request(port);
  Load load;
  for (auto _ : state) load = run_load(port, request, conns, REQUESTS);
  if (load.done != REQUESTS / static_cast<std::uint64_t>(conns) * static_cast<std::uint64_t>(conns)) {
    state.SkipWithError("a request went unanswered");
    return;
  }
  state.SetLabel(daemon ? "daemon GET /api/defaults" : "hub GET /admin/healthz");
  state.counters["req_per_s"] = static_cast<double>(load.done) / load.seconds;
  state.counters["p99_us"] = load.p99_us;
}
BENCHMARK(BM_GetOverKeptAliveConnections)
    ->ArgNames({"daemon", "conns"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 32})
    ->Args({1, 32})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Whether the daemon's path keeps anything per request: the resident size after 10^5 requests and
// after 10^6 (32 connections), with no latencies kept, so the figures are the servers'.
void BM_DaemonResidentSize(benchmark::State& state) {
  auto& s = servers();
  if (s.webd_port == 0) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  const auto request = webd_request(s.webd_port);
  double after_1e5 = 0, after_1e6 = 0;
  for (auto _ : state) {
    run_load(s.webd_port, request, 32, 100'000, false);
    after_1e5 = bench::status_mib("VmRSS:");
    run_load(s.webd_port, request, 32, 900'000, false);
    after_1e6 = bench::status_mib("VmRSS:");
  }
  state.counters["rss_after_1e5_mib"] = after_1e5;
  state.counters["rss_after_1e6_mib"] = after_1e6;
}
BENCHMARK(BM_DaemonResidentSize)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Loopback load on a real quarn_signal process: the hub's resident memory with 1k, 5k and 10k idle
// sessions (opened by the signalling client library), pairings per second held at target rates with
// the join-to-paired latency (plain WebSocket clients sending the client's join frame, from many
// 127.1.x.y addresses), errors, and the memory once every session has closed. Then overload: a
// probe of rising offers gives the hub's capacity (the most pairings it served a second), and two
// rows are offered that capacity and twice it, each with the rate served, the latency of the
// pairings served and the connections shed (a 503 with Retry-After; shed connects are made again
// after a back-off, as the client does). Everything stays on the
// loopback; the session count and every phase's duration are bounded.
//
//   hub_load HUB_BINARY [--idle 1000,5000,10000] [--rates 1000,5000] [--secs 10]
//                       [--probe 20000] [--capacity N] [--overload 1]
//
// --probe is the highest offer of the probe (steps of 2000/s, each half --secs long);
// --capacity sets the at-capacity rate instead of probing (to offer two hubs the same rates);
// --overload 0 leaves the overload rows out.
//
// bench/hub_load.sh raises the descriptor limit and runs it against the release build.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "signal/client.hpp"
#include "signal/message.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longest a pairing may take before it counts as an error, and the most pairings in flight.
constexpr auto PAIR_DEADLINE = 10s;
constexpr std::size_t MAX_IN_FLIGHT = 20000;
constexpr std::size_t MAX_IDLE = 20000;

std::vector<std::size_t> numbers(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto comma = text.find(',', at);
    out.push_back(std::stoul(text.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The hub as a child process without caps (every client shares one address), its log discarded.
pid_t start_hub(const std::string& binary, std::uint16_t port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    ::execl(binary.c_str(), binary.c_str(), "-addr", addr.c_str(), "-max-conns", "0", "-max-conns-per-ip", "0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Resident memory of a process in KiB.
long rss_kib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

quarn::SignalOptions loopback_options() {
  quarn::SignalOptions o;
  o.resolve = [](std::string, std::uint16_t) -> asio::awaitable<quarn::Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  return o;
}

template <class T>
T wait(quarn::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Opens idle sessions (upgraded, no room) until `held` has `want`; `dialing` counts the dials in
// flight of all the callers, so together they open no more than `want`.
asio::awaitable<std::size_t> open_idle(std::string url, std::vector<quarn::SignalStream>& held, std::size_t want,
                                       std::size_t& dialing, std::mutex& mutex) {
  std::size_t failed = 0;
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (held.size() + dialing >= want) break;
      ++dialing;
    }
    auto dial = quarn::dial_signal(url, loopback_options());
    auto dialled = co_await std::move(dial);
    std::lock_guard lock(mutex);
    --dialing;
    if (dialled)
      held.push_back(std::move(*dialled));
    else if (++failed > 100)
      break;
  }
  co_return failed;
}

struct PairStats {
  std::mutex mutex;
  std::vector<double> latency_ms;
  std::array<std::size_t, 7> failures{};  // by Failure
  std::string first_refusal;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> retries{0};  // connects made again after a shed
  Clock::time_point last_done{};
};

// Pairings come from this many loopback source addresses (127.1.x.y), so the hub's per-address join
// throttle (a burst of 120, then 5 a second) does not refuse them: it would otherwise be what the
// pairing figures measured. Far below the throttle table's bound.
constexpr std::uint32_t SOURCE_ADDRESSES = 16384;

asio::ip::address_v4 source_address(std::size_t n) {
  constexpr std::uint32_t base = (127u << 24) | (1u << 16) | (1u << 8);
  return asio::ip::address_v4(base + static_cast<std::uint32_t>(n % SOURCE_ADDRESSES));
}

// Where a pairing failed; the first refusal text is kept to say why. Shed: an upgrade the hub
// answered 503 with Retry-After, the refusal a client backs off from.
enum class Failure { None, Connect, Upgrade, Refused, Closed, TimedOut, Shed };

// The first connect failure's text, to say what the connect errors were.
std::mutex connect_error_mutex;
std::string first_connect_error;

Failure connect_failed(const boost::system::error_code& ec) {
  std::lock_guard lock(connect_error_mutex);
  if (first_connect_error.empty()) first_connect_error = ec.message();
  return Failure::Connect;
}

// Connects from `from` and upgrades to the hub's /ws, both by `deadline`; the session's reads are
// then bounded by the same deadline.
asio::awaitable<Failure> open_peer(Ws& ws, tcp::endpoint hub, asio::ip::address_v4 from, Clock::time_point deadline) {
  auto& stream = beast::get_lowest_layer(ws);
  boost::system::error_code ec;
  stream.socket().open(tcp::v4(), ec);
  if (ec) co_return connect_failed(ec);
  // The port is picked at connect, so binding the source address reserves no port on its own.
  const int one = 1;
  ::setsockopt(stream.socket().native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  stream.socket().bind(tcp::endpoint(from, 0), ec);
  if (ec) co_return connect_failed(ec);
  stream.expires_at(deadline);
  auto [connect_ec] = co_await stream.async_connect(hub, tuple_awaitable);
  if (connect_ec) co_return connect_failed(connect_ec);
  stream.socket().set_option(tcp::no_delay(true), ec);
  stream.expires_never();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  ws.set_option(websocket::stream_base::timeout{left, left, false});
  const std::string host = fmt::format("127.0.0.1:{}", hub.port());
  websocket::response_type answer;
  auto [upgrade_ec] = co_await ws.async_handshake(answer, host, "/ws", tuple_awaitable);
  if (upgrade_ec) {
    const bool shed = answer.result_int() == 503 && answer.find(beast::http::field::retry_after) != answer.end();
    co_return shed ? Failure::Shed : Failure::Upgrade;
  }
  ws.text(true);
  co_return Failure::None;
}

asio::awaitable<Failure> send_join(Ws& ws, const std::string& code, quarn::Role role) {
  const std::string text = quarn::join_text(code, role, false);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
  (void)n;
  co_return ec ? Failure::Closed : Failure::None;
}

// Reads the hub's frames until "peerJoined"; an error frame is a refusal.
asio::awaitable<Failure> wait_peer_joined(Ws& ws, std::string& refusal) {
  beast::flat_buffer buffer;
  while (true) {
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    (void)n;
    if (ec) co_return ec == beast::error::timeout ? Failure::TimedOut : Failure::Closed;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const auto envelope = quarn::decode_envelope(text);
    if (!envelope) continue;
    if (envelope->type == quarn::MsgKind::PeerJoined) co_return Failure::None;
    if (envelope->type == quarn::MsgKind::Error) {
      refusal = text;
      co_return Failure::Refused;
    }
  }
}

// Opens a peer as the client does: a shed connect is made again after a back-off (1 s doubling,
// with jitter, as Retry-After asks) while the pairing's deadline allows.
asio::awaitable<Failure> open_backing_off(std::unique_ptr<Ws>& ws, tcp::endpoint hub, asio::ip::address_v4 from,
                                          Clock::time_point deadline, PairStats& stats) {
  const auto executor = co_await asio::this_coro::executor;
  thread_local std::minstd_rand jitter{std::random_device{}()};
  std::chrono::milliseconds wait = 1s;
  while (true) {
    ws = std::make_unique<Ws>(executor);
    auto opening = open_peer(*ws, hub, from, deadline);
    const Failure failed = co_await std::move(opening);
    if (failed != Failure::Shed) co_return failed;
    const auto pause = wait / 2 + std::chrono::milliseconds(jitter() % (wait.count() + 1));
    if (Clock::now() + pause >= deadline) co_return Failure::Shed;
    stats.retries.fetch_add(1);
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(tuple_awaitable);
    wait *= 2;
  }
}

// One pairing, on a strand of its own: the sender connects and joins, then the receiver; the time
// runs from the receiver's join to the second "peerJoined". Both ends close when it returns.
asio::awaitable<void> one_pair(tcp::endpoint hub, std::string code, std::size_t n, std::shared_ptr<PairStats> stats) {
  const auto deadline = Clock::now() + PAIR_DEADLINE;
  std::unique_ptr<Ws> a, b;
  std::string refusal;
  double ms = 0;
  auto open_a = open_backing_off(a, hub, source_address(2 * n), deadline, *stats);
  Failure failed = co_await std::move(open_a);
  if (failed == Failure::None) {
    auto join_a = send_join(*a, code, quarn::Role::Sender);
    failed = co_await std::move(join_a);
  }
  if (failed == Failure::None) {
    auto open_b = open_backing_off(b, hub, source_address(2 * n + 1), deadline, *stats);
    failed = co_await std::move(open_b);
  }
  const auto t0 = Clock::now();
  if (failed == Failure::None) {
    auto join_b = send_join(*b, code, quarn::Role::Receiver);
    failed = co_await std::move(join_b);
  }
  if (failed == Failure::None) {
    auto at_b = wait_peer_joined(*b, refusal);
    failed = co_await std::move(at_b);
  }
  if (failed == Failure::None) {
    auto at_a = wait_peer_joined(*a, refusal);
    failed = co_await std::move(at_a);
  }
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::lock_guard lock(stats->mutex);
  if (failed == Failure::None)
    stats->latency_ms.push_back(ms);
  else
    ++stats->failures[static_cast<std::size_t>(failed)];
  if (!refusal.empty() && stats->first_refusal.empty()) stats->first_refusal = refusal;
  stats->last_done = Clock::now();
  stats->in_flight.fetch_sub(1);
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct RateRow {
  std::size_t target = 0;
  double achieved = 0;
  double p50 = 0, p95 = 0, p99 = 0;
  std::size_t pairs = 0;
  std::size_t errors = 0;  // every pairing not served, the shed ones included
  std::array<std::size_t, 7> failures{};
  std::string refusal;
  std::size_t retries = 0;
};

RateRow run_rate(quarn::Runtime& rt, tcp::endpoint hub, std::size_t target, std::chrono::seconds secs) {
  auto stats = std::make_shared<PairStats>();
  const auto start = Clock::now();
  const auto end = start + secs;
  std::size_t launched = 0, skipped = 0;
  while (Clock::now() < end) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = static_cast<std::size_t>(elapsed * static_cast<double>(target));
    while (launched < due) {
      ++launched;
      if (stats->in_flight.load() >= MAX_IN_FLIGHT) {
        ++skipped;
        continue;
      }
      stats->in_flight.fetch_add(1);
      asio::co_spawn(asio::make_strand(rt.executor()),
                     one_pair(hub, fmt::format("load-{}-{}", target, launched), launched, stats), asio::detached);
    }
    std::this_thread::sleep_for(1ms);
  }
  const auto drain_end = Clock::now() + PAIR_DEADLINE + 5s;
  while (stats->in_flight.load() > 0 && Clock::now() < drain_end) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(stats->mutex);
  RateRow row;
  row.target = target;
  row.pairs = stats->latency_ms.size();
  row.failures = stats->failures;
  row.refusal = stats->first_refusal;
  row.retries = stats->retries.load();
  row.errors = skipped + stats->in_flight.load();
  for (auto f : row.failures) row.errors += f;
  const double took = std::chrono::duration<double>(std::max(stats->last_done, end) - start).count();
  row.achieved = static_cast<double>(row.pairs) / took;
  row.p50 = percentile(stats->latency_ms, 0.50);
  row.p95 = percentile(stats->latency_ms, 0.95);
  row.p99 = percentile(stats->latency_ms, 0.99);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hub_load HUB_BINARY [--idle 1000,5000,10000] [--rates 1000,5000] [--secs 10]\n");
    return 2;
  }
  const std::string binary = argv[1];
  std::vector<std::size_t> idle_levels{1000, 5000, 10000};
  std::vector<std::size_t> rates{1000, 5000};
  std::chrono::seconds secs{10};
  std::size_t probe = 20000, capacity = 0;
  bool overload = true;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--idle") idle_levels = numbers(argv[i + 1]);
    else if (flag == "--rates") rates = numbers(argv[i + 1]);
    else if (flag == "--secs") secs = std::chrono::seconds(std::min(60ul, std::stoul(argv[i + 1])));
    else if (flag == "--probe") probe = std::min<std::size_t>(50000, std::stoul(argv[i + 1]));
    else if (flag == "--capacity") capacity = std::min<std::size_t>(25000, std::stoul(argv[i + 1]));
    else if (flag == "--overload") overload = std::stoul(argv[i + 1]) != 0;
  }
  std::sort(idle_levels.begin(), idle_levels.end());
  if (!idle_levels.empty() && idle_levels.back() > MAX_IDLE) idle_levels.back() = MAX_IDLE;

  const auto port = free_port();
  const pid_t hub = start_hub(binary, port);
  const auto up_by = Clock::now() + 20s;
  while (!port_open(port) && Clock::now() < up_by) std::this_thread::sleep_for(20ms);
  if (!port_open(port)) {
    std::fprintf(stderr, "hub_load: the hub did not start on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    ::kill(hub, SIGKILL);
    return 1;
  }
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", port);
  quarn::Runtime rt(8);
  std::this_thread::sleep_for(500ms);
  const long base = rss_kib(hub);

  struct IdleRow {
    std::size_t sessions;
    long rss;
  };
  std::vector<IdleRow> idle_rows;
  std::size_t idle_errors = 0;
  {
    std::vector<quarn::SignalStream> held;
    held.reserve(idle_levels.empty() ? 0 : idle_levels.back());
    std::mutex mutex;
    std::size_t dialing = 0;
    for (auto level : idle_levels) {
      std::vector<std::future<std::size_t>> dialers;
      for (int d = 0; d < 64; ++d)
        dialers.push_back(asio::co_spawn(rt.executor(), open_idle(url, held, level, dialing, mutex), asio::use_future));
      for (auto& f : dialers) idle_errors += f.get();
      std::this_thread::sleep_for(1s);  // let the hub finish each session's set-up
      idle_rows.push_back({held.size(), rss_kib(hub)});
    }
    wait(rt, [&]() -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      held.clear();
      co_return;
    }());
  }
  std::this_thread::sleep_for(2s);
  const long after_idle = rss_kib(hub);

  std::vector<RateRow> rate_rows;
  const tcp::endpoint hub_at(asio::ip::address_v4::loopback(), port);
  for (auto r : rates) rate_rows.push_back(run_rate(rt, hub_at, r, secs));
  // Overload: the capacity is the most the hub served in steps of rising offers, which stop once an
  // offer is served less than nine tenths (past the capacity); then that rate and twice it.
  std::vector<RateRow> probe_rows;
  std::vector<std::pair<const char*, RateRow>> overload_rows;
  if (overload) {
    if (capacity == 0) {
      const auto step_secs = std::chrono::seconds(std::max<long>(3, secs.count() / 2));
      double most = 0;
      for (std::size_t offer = 2000; offer <= probe; offer += 2000) {
        std::this_thread::sleep_for(3s);
        probe_rows.push_back(run_rate(rt, hub_at, offer, step_secs));
        most = std::max(most, probe_rows.back().achieved);
        if (probe_rows.back().achieved < 0.9 * static_cast<double>(offer)) break;
      }
      capacity = std::max<std::size_t>(1, static_cast<std::size_t>(most));
    }
    std::this_thread::sleep_for(3s);
    overload_rows.emplace_back("at capacity", run_rate(rt, hub_at, capacity, secs));
    std::this_thread::sleep_for(3s);
    overload_rows.emplace_back("over capacity", run_rate(rt, hub_at, 2 * capacity, secs));
  }
  std::this_thread::sleep_for(3s);
  const long after_all = rss_kib(hub);
  const bool alive = ::waitpid(hub, nullptr, WNOHANG) == 0;
  ::kill(hub, SIGKILL);
  ::waitpid(hub, nullptr, 0);

  std::printf("hub_load: quarn_signal on 127.0.0.1, %u client task threads\n", rt.workers());
  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| hub RSS at start | %ld KiB |\n", base);
  for (const auto& row : idle_rows)
    std::printf("| hub RSS at %zu idle sessions | %ld KiB (%.1f KiB per session) |\n", row.sessions, row.rss,
                row.sessions ? static_cast<double>(row.rss - base) / static_cast<double>(row.sessions) : 0.0);
  std::printf("| idle sessions that failed to open | %zu |\n", idle_errors);
  std::printf("| hub RSS after the idle sessions closed | %ld KiB |\n", after_idle);
  for (const auto& row : rate_rows) {
    std::printf("| pairings/s at target %zu/s (%lds) | %.0f achieved, %zu paired |\n", row.target,
                static_cast<long>(secs.count()), row.achieved, row.pairs);
    std::printf("| join-to-paired at %zu/s p50 / p95 / p99 | %.2f / %.2f / %.2f ms |\n", row.target, row.p50, row.p95,
                row.p99);
    const auto& f = row.failures;
    std::printf("| errors at %zu/s | %zu (connect %zu, upgrade %zu, refused %zu, closed %zu, timed out %zu, shed %zu) |\n",
                row.target, row.errors, f[1], f[2], f[3], f[4], f[5], f[6]);
    if (!row.refusal.empty()) std::printf("| first refusal at %zu/s | %s |\n", row.target, row.refusal.c_str());
  }
  for (const auto& row : probe_rows) {
    const auto& f = row.failures;
    std::printf("| capacity probe: offered %zu/s | %.0f/s served, p99 %.2f ms, %zu connects made again after a shed, %zu "
                "still shed, %zu other errors (connect %zu, upgrade %zu, refused %zu, closed %zu, timed out %zu) |\n",
                row.target, row.achieved, row.p99, row.retries, f[6], row.errors - f[6], f[1], f[2], f[3], f[4], f[5]);
  }
  if (!overload_rows.empty()) {
    std::printf("\n| overload (%lds each) | offered | served | join-to-paired p50 / p95 / p99 | connects shed and made "
                "again | pairings still shed at their deadline | other errors |\n",
                static_cast<long>(secs.count()));
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const auto& [name, row] : overload_rows) {
      const auto& f = row.failures;
      std::printf("| %s | %zu/s | %.0f/s | %.2f / %.2f / %.2f ms | %zu | %zu | %zu (connect %zu, upgrade %zu, refused "
                  "%zu, closed %zu, timed out %zu) |\n",
                  name, row.target, row.achieved, row.p50, row.p95, row.p99, row.retries, f[6], row.errors - f[6], f[1],
                  f[2], f[3], f[4], f[5]);
    }
    std::printf("\n");
  }
  if (!first_connect_error.empty()) std::printf("| first connect error | %s |\n", first_connect_error.c_str());
  std::printf("| hub RSS after all sessions closed | %ld KiB |\n", after_all);
  std::printf("| hub alive at the end | %s |\n", alive ? "yes" : "NO");
  return alive ? 0 : 1;
}

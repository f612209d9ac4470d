// Handles resolved under load: the hub as the service builder makes it, over a throw-away cluster
// holding 100,000 claimed handles, with 64 keep-alive HTTP clients on loopback asking GET
// /tag/resolve/{tag} with tokens of 1,000 and of 10,000 subjects; beside the same indexed SELECT run
// by libpqxx on 8 connections (the size of the hub's general pool), the floor the database sets. Figures:
// resolutions per second, p50 and p99 latency, and any answer other than 200. Then one caller in turn
// on the same hub: the command line's own lookup (a client built and its token read from the sign-in,
// as each `quarn tag` run does) beside the daemon's GET /api/tag/resolve/{tag}, which makes the same
// call over the client it keeps (its connection to the hub kept alive) and answers the browser over
// one more loopback connection, and that connection alone (a request the route refuses before it
// calls the hub), and the pin store read the route adds.
// QUARN_BENCH_RESOLVE_SECONDS sets how long each figure runs (5); QUARN_BENCH_RESOLVE_ONE_CALLER how
// many lookups each one-caller row times (1000).

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <pqxx/pqxx>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/http/listener.hpp"
#include "signal-server/tag/tag.hpp"
#include "tag/client.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace {

using namespace quarn::hub;
namespace testing = quarn::testing;

constexpr int HANDLES = 100'000;
constexpr int CLIENTS = 64;
constexpr int FLOOR_CONNECTIONS = 8;
constexpr const char* ISSUER = "https://id.test/realms/quarn";
constexpr const char* AUDIENCE = "quarn-api";
// The statement the resolve route runs.
constexpr const char* RESOLVE_SQL =
    "SELECT pubkey FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''";

std::chrono::seconds window() {
  const char* v = std::getenv("QUARN_BENCH_RESOLVE_SECONDS");
  return std::chrono::seconds(v ? std::strtol(v, nullptr, 10) : 5);
}

std::string handle(int i) { return fmt::format("h{:06}", i); }

// Every reading of the monotonic clock is 10 ms after the last, which only the lookup budgets read
// on this path: each caller's bucket has refilled by its next turn (30 a minute, one token per 2 s;
// 1,000 callers in turn are 10 s apart), and no bucket sits idle long enough to be pruned (600 s),
// so with 10,000 callers the table stays above the pruning threshold and every check scans it. The
// one-caller rows step 2 s a reading, so their one caller's bucket refills between its lookups.
class RunningClock : public quarn::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override {
    return start_ + std::chrono::milliseconds(elapsed_ms_.fetch_add(step_ms.load(std::memory_order_relaxed),
                                                                    std::memory_order_relaxed));
  }
  void sleep_for(std::chrono::milliseconds) override {}

  std::atomic<std::int64_t> step_ms{10};

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> elapsed_ms_{0};
};

// Set once a client saw no answer: the hub's threads may then never come free, so the runtime is
// left to the process's exit rather than stopped and joined.
std::atomic<bool> stalled_hub{false};

struct Latencies {
  std::uint64_t done = 0;     // answered as expected
  std::uint64_t refused = 0;  // anything else
  bool stalled = false;       // no answer within the client's limit
  std::vector<std::uint32_t> micros;
};

void report(benchmark::State& state, std::vector<Latencies>& per_worker, double seconds) {
  Latencies all;
  int stalled = 0;
  for (auto& w : per_worker) {
    all.done += w.done;
    all.refused += w.refused;
    stalled += w.stalled ? 1 : 0;
    all.micros.insert(all.micros.end(), w.micros.begin(), w.micros.end());
  }
  state.counters["stalled_clients"] = stalled;
  if (stalled) stalled_hub = true;
  if (all.micros.empty()) {
    state.SkipWithError(stalled ? "the hub stopped answering" : "nothing resolved");
    return;
  }
  auto at = [&](double q) {
    auto nth = all.micros.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(all.micros.size() - 1));
    std::nth_element(all.micros.begin(), nth, all.micros.end());
    return static_cast<double>(*nth);
  };
  state.counters["resolutions_per_s"] = static_cast<double>(all.done) / seconds;
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["refused"] = static_cast<double>(all.refused);
}

// Runs `one(worker, rng)` on `workers` threads for the window; each call is one timed lookup that
// gives 1 when answered as expected, 0 for another answer and -1 for none (the worker stops).
template <class One>
void drive(benchmark::State& state, int workers, One one) {
  std::vector<Latencies> per_worker(static_cast<std::size_t>(workers));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      auto& mine = per_worker[static_cast<std::size_t>(w)];
      mine.micros.reserve(1 << 18);
      std::minstd_rand rng(static_cast<unsigned>(w) + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto a = std::chrono::steady_clock::now();
        const int answer = one(w, rng);
        const auto b = std::chrono::steady_clock::now();
        if (answer < 0) {
          mine.stalled = true;
          return;
        }
        if (answer == 0) {
          if (++mine.refused > 1000) return;  // a broken set-up: stop early rather than spin
          continue;
        }
        ++mine.done;
        mine.micros.push_back(
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count()));
      }
    });
  }
  std::this_thread::sleep_for(window());
  stop = true;
  for (auto& t : threads) t.join();
  report(state, per_worker, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// The cluster with its handles, a key-set server, the hub and tokens for 10,000 callers, made once
// for all the figures.
struct Bench {
  Bench() {
    if (!cluster.ok()) {
      error = cluster.error();
      return;
    }
    try {
      pqxx::connection c(cluster.url());
      pqxx::nontransaction tx(c);
      tx.exec(TAG_SCHEMA);
      tx.exec(fmt::format(
          "INSERT INTO tag_users (user_sub, tag, enabled, pubkey, pubkey_set_at, created_at, updated_at) "
          "SELECT 'holder-' || i, 'h' || lpad(i::text, 6, '0'), true, encode(sha256(i::text::bytea), 'base64'), "
          "1700000000, 1700000000, 1700000000 FROM generate_series(0, {}) AS i",
          HANDLES - 1));
      tx.exec("ANALYZE tag_users");
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    jwks_body = R"({"keys":[)" + signer.jwk("k1") + "]}";
    for (int i = 0; i < 10'000; ++i) {
      tokens.push_back(signer.token(
          R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
          fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"caller-{}"}})", ISSUER, AUDIENCE, i)));
    }
    quarn::set_app_clock(&clock);
    auto listener = bind_tcp_listener("127.0.0.1:0");
    if (!listener) {
      error = listener.error().message;
      return;
    }
    port = listener->local_addr()->port;
    HubConfig config;
    config.max_conns_per_ip = 0;
    config.pg_url = cluster.url();
    const std::map<std::string, std::string> env{{"QUARN_REQUIRE_AUTH", "1"},
                                                 {"QUARN_OIDC_ISSUER", ISSUER},
                                                 {"QUARN_OIDC_JWKS", jwks.base_url() + "/certs"},
                                                 {"QUARN_OIDC_AUDIENCE", AUDIENCE}};
    const EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const Console quiet{[](std::string_view) {}, [](std::string_view) {}};
    auto router = boost::asio::post(rt->executor(), boost::asio::use_future([&] {
                                      return run(std::move(config), *rt, lookup, quiet);
                                    })).get();
    server = std::thread([this, l = std::move(*listener), router]() mutable { (void)serve_http(*rt, std::move(l), router); });
  }
  ~Bench() {
    if (stalled_hub) {
      server.detach();
      (void)rt.release();
      return;
    }
    rt->stop();
    if (server.joinable()) server.join();
    quarn::set_app_clock(nullptr);
  }

  testing::PostgresCluster cluster;
  testing::RsaSigner signer;
  std::string jwks_body;
  testing::HttpStub jwks{[this](const testing::StubRequest&) { return testing::StubResponse{200, jwks_body}; }};
  std::vector<std::string> tokens;
  RunningClock clock;
  // As many workers as the hub's own start-up gives it.
  std::unique_ptr<quarn::Runtime> rt = std::make_unique<quarn::Runtime>();
  std::uint16_t port = 0;
  std::thread server;
  std::string error;
};

Bench& bench() {
  static Bench b;
  return b;
}

// One keep-alive connection to the hub, read with plain blocking calls.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) { connect(); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The status of the answer, its body read and dropped; 0 when the connection failed, which is
  // then opened again for the next request; -1 when no answer came within 10 s.
  int get(const std::string& target, const std::string& token) {
    timed_out_ = false;
    const int status = exchange(target, token);
    if (timed_out_) return -1;
    if (status == 0) connect();
    return status;
  }

 private:
  void connect() {
    if (fd_ >= 0) ::close(fd_);
    in_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  int exchange(const std::string& target, const std::string& token) {
    if (fd_ < 0) return 0;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    for (std::string_view rest = req; !rest.empty();) {
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return 0;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    const int status = std::atoi(in_.c_str() + 9);
    std::size_t length = 0;
    for (std::size_t at = 0; at < end;) {
      const auto eol = in_.find("\r\n", at);
      if (eol - at > 15 && ::strncasecmp(in_.c_str() + at, "content-length:", 15) == 0)
        length = std::strtoul(in_.c_str() + at + 15, nullptr, 10);
      at = eol + 2;
    }
    while (in_.size() < end + 4 + length)
      if (!fill()) return 0;
    in_.erase(0, end + 4 + length);
    return status;
  }

  bool fill() {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  bool timed_out_ = false;
  int fd_ = -1;
  std::string in_;
};

void BM_DatabaseFloor8Connections(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  std::vector<std::unique_ptr<pqxx::connection>> conns;
  for (int i = 0; i < FLOOR_CONNECTIONS; ++i) conns.push_back(std::make_unique<pqxx::connection>(b.cluster.url()));
  for (auto _ : state) {
    drive(state, FLOOR_CONNECTIONS, [&](int w, std::minstd_rand& rng) {
      pqxx::nontransaction tx(*conns[static_cast<std::size_t>(w)]);
      const auto rows = tx.exec_params(RESOLVE_SQL, handle(static_cast<int>(rng() % HANDLES)));
      return rows.size() == 1 ? 1 : 0;
    });
  }
}
BENCHMARK(BM_DatabaseFloor8Connections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// range(0): how many callers the tokens name; the clients take them in turn. range(1): 1 asks for
// a malformed handle, which the route answers 404 after sign-in and the budget but before any
// database step, so the figure shows what the hub costs without the database. The budgets' table
// only grows, so the 10,000-caller figure comes last.
void BM_HubResolve64Clients(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const auto subjects = static_cast<std::size_t>(state.range(0));
  const bool malformed = state.range(1) == 1;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(std::make_unique<Client>(b.port));
  std::vector<std::size_t> turn(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) turn[static_cast<std::size_t>(i)] = static_cast<std::size_t>(i);
  for (auto _ : state) {
    drive(state, CLIENTS, [&](int w, std::minstd_rand& rng) {
      auto& next = turn[static_cast<std::size_t>(w)];
      const std::string& token = b.tokens[next % subjects];
      next += CLIENTS;
      const std::string target = malformed ? "/tag/resolve/ab" : "/tag/resolve/" + handle(static_cast<int>(rng() % HANDLES));
      const int status = clients[static_cast<std::size_t>(w)]->get(target, token);
      return status < 0 ? -1 : status == (malformed ? 404 : 200) ? 1 : 0;
    });
  }
}
BENCHMARK(BM_HubResolve64Clients)
    ->Args({1'000, 0})
    ->Args({1'000, 1})
    ->Args({10'000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The daemon in this process with its own configuration folder and keyring, its account signed in
// the way a sign-in stores it, pointed at the bench's hub.
struct DaemonSide {
  explicit DaemonSide(Bench& b) {
    if (!keyring.ok()) {
      error = "keyring: " + keyring.error();
      return;
    }
    signal = fmt::format("ws://127.0.0.1:{}/ws", b.port);
    const std::string token = b.signer.token(
        R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
        fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"one-caller"}})", ISSUER, AUDIENCE));
    if (auto saved = testing::store_sign_in(token, ISSUER); !saved) {
      error = "sign-in: " + saved.error().message;
      return;
    }
    testing::InProcessDaemon::Options o;
    o.seed = testing::InProcessDaemon::default_seed();
    o.seed.signal_url = signal;
    daemon.emplace(std::move(o));
    if (!daemon->serving()) error = "the daemon did not start";
  }

  testing::TempDir root{"quarn-bench-tagd"};
  testing::ScopedEnv root_env{"QUARN_CONFIG_ROOT", root.path()};
  testing::ScopedEnv no_tag_url{"QUARN_TAG_URL", std::nullopt};
  testing::KeyringSession keyring;
  std::string signal;
  std::optional<testing::InProcessDaemon> daemon;
  std::string error;
};

DaemonSide* daemon_side() {
  auto& b = bench();
  if (!b.error.empty()) return nullptr;
  static DaemonSide d(b);
  return &d;
}

int one_caller_lookups() {
  const char* v = std::getenv("QUARN_BENCH_RESOLVE_ONE_CALLER");
  return v ? static_cast<int>(std::strtol(v, nullptr, 10)) : 1000;
}

// Times `one(i)` for each lookup in turn (1 answered as expected, else a refusal), after 20 untimed
// ones that warm the caches.
template <class One>
void one_caller(benchmark::State& state, One one) {
  bench().clock.step_ms = 2000;
  const int n = one_caller_lookups();
  Latencies got;
  got.micros.reserve(static_cast<std::size_t>(n));
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) (void)one(i);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      const auto a = std::chrono::steady_clock::now();
      const bool ok = one(i);
      const auto b = std::chrono::steady_clock::now();
      if (!ok) {
        if (++got.refused > 100) break;
        continue;
      }
      ++got.done;
      got.micros.push_back(
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count()));
    }
    std::vector<Latencies> all{std::move(got)};
    report(state, all, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// The command line's lookup: a client of the hub made and its token read from the stored sign-in
// for each lookup, as each program run makes them; the program's start is not in the figure.
void BM_CliLookupOneCaller(benchmark::State& state) {
  auto* d = daemon_side();
  if (!d || !d->error.empty()) {
    state.SkipWithError(d ? d->error.c_str() : bench().error.c_str());
    return;
  }
  quarn::Runtime rt(1);
  one_caller(state, [&](int i) {
    auto task = [](std::string signal, std::string name) -> boost::asio::awaitable<bool> {
      const quarn::tag::TagClient c = quarn::tag::tag_client(signal);
      auto op = quarn::tag::resolve_tag(c, name);
      auto r = co_await std::move(op);
      co_return r && r->pubkey.has_value();
    };
    auto f = boost::asio::co_spawn(rt.executor(), task(d->signal, handle((i * 7919) % HANDLES)), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    return f.get();
  });
}
BENCHMARK(BM_CliLookupOneCaller)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The daemon's route for the same lookups, one connection per request as the bench's client makes;
// the daemon's own connection to the hub stays open between them.
void BM_DaemonResolveOneCaller(benchmark::State& state) {
  auto* d = daemon_side();
  if (!d || !d->error.empty()) {
    state.SkipWithError(d ? d->error.c_str() : bench().error.c_str());
    return;
  }
  const auto client = d->daemon->client();
  one_caller(state, [&](int i) {
    const auto reply = client.get("/api/tag/resolve/" + handle((i * 7919) % HANDLES));
    return reply.status == 200 && reply.body.find(R"("pubkey":")") != std::string::npos;
  });
}
BENCHMARK(BM_DaemonResolveOneCaller)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The loopback hop alone: a handle too short to look up, which the route refuses (400) before any
// call to the hub, over the same one connection per request.
void BM_DaemonHopOnly(benchmark::State& state) {
  auto* d = daemon_side();
  if (!d || !d->error.empty()) {
    state.SkipWithError(d ? d->error.c_str() : bench().error.c_str());
    return;
  }
  const auto client = d->daemon->client();
  one_caller(state, [&](int) { return client.get("/api/tag/resolve/ab").status == 400; });
}
BENCHMARK(BM_DaemonHopOnly)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What the route does beside the hub's lookup: the pin store read for the handle, here on the
// calling thread (the route hands it to the blocking pool while the hub answers).
void BM_PinLookupOneCaller(benchmark::State& state) {
  auto* d = daemon_side();
  if (!d || !d->error.empty()) {
    state.SkipWithError(d ? d->error.c_str() : bench().error.c_str());
    return;
  }
  one_caller(state, [&](int i) {
    (void)quarn::tag::tag_pin(handle((i * 7919) % HANDLES));  // no pins kept: the read finds none
    return true;
  });
}
BENCHMARK(BM_PinLookupOneCaller)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

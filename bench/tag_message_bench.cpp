// A chat message from POST /tag/messages to the recipient's WebSocket frame on loopback: the
// in-process hub with sign-in over a throw-away cluster, the sender on one keep-alive HTTP
// connection, the recipient subscribed on one signalling connection; beside the same kind of frame
// pushed through push_tag_event alone to the same connection in the same run. Figures: p50 and p99
// in microseconds from the request's first byte (or the push's start) to the frame read whole.
// Then one caller in turn on the same hub, a third account with a history of more than 50 messages:
// the command line's own history page of 50 and its send (a client built and the token read from
// the sign-in for each, as each `quarn tag` run does; the program's start is not in the figure)
// beside the daemon's GET /api/tag/messages and POST /api/tag/messages, which make the same calls
// over the client the daemon keeps and answer the browser over one more loopback connection, and
// that connection alone (a peer the route refuses before it calls the hub).
// QUARN_BENCH_MESSAGES sets how many messages each figure times (2000), QUARN_BENCH_ONE_CALLER how
// many requests each one-caller row times (500).

#include <benchmark/benchmark.h>

#include "bench/latency_counters.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>
#include <pqxx/pqxx>
#include <spdlog/spdlog.h>

#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/tag/tag.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/ws_fixture.hpp"
#include "tag/client.hpp"
#include "tag/operations.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn::hub;
using quarn::hub::testing::RawWs;
namespace ht = quarn::hub::testing;

constexpr int WARM_UP = 50;
const std::string BODY = "see you at the station at eight, the usual platform";

int messages() {
  const char* v = std::getenv("QUARN_BENCH_MESSAGES");
  return v ? std::max(1, std::atoi(v)) : 2000;
}

// Each look at the monotonic clock is a second after the last, so the message budget (60 a
// minute) has a token again at every request and the bench never meets the rate limit.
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

// One keep-alive connection, read with plain blocking calls; the answer's status, its body dropped.
class Poster {
 public:
  Poster(std::uint16_t port, std::string token) : token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Poster() {
    if (fd_ >= 0) ::close(fd_);
  }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  bool send(const std::string& target, const std::string& body) {
    if (fd_ < 0) return false;
    const std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        target, token_, body.size(), body);
    for (std::string_view rest = req; !rest.empty();) {
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // 0 when the connection failed.
  int answer() {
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

 private:
  bool fill() {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::string token_;
  int fd_ = -1;
  std::string in_;
};

// The cluster with two mutual contacts, the hub serving /ws and the tag routes over it, the
// recipient subscribed and the sender's connection open; made once for both figures.
class Bench {
 public:
  Bench() {
    spdlog::set_level(spdlog::level::off);
    if (!cluster_.ok()) {
      error = cluster_.error();
      return;
    }
    try {
      pqxx::connection c(cluster_.url());
      pqxx::nontransaction tx(c);
      tx.exec(TAG_SCHEMA);
      tx.exec("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
              "('ann-sub', 'ann', TRUE, 'key-ann', 1, 1), ('bob-sub', 'bob', TRUE, 'key-bob', 1, 1), "
              "('cat-sub', 'cat', TRUE, 'key-cat', 1, 1)");
      tx.exec("INSERT INTO tag_contacts VALUES ('ann-sub', 'bob-sub', 'trusted', 1, 1), "
              "('bob-sub', 'ann-sub', 'trusted', 1, 1), ('cat-sub', 'ann-sub', 'trusted', 1, 1), "
              "('ann-sub', 'cat-sub', 'trusted', 1, 1)");
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    auto l = bind_tcp_listener("127.0.0.1:0");
    if (!l) {
      error = l.error().message;
      return;
    }
    port = l->local_addr()->port;
    auto auth = make_auth_state(AuthConfig{true, ht::ISSUER, jwks_.url(), ht::AUDIENCE},
                                AuthOptions{JWKS_FETCH_TIMEOUT, &clock_});
    HubConfig config;
    config.max_conns_per_ip = 0;
    auto pool = std::make_shared<ConnectionPool>(cluster_.url(), HUB_POOL_SIZE);
    state = std::make_shared<HubState>(std::move(config), std::move(*auth), nullptr, DbHandle{pool},
                                       default_budget_limits());
    state->tags = std::make_shared<TagService>(pool, &budget_clock_);
    state->tags->start_sweeper = [](std::shared_ptr<ConnectionPool>, const asio::any_io_executor&) {};
    auto table = std::make_shared<const RouteTable>(hub_routes(), state, [](const Route& row) -> std::optional<RouteHandler> {
      if (row.handler == ws_upgrade_handler || row.guard == Guard::Tag) return std::nullopt;
      return RouteHandler([](HubRequest&) -> asio::awaitable<void> { co_return; });
    });
    server_ = std::thread([this, l = std::move(*l), router = router_for(table)]() mutable {
      (void)serve_http(rt_, std::move(l), router);
    });

    recipient = std::make_unique<RawWs>(port, "Authorization: Bearer " + token("bob-sub") + "\r\n");
    (void)recipient->read_data();  // limits
    recipient->text(R"({"type":"tagSub","code":""})");
    while (!ht::run_task(rt_, tag_user_online(*state, "bob-sub")))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sender = std::make_unique<Poster>(port, token("ann-sub"));
  }
  ~Bench() {
    rt_.stop();
    server_.join();
  }

  // Pushes `event` to the recipient from the hub's runtime; how many copies were queued.
  std::size_t push(const quarn::TagEvent& event) { return ht::run_task(rt_, push_tag_event(*state, "bob-sub", event)); }

  std::string error;
  std::uint16_t port = 0;
  std::shared_ptr<HubState> state;
  std::unique_ptr<RawWs> recipient;
  std::unique_ptr<Poster> sender;

  // The hub keeps at most 500 undelivered messages from one sender to one recipient; the send rows
  // write more to a recipient who is never online, so their messages are marked delivered as they go.
  bool mark_delivered() {
    try {
      pqxx::connection c(cluster_.url());
      pqxx::nontransaction tx(c);
      tx.exec("UPDATE tag_messages SET delivered_at = 1 WHERE delivered_at IS NULL");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::string token(const std::string& sub) {
    return jwks_.k1.token(ht::header("RS256", "k1"),
                          fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}"}})", ht::ISSUER, ht::AUDIENCE,
                                      clock_.unix_now() + 86400, sub));
  }

 private:

  quarn::testing::PostgresCluster cluster_;
  ht::ManualClock clock_;
  RunningClock budget_clock_;
  ht::JwksServer jwks_;
  quarn::Runtime rt_{4};
  std::thread server_;
};

Bench& bench() {
  static Bench b;
  return b;
}

double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The recipient's next frame, which must be a message event.
bool message_frame(RawWs& c) {
  auto f = c.read_data();
  return f && f->is_text() && f->payload.find(R"("kind":"message")") != std::string::npos;
}

void BM_MessageRouteToFrame(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const std::string body = fmt::format(R"({{"to":"bob","body":"{}"}})", BODY);
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < WARM_UP + messages(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!b.sender->send("/tag/messages", body) || !message_frame(*b.recipient)) {
        state.SkipWithError("no frame for a message");
        return;
      }
      const double took = micros_since(t0);
      if (b.sender->answer() != 200) {
        state.SkipWithError("a message was refused");
        return;
      }
      if (i >= WARM_UP) micros.push_back(took);
    }
  }
  quarn::bench::report_latency(state, micros);
}
BENCHMARK(BM_MessageRouteToFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushAloneToFrame(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const quarn::TagEvent event{.kind = "message", .id = "0123456789abcdef0123456789abcdef", .from = "ann",
                              .body = BODY, .ts = 1900000000};
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < WARM_UP + messages(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (b.push(event) != 1 || !message_frame(*b.recipient)) {
        state.SkipWithError("no frame for a push");
        return;
      }
      if (i >= WARM_UP) micros.push_back(micros_since(t0));
    }
  }
  quarn::bench::report_latency(state, micros);
}
BENCHMARK(BM_PushAloneToFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int one_caller_requests() {
  const char* v = std::getenv("QUARN_BENCH_ONE_CALLER");
  return v ? std::max(1, std::atoi(v)) : 500;
}

// The daemon in this process with its own configuration folder and keyring, signed in as cat the
// way a sign-in stores it, pointed at the bench's hub; cat's history with ann holds 60 messages.
struct DaemonSide {
  explicit DaemonSide(Bench& b) {
    if (!keyring.ok()) {
      error = "keyring: " + keyring.error();
      return;
    }
    signal = fmt::format("ws://127.0.0.1:{}/ws", b.port);
    if (auto saved = quarn::testing::store_sign_in(b.token("cat-sub"), ht::ISSUER); !saved) {
      error = "sign-in: " + saved.error().message;
      return;
    }
    quarn::testing::InProcessDaemon::Options o;
    o.seed = quarn::testing::InProcessDaemon::default_seed();
    o.seed.signal_url = signal;
    daemon.emplace(std::move(o));
    if (!daemon->serving()) {
      error = "the daemon did not start";
      return;
    }
    for (int i = 0; i < 60; ++i)
      if (!cli_send(i)) {
        error = "the history could not be written";
        return;
      }
  }

  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  // As one `quarn tag log ann` run reads it: a client made and the token read for the call.
  bool cli_history() {
    auto task = [](std::string signal) -> asio::awaitable<bool> {
      const quarn::tag::TagClient c = quarn::tag::tag_client(signal);
      auto op = quarn::tag::list_messages(c, "ann", std::nullopt, 50);
      auto r = co_await std::move(op);
      co_return r && r->size() == 50;
    };
    return run(task(signal)).value_or(false);
  }
  bool cli_send(int i) {
    auto task = [](std::string signal, std::string body) -> asio::awaitable<bool> {
      const quarn::tag::TagClient c = quarn::tag::tag_client(signal);
      auto op = quarn::tag::send_message(c, "ann", body);
      auto r = co_await std::move(op);
      co_return r.has_value();
    };
    return run(task(signal, fmt::format("{} ({})", BODY, i))).value_or(false);
  }

  quarn::testing::TempDir root{"quarn-bench-tagmsg"};
  quarn::testing::ScopedEnv root_env{"QUARN_CONFIG_ROOT", root.path()};
  quarn::testing::ScopedEnv no_tag_url{"QUARN_TAG_URL", std::nullopt};
  quarn::testing::KeyringSession keyring;
  quarn::Runtime rt{1};
  std::string signal;
  std::optional<quarn::testing::InProcessDaemon> daemon;
  std::string error;
};

DaemonSide* daemon_side(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return nullptr;
  }
  static DaemonSide d(b);
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return nullptr;
  }
  return &d;
}

// Times `one(i)` for each request in turn (true: answered as expected), after 20 untimed ones;
// every 100 requests the messages sent so far are marked delivered, untimed.
template <class One>
void one_caller(benchmark::State& state, One one) {
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) (void)one(i);
    for (int i = 0; i < one_caller_requests(); ++i) {
      if (i % 100 == 0 && !bench().mark_delivered()) {
        state.SkipWithError("the messages could not be marked delivered");
        return;
      }
      const auto t0 = std::chrono::steady_clock::now();
      if (!one(i)) {
        state.SkipWithError("a request was refused");
        return;
      }
      micros.push_back(micros_since(t0));
    }
  }
  quarn::bench::report_latency(state, micros);
}

void BM_CliHistory50(benchmark::State& state) {
  auto* d = daemon_side(state);
  if (!d) return;
  one_caller(state, [&](int) { return d->cli_history(); });
}
BENCHMARK(BM_CliHistory50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonHistory50(benchmark::State& state) {
  auto* d = daemon_side(state);
  if (!d) return;
  const auto client = d->daemon->client();
  one_caller(state, [&](int) {
    const auto reply = client.get("/api/tag/messages?peer=ann&limit=50");
    return reply.status == 200 && reply.body.find(R"("peer":"ann")") != std::string::npos;
  });
}
BENCHMARK(BM_DaemonHistory50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CliSend(benchmark::State& state) {
  auto* d = daemon_side(state);
  if (!d) return;
  one_caller(state, [&](int i) { return d->cli_send(i); });
}
BENCHMARK(BM_CliSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonSend(benchmark::State& state) {
  auto* d = daemon_side(state);
  if (!d) return;
  const auto client = d->daemon->client();
  one_caller(state, [&](int i) {
    const auto reply = client.post("/api/tag/messages", fmt::format(R"j({{"to":"ann","body":"{} ({})"}})j", BODY, i));
    return reply.status == 200;
  });
}
BENCHMARK(BM_DaemonSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loopback hop alone: a peer too short to be a tag, refused (400) before any call to the hub.
void BM_DaemonHopOnly(benchmark::State& state) {
  auto* d = daemon_side(state);
  if (!d) return;
  const auto client = d->daemon->client();
  one_caller(state, [&](int) { return client.get("/api/tag/messages?peer=ab").status == 400; });
}
BENCHMARK(BM_DaemonHopOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

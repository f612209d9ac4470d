// A chat message from POST /tag/messages to the recipient's WebSocket frame on loopback: the
// in-process hub with sign-in over a throw-away cluster, the sender on one keep-alive HTTP
// connection, the recipient subscribed on one signalling connection; beside the same kind of frame
// pushed through push_tag_event alone to the same connection in the same run. Figures: p50 and p99
// in microseconds from the request's first byte (or the push's start) to the frame read whole.
// QUARN_BENCH_MESSAGES sets how many messages each figure times (2000).

#include <benchmark/benchmark.h>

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
#include <thread>
#include <vector>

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
#include "tests/support/postgres.hpp"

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
              "('ann-sub', 'ann', TRUE, 'key-ann', 1, 1), ('bob-sub', 'bob', TRUE, 'key-bob', 1, 1)");
      tx.exec("INSERT INTO tag_contacts VALUES ('ann-sub', 'bob-sub', 'trusted', 1, 1), "
              "('bob-sub', 'ann-sub', 'trusted', 1, 1)");
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    auto l = bind_tcp_listener("127.0.0.1:0");
    if (!l) {
      error = l.error().message;
      return;
    }
    const auto port = l->local_addr()->port;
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
  std::shared_ptr<HubState> state;
  std::unique_ptr<RawWs> recipient;
  std::unique_ptr<Poster> sender;

 private:
  std::string token(const std::string& sub) {
    return jwks_.k1.token(ht::header("RS256", "k1"),
                          fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}"}})", ht::ISSUER, ht::AUDIENCE,
                                      clock_.unix_now() + 86400, sub));
  }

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

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) {
    state.SkipWithError("nothing measured");
    return;
  }
  auto at = [&](double q) {
    auto nth = micros.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(micros.size() - 1));
    std::nth_element(micros.begin(), nth, micros.end());
    return *nth;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["samples"] = static_cast<double>(micros.size());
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
  report(state, micros);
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
  report(state, micros);
}
BENCHMARK(BM_PushAloneToFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

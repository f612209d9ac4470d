// Tag events to 1,000 signed-in loopback WebSocket clients of the in-process hub (125 accounts with
// 8 subscribed connections each): events delivered per second through push_tag_event and the cost
// of one push, beside a bare Beast WebSocket server writing the same frames to 1,000 clients (the
// floor; again with each connection's frames of a round in one write, as the hub writes a burst),
// and the cost of encoding one event. A further run leaves 100 connections unread for
// 1,000,000 pushes of 1,000-byte messages and reports how much the process's resident memory grew
// (the clients' own buffers included) and how much of it the allocator still has handed out, beside
// what those connections' queues can hold.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/tag/tag.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace quarn::hub;
using quarn::hub::testing::RawWs;
namespace ht = quarn::hub::testing;

constexpr int ACCOUNTS = 125;
constexpr int PER_ACCOUNT = 8;
constexpr int CLIENTS = ACCOUNTS * PER_ACCOUNT;
constexpr int PER_ROUND = 32;  // events per account per round, well inside a queue of 256
constexpr int READERS = 8;

const quarn::TagEvent EVENT{.kind = "offer",
                            .id = "0123456789abcdef0123456789abcdef",
                            .from = "someone",
                            .files = {{"holiday.mp4", 734003200}, {"notes.txt", 1200}},
                            .total_bytes = 734004400,
                            .key = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=",
                            .expires_at = 1900604800};

std::string account(int i) { return fmt::format("account-{}", i); }

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes the allocator has handed out and not had back: what is alive, without the pages it keeps.
double live_heap_mib() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

// Reader threads, each with its share of the clients; a round reads `frames` from every client.
class Readers {
 public:
  explicit Readers(std::vector<std::unique_ptr<RawWs>>& clients) : clients_(clients) {
    for (int t = 0; t < READERS; ++t) threads_.emplace_back([this, t] { loop(t); });
  }
  ~Readers() {
    stop_ = true;
    round_.fetch_add(1);
    round_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void start(int frames) {
    frames_ = frames;
    done_ = 0;
    round_.fetch_add(1);
    round_.notify_all();
  }
  // False when a client stopped or sent something else.
  bool wait() {
    for (int d = done_.load(); d < READERS; d = done_.load()) done_.wait(d);
    return ok_;
  }

 private:
  void loop(int t) {
    std::uint64_t seen = 0;
    while (true) {
      round_.wait(seen);
      seen = round_.load();
      if (stop_) return;
      for (std::size_t i = static_cast<std::size_t>(t); i < clients_.size(); i += READERS) {
        for (int n = 0; n < frames_; ++n) {
          auto f = clients_[i]->read_data();
          if (!f || !f->is_text()) ok_ = false;
        }
      }
      done_.fetch_add(1);
      done_.notify_all();
    }
  }

  std::vector<std::unique_ptr<RawWs>>& clients_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> round_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{true};
  int frames_ = 0;
};

// The hub with sign-in and a tag store whose database is out of reach: subscribing works, each
// replay fails quietly, and nothing else needs the database.
class TagHub {
 public:
  TagHub() {
    spdlog::set_level(spdlog::level::off);
    auto l = bind_tcp_listener("127.0.0.1:0");
    port = l->local_addr()->port;
    auto auth = make_auth_state(AuthConfig{true, ht::ISSUER, jwks_.url(), ht::AUDIENCE},
                                AuthOptions{JWKS_FETCH_TIMEOUT, &clock_});
    HubConfig config;
    config.max_conns_per_ip = 0;
    auto pool = std::make_shared<ConnectionPool>("postgresql://quarn@127.0.0.1:1/none?connect_timeout=5", 4);
    state = std::make_shared<HubState>(std::move(config), std::move(*auth), nullptr, DbHandle{}, default_budget_limits());
    state->tags = std::make_shared<TagService>(pool, &clock_);
    auto table = std::make_shared<const RouteTable>(hub_routes(), state, [](const Route& row) -> std::optional<RouteHandler> {
      if (row.handler == ws_upgrade_handler) return std::nullopt;
      return RouteHandler([](HubRequest&) -> asio::awaitable<void> { co_return; });
    });
    server_ = std::thread([this, l = std::move(*l), router = router_for(table)]() mutable {
      (void)serve_http(rt_, std::move(l), router);
    });
  }
  ~TagHub() {
    rt_.stop();
    server_.join();
  }

  std::unique_ptr<RawWs> subscribed_client(const std::string& sub, int rcvbuf = 0) {
    const auto token = jwks_.k1.token(
        ht::header("RS256", "k1"),
        fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}"}})", ht::ISSUER, ht::AUDIENCE,
                    clock_.unix_now() + 86400, sub));
    auto c = std::make_unique<RawWs>(port, "Authorization: Bearer " + token + "\r\n", rcvbuf);
    (void)c->read_data();  // limits
    c->text(R"({"type":"tagSub","code":""})");
    return c;
  }
  void wait_for_subscriptions(int n) {
    while (subscriptions() < static_cast<std::size_t>(n)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::size_t subscriptions() {
    return ht::run_task(rt_, [](HubState& hub) -> asio::awaitable<std::size_t> {
      auto held = co_await hub.tag_subscribers.lock.lock();
      std::size_t n = 0;
      for (const auto& [sub, list] : hub.tag_subscribers.by_user) n += list.size();
      co_return n;
    }(*state));
  }
  // `rounds` events to each account in turn, in one task, as the floor writes them: each
  // connection's frames one after another. How many copies were queued.
  std::uint64_t push_rounds(int rounds, const quarn::TagEvent& event = EVENT) {
    return ht::run_task(rt_, [](HubState& hub, int rounds, const quarn::TagEvent& event) -> asio::awaitable<std::uint64_t> {
      std::uint64_t queued = 0;
      for (int a = 0; a < ACCOUNTS; ++a)
        for (int r = 0; r < rounds; ++r) queued += co_await push_tag_event(hub, account(a), event);
      co_return queued;
    }(*state, rounds, event));
  }

  std::uint16_t port = 0;
  std::shared_ptr<HubState> state;

 private:
  ht::ManualClock clock_;
  ht::JwksServer jwks_;
  quarn::Runtime rt_{4};
  std::thread server_;
};

std::vector<std::unique_ptr<RawWs>> subscribe_all(TagHub& hub) {
  std::vector<std::unique_ptr<RawWs>> clients;
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(hub.subscribed_client(account(i % ACCOUNTS)));
  hub.wait_for_subscriptions(CLIENTS);
  return clients;
}

void BM_TagPushToSubscribers(benchmark::State& state) {
  TagHub hub;
  auto clients = subscribe_all(hub);
  Readers readers(clients);
  std::chrono::nanoseconds pushing{0};
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    readers.start(PER_ROUND);
    const auto t0 = std::chrono::steady_clock::now();
    delivered += hub.push_rounds(PER_ROUND);
    pushing += std::chrono::steady_clock::now() - t0;
    if (!readers.wait()) state.SkipWithError("a client stopped");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  const double pushes = static_cast<double>(state.iterations()) * PER_ROUND * ACCOUNTS;
  state.counters["ns_per_push"] = static_cast<double>(pushing.count()) / pushes;
  state.counters["copies_per_push"] = static_cast<double>(delivered) / pushes;
}
BENCHMARK(BM_TagPushToSubscribers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: a plain Beast server that writes the same text frame to each of its connections, one
// write after another per connection, on the same number of threads as the hub.
class BareServer {
 public:
  using Ws = websocket::stream<boost::beast::tcp_stream>;

  BareServer() : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~BareServer() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  std::size_t accepted() const { return count_.load(); }

  // Every connection writes `frames` copies, one write each or, `gathered`, all of them in one
  // write of ready-made WebSocket frames; returns once all are written.
  void write_round(int frames, bool gathered = false) {
    std::atomic<int> left{static_cast<int>(conns_.size())};
    for (auto& ws : conns_)
      asio::co_spawn(ws->get_executor(), gathered ? write_gathered(ws, frames, left) : write_frames(ws, frames, left),
                     asio::detached);
    for (int l = left.load(); l > 0; l = left.load()) left.wait(l);
  }

  std::uint16_t port = 0;

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto socket = co_await acceptor_.async_accept(asio::make_strand(ctx_), asio::use_awaitable);
      // As the hub sets on every connection: each frame leaves when written, not held for the next.
      socket.set_option(asio::ip::tcp::no_delay(true));
      auto ws = std::make_shared<Ws>(std::move(socket));
      co_await ws->async_accept(asio::use_awaitable);
      ws->text(true);
      {
        std::lock_guard lock(mutex_);
        conns_.push_back(ws);
      }
      count_.fetch_add(1);
    }
  }
  static asio::awaitable<void> write_frames(std::shared_ptr<Ws> ws, int frames, std::atomic<int>& left) {
    static const std::string frame = *encode_tag_event(EVENT);
    for (int i = 0; i < frames; ++i) co_await ws->async_write(asio::buffer(frame), asio::use_awaitable);
    if (left.fetch_sub(1) == 1) left.notify_all();
  }

  static asio::awaitable<void> write_gathered(std::shared_ptr<Ws> ws, int frames, std::atomic<int>& left) {
    static const std::string frame = *encode_tag_event(EVENT);
    std::string bytes;
    for (int i = 0; i < frames; ++i) {
      // A final text frame, unmasked, with the 16-bit length of a frame of 126 to 65535 bytes.
      bytes += static_cast<char>(0x81);
      bytes += static_cast<char>(126);
      bytes += static_cast<char>(frame.size() >> 8);
      bytes += static_cast<char>(frame.size() & 0xFF);
      bytes += frame;
    }
    co_await asio::async_write(ws->next_layer(), asio::buffer(bytes), asio::use_awaitable);
    if (left.fetch_sub(1) == 1) left.notify_all();
  }

  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Ws>> conns_;
  std::atomic<std::size_t> count_{0};
};

void run_floor(benchmark::State& state, bool gathered) {
  BareServer server;
  std::vector<std::unique_ptr<RawWs>> clients;
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(std::make_unique<RawWs>(server.port));
  while (server.accepted() < static_cast<std::size_t>(CLIENTS)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Readers readers(clients);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    readers.start(PER_ROUND);
    server.write_round(PER_ROUND, gathered);
    delivered += static_cast<std::uint64_t>(CLIENTS) * PER_ROUND;
    if (!readers.wait()) state.SkipWithError("a client stopped");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}

void BM_BareBeastFloor(benchmark::State& state) { run_floor(state, false); }
BENCHMARK(BM_BareBeastFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor with each connection's frames of a round in one socket write, as the hub writes a
// burst: what writing alone costs once the writes are as few.
void BM_BareGatheredFloor(benchmark::State& state) { run_floor(state, true); }
BENCHMARK(BM_BareGatheredFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 connections, one in each of 100 accounts, are never read while 1,000,000 pushes go out to
// all 1,000. They subscribe after a warm-up of the 900 others, so the baseline holds the readers'
// own buffers at their working size and none of the unread frames.
void BM_TagPushUnreadMemory(benchmark::State& state) {
  constexpr int UNREAD = 100;
  constexpr int PUSHES = 1'000'000;
  TagHub hub;
  std::vector<std::unique_ptr<RawWs>> read, unread;
  for (int a = 0; a < ACCOUNTS; ++a)
    for (int i = a < UNREAD ? 1 : 0; i < PER_ACCOUNT; ++i) read.push_back(hub.subscribed_client(account(a)));
  hub.wait_for_subscriptions(CLIENTS - UNREAD);
  Readers readers(read);
  // A chat message of 1,000 bytes: 8,000 of them outgrow what the kernel buffers for a connection,
  // so the unread queues do fill.
  const quarn::TagEvent message{.kind = "message", .id = "0123456789abcdef0123456789abcdef", .from = "someone",
                                .body = std::string(1000, 'm'), .ts = 1900000000};
  std::uint64_t delivered = 0;
  const auto rounds_of = [&](int n) {
    for (int i = 0; i < n; ++i) {
      readers.start(PER_ROUND);
      delivered += hub.push_rounds(PER_ROUND, message);
      if (!readers.wait()) state.SkipWithError("a client stopped");
    }
  };
  rounds_of(20);
  // A small receive buffer, so the hub's queue rather than the kernel holds what they miss.
  for (int i = 0; i < UNREAD; ++i) unread.push_back(hub.subscribed_client(account(i), 4096));
  hub.wait_for_subscriptions(CLIENTS);
  const auto before = resident_bytes();
  const auto live_before = live_heap_mib();
  delivered = 0;
  // Growth over the second half tells a bounded footprint from one that keeps growing.
  std::size_t half = 0;
  for (auto _ : state) {
    rounds_of(PUSHES / (PER_ROUND * ACCOUNTS) / 2);
    half = resident_bytes();
    rounds_of(PUSHES / (PER_ROUND * ACCOUNTS) / 2);
  }
  const auto after = resident_bytes();
  state.counters["live_heap_growth_MiB"] = live_heap_mib() - live_before;
  state.counters["rss_growth_second_half_MiB"] = (static_cast<double>(after) - static_cast<double>(half)) / (1 << 20);
  const double frame = static_cast<double>(encode_tag_event(message)->size());
  state.counters["rss_growth_MiB"] = (static_cast<double>(after) - static_cast<double>(before)) / (1 << 20);
  state.counters["unread_queues_MiB"] = UNREAD * static_cast<double>(OUTBOUND_CAPACITY) * frame / (1 << 20);
  state.counters["copies_dropped"] = static_cast<double>(std::uint64_t{PUSHES} * PER_ACCOUNT - delivered);
}
BENCHMARK(BM_TagPushUnreadMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

void BM_EncodeTagEvent(benchmark::State& state) {
  for (auto _ : state) {
    auto text = encode_tag_event(EVENT);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeTagEvent);

}  // namespace

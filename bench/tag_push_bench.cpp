// Tag events to 1,000 signed-in loopback WebSocket clients of the in-process hub (125 accounts with
// 8 subscribed connections each): events delivered per second through push_tag_event and the cost
// of one push, beside a bare Beast WebSocket server writing the same frames to 1,000 clients (the
// floor; again with each connection's frames of a round in one write, as the hub writes a burst),
// and the cost of encoding one event. A further run leaves 100 connections unread for
// 1,000,000 pushes of 1,000-byte messages and reports how much the process's resident memory grew
// (the clients' own buffers included) and how much of it the allocator still has handed out, beside
// what those connections' queues can hold.
// Then, on one further hub over a throw-away PostgreSQL cluster and in one run, one account's tag
// events and offers as each front end meets them: the command line's listener (`quarn tag listen`,
// the event as its inbox hands it over) beside the daemon's page (the event's frame read from
// /api/events), and `quarn tag offers` and the offer creation of `quarn tag send` (a client built and
// the token read per run) beside GET and POST /api/tag/offers; with the daemon's own hop beside each
// (a page record the daemon broadcasts itself; a request its route refuses before the hub), and the
// daemon's event up to its broadcast, taken on the inbox's own thread as the listener's row takes it.
// QUARN_BENCH_PUSH_SAMPLES sets how many events each push row times (2000),
// QUARN_BENCH_OFFER_REQUESTS how many requests each offer row times (500).
#include <benchmark/benchmark.h>

#include "bench/latency_counters.hpp"
#include "bench/person_hub.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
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
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/tests/route_server.hpp"
#include "signal-server/tests/ws_fixture.hpp"
#include "signal/bearer.hpp"
#include "signal/tag_inbox.hpp"
#include "tag/client.hpp"
#include "tag/operations.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/events/tests/page_socket.hpp"
#include "webd/picker/picker.hpp"
#include "webd/state/session_entry.hpp"
#include "webd/tags/tag_inbox.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace quarn::hub;
using quarn::hub::testing::RawWs;
namespace ht = quarn::hub::testing;
using quarn::bench::micros_between;
using quarn::bench::PersonHub;
using quarn::bench::run_on;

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

namespace {

// ---- One account's events and offers, the command line beside the daemon, on one hub ----

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}
int push_samples() { return env_count("QUARN_BENCH_PUSH_SAMPLES", 2000); }
int offer_requests() { return env_count("QUARN_BENCH_OFFER_REQUESTS", 500); }

// The hub with sign-in, /ws and the tag routes over the cluster; bob (this process's account) and
// ann, each with ten open offers to the other. The daemon in this process signed in as bob, its
// configuration folder and keyring its own, with a folder of three small files picked.
class PersonBench {
 public:
  PersonBench() {
    spdlog::set_level(spdlog::level::off);
    if (!cluster_.ok()) {
      error = cluster_.error();
      return;
    }
    if (!keyring_.ok()) {
      error = "keyring: " + keyring_.error();
      return;
    }
    if (const auto made = sql(std::string(TAG_SCHEMA) +
                                        "; INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
                                        "('ann-sub', 'ann', TRUE, 'key-ann', 1, 1), ('bob-sub', 'bob', TRUE, 'key-bob', 1, 1)");
        made.exit_code != 0) {
      error = "schema: " + made.output;
      return;
    }
    hub_.emplace(clock_, jwks_, std::make_shared<ConnectionPool>(cluster_.url(), HUB_POOL_SIZE));
    signal = fmt::format("ws://127.0.0.1:{}/ws", hub_->port);
    const std::string bob = token("bob-sub");
    if (auto saved = quarn::testing::store_sign_in(bob, ht::ISSUER); !saved) {
      error = "sign-in: " + saved.error().message;
      return;
    }
    // As both programs do at start: the sign-in's token for every dial of the hub.
    quarn::set_signal_bearer(bob);
    for (const auto& [sub, to] : {std::pair{"ann-sub", "bob"}, std::pair{"bob-sub", "ann"}})
      for (int i = 0; i < 10; ++i)
        if (!create_as(sub, to)) {
          error = "the offers could not be seeded";
          return;
        }
    folder = (std::filesystem::path(root_.path()) / "album").string();
    std::filesystem::create_directories(folder);
    for (const char* name : {"a.jpg", "b.jpg", "notes.txt"}) std::ofstream(folder + "/" + name) << std::string(4096, 'x');
    quarn::testing::InProcessDaemon::Options o;
    o.seed = quarn::testing::InProcessDaemon::default_seed();
    o.seed.signal_url = signal;
    daemon.emplace(std::move(o));
    if (!daemon->serving()) {
      error = "the daemon did not start";
      return;
    }
    const auto picked = quarn::webd::picked_items_from_output(folder + "\n");
    if (!run_on(rt, [](quarn::webd::AppState s, std::vector<quarn::webd::PickedItem> items) -> asio::awaitable<bool> {
          co_await quarn::webd::record_picked_items(s, items);
          co_return true;
        }(daemon->state(), picked))) {
      error = "the folder could not be picked";
    }
  }

  // SQL on the hub's own database.
  quarn::testing::CommandResult sql(const std::string& statement) const {
    return quarn::testing::run_command({"psql", cluster_.url(), "-q", "-v", "ON_ERROR_STOP=1", "-c", statement});
  }
  std::string token(const std::string& sub) {
    return jwks_.k1.token(ht::header("RS256", "k1"),
                          fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}"}})", ht::ISSUER, ht::AUDIENCE,
                                      clock_.unix_now() + 86400, sub));
  }
  std::size_t push(const quarn::TagEvent& e) { return hub_->push("bob-sub", e); }
  std::size_t subscriptions() { return hub_->subscriptions("bob-sub"); }
  // An offer of one file from `sub` to `to` through the hub's own route.
  bool create_as(const std::string& sub, const std::string& to) {
    quarn::tag::TagClient c = quarn::tag::tag_client(signal);
    c.token = [t = token(sub)]() -> asio::awaitable<quarn::Result<std::string>> { co_return t; };
    auto made = run_on(rt, [](quarn::tag::TagClient c, std::string to) -> asio::awaitable<bool> {
      const std::vector<quarn::TagFile> files{{"holiday.mp4", 734003200}};
      auto op = quarn::tag::create_tag_offer(c, to, files, 734003200);
      auto r = co_await std::move(op);
      co_return r.has_value();
    }(std::move(c), to));
    return made.value_or(false);
  }
  // The hub keeps at most 32 open offers from one sender: the ones the rows made are closed, untimed.
  // The offer budget is the hub's per sender and minute: a minute passes on its clock as well.
  bool close_made_offers() {
    clock_.advance(std::chrono::minutes(1));
    return sql("UPDATE tag_offers SET state = 'canceled' WHERE sender_sub = 'bob-sub' AND "
                         "state IN ('created','delivered') AND id NOT IN (SELECT id FROM tag_offers WHERE "
                         "sender_sub = 'bob-sub' ORDER BY created_at, id LIMIT 10)")
               .exit_code == 0;
  }

  // First, so that they go last: the hub, the cluster, the home and keyring outlive the daemon.
 private:
  quarn::testing::PostgresCluster cluster_;
  quarn::testing::TempDir root_{"quarn-bench-tagpush"};
  quarn::testing::ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path()};
  quarn::testing::ScopedEnv no_tag_url_{"QUARN_TAG_URL", std::nullopt};
  quarn::testing::KeyringSession keyring_;
  ht::ManualClock clock_;
  ht::JwksServer jwks_;
  std::optional<PersonHub> hub_;

 public:
  std::string error;
  std::string signal;
  std::string folder;
  quarn::Runtime rt{1};
  std::optional<quarn::testing::InProcessDaemon> daemon;
};

PersonBench* person_bench(benchmark::State& state) {
  static PersonBench b;
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return nullptr;
  }
  return &b;
}

// Each push an offer of its own id, so that a replay's events are told from it.
quarn::TagEvent pushed_offer(int i) {
  quarn::TagEvent e = EVENT;
  e.id = fmt::format("push-{:08}", i);
  return e;
}

// `quarn tag listen`'s inbox, opened as the command opens it: the time from the hub's push to the
// event in the listener's hands (what it then prints, and the offer list it reads for an offer, is
// not in the figure).
void BM_CliListenerEvent(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  quarn::Runtime rt(1);
  auto opened = run_on(rt, [](std::string signal) -> asio::awaitable<std::shared_ptr<quarn::TagInbox>> {
    auto opening = quarn::open_tag_inbox(std::move(signal));
    auto inbox = co_await std::move(opening);
    if (!inbox) co_return nullptr;
    co_return std::make_shared<quarn::TagInbox>(std::move(*inbox));
  }(b->signal));
  if (!opened || !*opened) {
    state.SkipWithError("the inbox did not open");
    return;
  }
  auto inbox = std::move(*opened);
  while (b->subscriptions() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The listener's next event with this id, and when it had it.
  auto next_with = [&](std::string id) {
    return asio::co_spawn(rt.executor(), [](std::shared_ptr<quarn::TagInbox> in, std::string id)
                                             -> asio::awaitable<std::optional<std::chrono::steady_clock::time_point>> {
      for (;;) {
        auto next = quarn::next_inbox_event(*in);
        auto e = co_await std::move(next);
        if (!e) co_return std::nullopt;
        if (e->id == id) co_return std::chrono::steady_clock::now();
      }
    }(inbox, std::move(id)), asio::use_future);
  };
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 50 + push_samples(); ++i) {
      const auto e = pushed_offer(i);
      auto arrived = next_with(e.id);
      const auto t0 = std::chrono::steady_clock::now();
      if (b->push(e) != 1 || arrived.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        state.SkipWithError("no event for a push");
        return;
      }
      const auto at = arrived.get();
      if (!at) {
        state.SkipWithError("the inbox ended");
        return;
      }
      if (i >= 50) micros.push_back(micros_between(t0, *at));
    }
  }
  quarn::bench::report_latency(state, micros);
  // Closed before the daemon's row subscribes the same account.
  inbox.reset();
  for (int i = 0; i < 1000 && b->subscriptions() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_CliListenerEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page's next text frame that holds `needle`, and when it was read whole.
std::optional<std::chrono::steady_clock::time_point> frame_with(quarn::webd::testing::PageSocket& page,
                                                                const std::string& needle) {
  for (;;) {
    auto m = page.read_one();
    if (!m) return std::nullopt;
    if (m->find(needle) != std::string::npos) return std::chrono::steady_clock::now();
  }
}

// Until the page's socket takes the daemon's records: a broadcast reaches a socket.
void wait_served(const quarn::webd::AppState& s) {
  while (!quarn::webd::broadcast_event(s, quarn::webd::WsEvent(quarn::webd::TagEvent{.event = "profile"})))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The daemon's tag inbox as the supervisor starts it, and the page's socket: from the hub's push to
// the event's frame read from /api/events.
void BM_DaemonPageEvent(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  quarn::webd::AppState& s = b->daemon->state();
  quarn::webd::testing::PageSocket page(
      b->daemon->port(), {.token = std::string(quarn::testing::IN_PROCESS_TOKEN), .read_at_once = false});
  if (!page.open()) {
    state.SkipWithError("the page socket did not open");
    return;
  }
  wait_served(s);
  auto inbox = quarn::webd::SessionTask::spawn(b->rt.executor(), quarn::webd::run_tag_inbox(s, s.tag->generation.load()));
  while (b->subscriptions() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 50 + push_samples(); ++i) {
      const auto e = pushed_offer(1'000'000 + i);
      const auto t0 = std::chrono::steady_clock::now();
      const bool pushed = b->push(e) == 1;
      const auto at = pushed ? frame_with(page, '"' + e.id + '"') : std::nullopt;
      if (!at) {
        state.SkipWithError("no frame for a push");
        return;
      }
      if (i >= 50) micros.push_back(micros_between(t0, *at));
    }
  }
  quarn::bench::report_latency(state, micros);
  s.tag->generation.fetch_add(1);
  inbox->abort();
}
BENCHMARK(BM_DaemonPageEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The daemon's row up to its broadcast: the same inbox, the event's record taken from the broadcast
// on the inbox's own thread, as the listener's row takes it from its inbox (no page, no socket).
void BM_DaemonInboxBroadcast(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  quarn::webd::AppState& s = b->daemon->state();
  // The page row's inbox goes first: each push must reach this row's alone.
  for (int i = 0; i < 1000 && b->subscriptions() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto inbox = quarn::webd::SessionTask::spawn(b->rt.executor(), quarn::webd::run_tag_inbox(s, s.tag->generation.load()));
  while (b->subscriptions() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  using Receiver = quarn::Broadcast<quarn::webd::WsEvent>::Receiver;
  auto rx = std::make_shared<Receiver>(s.sessions->events.subscribe());
  auto next_with = [&](std::string id) {
    return asio::co_spawn(b->rt.executor(), [](std::shared_ptr<Receiver> in, std::string id)
                                                -> asio::awaitable<std::optional<std::chrono::steady_clock::time_point>> {
      for (;;) {
        auto next = in->next();
        auto e = co_await std::move(next);
        if (!e) co_return std::nullopt;
        if (auto* t = std::get_if<quarn::webd::TagEvent>(&*e); t && t->id == id) co_return std::chrono::steady_clock::now();
      }
    }(rx, std::move(id)), asio::use_future);
  };
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 50 + push_samples(); ++i) {
      const auto e = pushed_offer(2'000'000 + i);
      auto arrived = next_with(e.id);
      const auto t0 = std::chrono::steady_clock::now();
      if (b->push(e) != 1 || arrived.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        state.SkipWithError("no event for a push");
        return;
      }
      const auto at = arrived.get();
      if (!at) {
        state.SkipWithError("the broadcast ended");
        return;
      }
      if (i >= 50) micros.push_back(micros_between(t0, *at));
    }
  }
  quarn::bench::report_latency(state, micros);
  s.tag->generation.fetch_add(1);
  inbox->abort();
}
BENCHMARK(BM_DaemonInboxBroadcast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The daemon's hop alone: a tag record the daemon broadcasts itself, to the frame on the page.
void BM_DaemonPageHop(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  quarn::webd::testing::PageSocket page(
      b->daemon->port(), {.token = std::string(quarn::testing::IN_PROCESS_TOKEN), .read_at_once = false});
  if (!page.open()) {
    state.SkipWithError("the page socket did not open");
    return;
  }
  wait_served(b->daemon->state());
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 50 + push_samples(); ++i) {
      quarn::webd::TagEvent e{.event = "offer", .id = fmt::format("hop-{:08}", i), .from = EVENT.from,
                              .total_bytes = EVENT.total_bytes, .key = EVENT.key, .expires_at = EVENT.expires_at};
      for (const quarn::TagFile& f : EVENT.files) e.files.push_back({f.name, f.size});
      const std::string needle = '"' + e.id + '"';
      const auto t0 = std::chrono::steady_clock::now();
      (void)quarn::webd::broadcast_event(b->daemon->state(), quarn::webd::WsEvent(std::move(e)));
      const auto at = frame_with(page, needle);
      if (!at) {
        state.SkipWithError("no frame for a record");
        return;
      }
      if (i >= 50) micros.push_back(micros_between(t0, *at));
    }
  }
  quarn::bench::report_latency(state, micros);
}
BENCHMARK(BM_DaemonPageHop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times `one(i)` for each request in turn (true: answered as expected), after 20 untimed ones; every
// 20 requests the offers made so far are closed, untimed.
template <class One>
void offer_rows(benchmark::State& state, PersonBench& b, One one) {
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 20 + offer_requests(); ++i) {
      if (i % 20 == 0 && !b.close_made_offers()) {
        state.SkipWithError("the offers could not be closed");
        return;
      }
      const auto t0 = std::chrono::steady_clock::now();
      if (!one(i)) {
        state.SkipWithError("a request was refused");
        return;
      }
      if (i >= 20) micros.push_back(micros_between(t0, std::chrono::steady_clock::now()));
    }
  }
  quarn::bench::report_latency(state, micros);
}

// `quarn tag offers`: a client made and the token read for the call, as each run does.
void BM_CliOfferList(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  offer_rows(state, *b, [&](int) {
    return run_on(b->rt, [](std::string signal) -> asio::awaitable<bool> {
             const quarn::tag::TagClient c = quarn::tag::tag_client(signal);
             auto op = quarn::tag::list_tag_offers(c);
             auto r = co_await std::move(op);
             co_return r && r->incoming.size() == 10;
           }(b->signal))
        .value_or(false);
  });
}
BENCHMARK(BM_CliOfferList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonOfferList(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  const auto client = b->daemon->client();
  offer_rows(state, *b, [&](int) {
    const auto reply = client.get("/api/tag/offers");
    return reply.status == 200 && reply.body.find(R"("verified":false)") != std::string::npos;
  });
}
BENCHMARK(BM_DaemonOfferList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The offer `quarn tag send` makes once it has sized the folder and resolved the handle (that
// lookup, one more request to the hub, is not in the figure): a client made and the token read.
void BM_CliOfferCreate(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  offer_rows(state, *b, [&](int) {
    return run_on(b->rt, [](std::string signal) -> asio::awaitable<bool> {
             const quarn::tag::TagClient c = quarn::tag::tag_client(signal);
             const std::vector<quarn::TagFile> files{{"album", 3 * 4096}};
             auto op = quarn::tag::create_tag_offer(c, "ann", files, 3 * 4096);
             auto r = co_await std::move(op);
             co_return r.has_value();
           }(b->signal))
        .value_or(false);
  });
}
BENCHMARK(BM_CliOfferCreate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The daemon's route for the same offer of the picked folder: the folder walked into the offer's
// catalog, the offer made at the hub, the catalog staged and its hashing started.
void BM_DaemonOfferCreate(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  const auto client = b->daemon->client();
  const std::string body = R"({"to":"@ann","paths":[")" + b->folder + R"("]})";
  offer_rows(state, *b, [&](int) { return client.post("/api/tag/offers", body).status == 200; });
}
BENCHMARK(BM_DaemonOfferCreate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loopback hop alone: an offer without paths, refused (400) before any call to the hub.
void BM_DaemonOfferHop(benchmark::State& state) {
  auto* b = person_bench(state);
  if (!b) return;
  const auto client = b->daemon->client();
  offer_rows(state, *b, [&](int) { return client.post("/api/tag/offers", R"({"to":"ann"})").status == 400; });
}
BENCHMARK(BM_DaemonOfferHop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

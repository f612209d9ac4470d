// The receive runner's records: the progress sampler on a virtual clock, the file and catalog
// records, and the runner's end when no identity can be made.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "webd/session/receive_runner.hpp"
#include "webd/transfer/session_life.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point T0 = Clock::time_point{} + 1000h;

TEST(ReceiveTicker, NoticesGoOutOnceEachAndNeverAsTheStatus) {
  ProgressMeter meter;
  SessionInfo info;
  ReceiveTicker ticker("t", T0);
  queue_notices(meter, {"one", "two"});
  auto out = ticker.tick(meter, info, T0);
  ASSERT_TRUE(out.notices);
  EXPECT_EQ(out.notices->state, "notices");
  EXPECT_EQ(out.notices->notices, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(out.status);  // nothing moves yet and no speed test ran
  EXPECT_FALSE(ticker.tick(meter, info, T0 + 250ms).notices);
}

TEST(ReceiveTicker, ASpeedTestResultIsShownOncePerNewValue) {
  ProgressMeter meter;
  SessionInfo info;
  info.sas = "48151623";
  info.path = "ice";
  ReceiveTicker ticker("t", T0);
  meter.speedtest_running = true;
  meter.done_bytes = 1000;
  meter.total_bytes = 4000;
  auto live = ticker.tick(meter, info, T0 + 250ms).status;
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, "speedtest");
  EXPECT_DOUBLE_EQ(live->bytes_per_sec, 4000.0);
  EXPECT_EQ(live->transfer_bytes, 1000);
  EXPECT_EQ(live->elapsed_ms, 250);
  meter.speedtest_running = false;
  meter.speedtest_bps = 5000;
  const std::int64_t results[] = {5000, 5000, 7000, 7000};
  std::vector<double> shown;
  for (std::size_t i = 0; i < std::size(results); ++i) {
    meter.speedtest_bps = results[i];
    if (auto s = ticker.tick(meter, info, T0 + 500ms + i * 250ms).status) {
      EXPECT_EQ(s->state, "speedtestResult");
      EXPECT_EQ(s->sas, "48151623");
      EXPECT_EQ(s->path, "ice");
      shown.push_back(s->bytes_per_sec);
    }
  }
  EXPECT_EQ(shown, (std::vector<double>{5000, 7000}));
}

TEST(ReceiveTicker, DownloadingSmoothsTheRateAndNamesItsBottleneck) {
  ProgressMeter meter;
  SessionInfo info;
  ReceiveTicker ticker("t", T0);
  meter.total_chunks = 100;
  meter.done_chunks = 10;
  meter.total_bytes = 1ull << 30;
  store_label(meter, "big.bin");
  constexpr std::uint64_t D1 = 64ull << 20, D2 = D1 + (1ull << 20);
  meter.done_bytes = D1;
  auto first = ticker.tick(meter, info, T0 + 250ms).status;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "downloading");
  EXPECT_DOUBLE_EQ(first->bytes_per_sec, D1 / 0.25);
  EXPECT_EQ(first->file_name, "big.bin");
  EXPECT_EQ(first->total_chunks, 100);
  EXPECT_EQ(first->done_chunks, 10);
  EXPECT_EQ(first->bottleneck, ledger::Bottleneck::None);
  // The disk writes far faster than data arrives: the sender or the network holds it back.
  meter.write_bytes = 1ull << 30;
  meter.write_ns = 1'000'000'000;
  meter.done_bytes = D2;
  auto second = ticker.tick(meter, info, T0 + 500ms).status;
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->bytes_per_sec, 0.3 * ((D2 - D1) / 0.25) + 0.7 * (D1 / 0.25));
  EXPECT_EQ(second->elapsed_ms, 500);
  EXPECT_EQ(second->bottleneck, ledger::Bottleneck::SenderOrNetwork);
  EXPECT_NE(encode_ws_event(*second).find(R"("bottleneck":"sender-or-network")"), std::string::npos);
}

TEST(ReceiveRecords, FileReadyAndCatalog) {
  struct Case {
    FileReady ready;
    std::string name;
    double rate;
  };
  const Case cases[] = {
      {{"dir\\a.txt", 1000, 2000}, "dir/a.txt", 500.0},
      {{"fast.bin", 1000, 0}, "fast.bin", 0.0},
      {{"one.bin", 1000, 1}, "one.bin", 1'000'000.0},
  };
  for (const auto& c : cases) {
    const auto e = file_ready_event("t", c.ready);
    EXPECT_EQ(e.state, "fileReady");
    EXPECT_EQ(e.file_name, c.name);
    EXPECT_EQ(e.total_bytes, 1000);
    EXPECT_EQ(e.elapsed_ms, static_cast<std::int64_t>(c.ready.elapsed_ms));
    EXPECT_DOUBLE_EQ(e.bytes_per_sec, c.rate);
    EXPECT_EQ(e.sas, "");
  }
  SessionInfo info;
  info.sas = "s";
  info.path = "relay";
  CatalogArrived catalog;
  catalog.files.push_back(FileManifest{.name = "a", .size = 3});
  catalog.files.push_back(FileManifest{.name = "b", .size = 4, .pending = true, .hash_eta_ms = 9, .rel_path = "d/b"});
  const auto e = catalog_event("t", catalog, info);
  EXPECT_EQ(encode_ws_event(e),
            R"({"kind":"Progress","transferId":"t","role":"receiver","state":"catalog","fileName":"","totalBytes":7,)"
            R"("transferBytes":0,"totalChunks":0,"doneChunks":0,"bytesPerSec":0.0,"sas":"s","path":"relay",)"
            R"("relayLimited":false,"files":[{"index":0,"name":"a","size":3},)"
            R"({"index":1,"name":"b","size":4,"relPath":"d/b","hashing":true,"hashEtaMs":9}]})");
  EXPECT_EQ(route_word(true, true), "https-relay");
  EXPECT_EQ(route_word(true, false), "https");
  EXPECT_EQ(route_word(false, true), "relay");
  EXPECT_EQ(route_word(false, false), "ice");
}

TEST(ReceiveRunner, WithoutAnIdentityItEndsWithTheCauseAndTriesNothing) {
  Runtime rt(2);
  const AppState state = make_app_state({});
  auto events = state.sessions->events.subscribe();
  ReceiveJob job;
  job.transfer_id = "t1";
  ReceiveRunnerSeams seams;
  seams.make_identity = []() -> Result<TlsIdentity> { return fail(ErrorKind::Io, "keygen: no entropy"); };
  bool tried = false;
  seams.job.establish = [&tried](EstablishRequest) -> asio::awaitable<Result<EstablishedSession>> {
    tried = true;
    co_return fail(ErrorKind::Timeout, "timed out");
  };
  auto done = asio::co_spawn(rt.executor(), handle_receive(state, job, seams), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  std::vector<std::string> states;
  while (auto e = events.try_next()) states.push_back(std::get<ProgressEvent>(*e).state);
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "error"}));
  EXPECT_EQ(state.sessions->last_events.at("t1").error, "identity: keygen: no entropy");
  EXPECT_EQ(state.sessions->last_events.at("t1").error_code, "");
  EXPECT_FALSE(tried);
  EXPECT_TRUE(state.sessions->entries.empty());  // no meter registered either
}

// A daemon that stops while a receive still waits for its peer: the runtime ends with the session
// started as the join route starts it, its runner, job and connection step all suspended, on the
// runtime's own threads and on the one-thread lane the job was given, and (as in the daemon) the
// application state's last holders are those tasks. Everything goes with the runtime, in an order
// that frees nothing still in use (AddressSanitizer watches), whether the runtime is wide or narrow.
TEST(ReceiveRunner, ARuntimeEndingWithTheReceiveStillWaitingTearsItDown) {
  for (const unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    std::weak_ptr<SessionsState> registry;
    auto entered = std::make_shared<std::promise<void>>();
    auto waiting = entered->get_future();
    {
      auto rt = std::make_unique<Runtime>(threads);
      std::optional<AppState> state = make_app_state({});
      registry = state->sessions;
      ReceiveJob job;
      job.transfer_id = "t1";
      ReceiveRunnerSeams seams;
      seams.job.establish = [entered](EstablishRequest) -> asio::awaitable<Result<EstablishedSession>> {
        asio::steady_timer peer(co_await asio::this_coro::executor, 24h);
        entered->set_value();
        auto waited = peer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waited);
        co_return fail(ErrorKind::Timeout, "timed out waiting for peer");
      };
      const auto executor = rt->executor();
      SessionQueues queues{job.commands.selections, job.commands.pauses};
      auto starting = start_session(*state, executor, job.transfer_id, std::move(queues),
                                    handle_receive(*state, job, seams));
      asio::co_spawn(executor, std::move(starting), asio::use_future).get();
      ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
      state.reset();
      rt.reset();
    }
    EXPECT_TRUE(registry.expired());
  }
}

}  // namespace
}  // namespace quarn::webd

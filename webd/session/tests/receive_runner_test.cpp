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


// A snapshot with only the route filled in. The tests that expect sas "48151623" and path "ice"
// get both from this route, so changing its flags or its code changes what they must expect.
jobs::JobSnapshot connected_snapshot() {
  jobs::JobSnapshot s;
  s.route = jobs::RouteReached{jobs::RouteTransport::Quic, false, false, false, "48151623"};
  return s;
}

// The second tick passes an empty list and must give no notices record, which shows that the
// ticker does not replay the batch it was handed before.
TEST(ReceiveTicker, NoticesGoOutOnceEachAndNeverAsTheStatus) {
  ReceiveTicker ticker("t");
  auto out = ticker.tick(jobs::JobSnapshot{}, {"one", "two"});
  ASSERT_TRUE(out.notices);
  EXPECT_EQ(out.notices->state, "notices");
  EXPECT_EQ(out.notices->notices, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(out.status);  // nothing moves yet and no speed test ran
  EXPECT_FALSE(ticker.tick(jobs::JobSnapshot{}, {}).notices);
}

// While the speedtest flag is set the status carries the live figures. Once it is clear, a result
// is shown only when it differs from the last one shown.
TEST(ReceiveTicker, ASpeedTestResultIsShownOncePerNewValue) {
  ReceiveTicker ticker("t");
  jobs::JobSnapshot s = connected_snapshot();
  s.speedtest = true;
  s.done_bytes = 1000;
  s.total_bytes = 4000;
  s.bytes_per_sec = 4000.0;
  s.elapsed_ms = 250;
  auto live = ticker.tick(s, {}).status;
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, "speedtest");
  EXPECT_DOUBLE_EQ(live->bytes_per_sec, 4000.0);
  EXPECT_EQ(live->transfer_bytes, 1000);
  EXPECT_EQ(live->elapsed_ms, 250);
  // A fresh snapshot clears the speedtest flag and the live figures, so the ticks below take the
  // result path instead of the live one.
  s = connected_snapshot();
  // Four ticks give two records: the first 5000 is shown, the second is a repeat, 7000 is new, and
  // its repeat is silent again. A repeated value returns no status at all, so nothing is pushed to
  // the list.
  const std::uint64_t results[] = {5000, 5000, 7000, 7000};
  std::vector<double> shown;
  for (const std::uint64_t result : results) {
    s.speedtest_bps = result;
    if (auto out = ticker.tick(s, {}).status) {
      EXPECT_EQ(out->state, "speedtestResult");
      EXPECT_EQ(out->sas, "48151623");
      EXPECT_EQ(out->path, "ice");
      shown.push_back(out->bytes_per_sec);
    }
  }
  EXPECT_EQ(shown, (std::vector<double>{5000, 7000}));
}

TEST(ReceiveTicker, DownloadingShowsTheJobsFiguresAndTheBottleneck) {
  ReceiveTicker ticker("t");
  jobs::JobSnapshot s = connected_snapshot();
  s.total_chunks = 100;
  s.done_chunks = 10;
  s.total_bytes = 1ull << 30;
  s.done_bytes = 64ull << 20;
  s.bytes_per_sec = 2.5e8;
  s.elapsed_ms = 500;
  s.file = "big.bin";
  auto out = ticker.tick(s, {}, ledger::Bottleneck::SenderOrNetwork).status;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, "downloading");
  EXPECT_DOUBLE_EQ(out->bytes_per_sec, 2.5e8);
  EXPECT_EQ(out->file_name, "big.bin");
  EXPECT_EQ(out->total_chunks, 100);
  EXPECT_EQ(out->done_chunks, 10);
  EXPECT_EQ(out->transfer_bytes, 64 << 20);
  EXPECT_EQ(out->elapsed_ms, 500);
  EXPECT_EQ(out->sas, "48151623");
  EXPECT_EQ(out->path, "ice");
  EXPECT_EQ(out->bottleneck, ledger::Bottleneck::SenderOrNetwork);
  // The enum is checked a second time in its encoded form, because the JSON carries the word and
  // not the number.
  EXPECT_NE(encode_ws_event(*out).find(R"("bottleneck":"sender-or-network")"), std::string::npos);
}

// The rate is bytes over milliseconds scaled to a second: 1000 bytes in 2000 ms give 500, and in 1
// ms they give 1,000,000. An elapsed time of 0 gives a rate of 0 and no division by zero.
// Backslashes in a name come out as forward slashes.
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
  // The pending file still counts in the total, 3 + 4 = 7. Its extra fields appear only in its own
  // entry; file "a" has none of them set, so relPath, hashing and hashEtaMs are left out there.
  catalog.files.push_back(FileManifest{.name = "b", .size = 4, .pending = true, .hash_eta_ms = 9, .rel_path = "d/b"});
  const auto e = catalog_event("t", catalog, info);
  // The whole text is compared, so a changed field order, a renamed key or an optional field that
  // is suddenly written will fail here.
  EXPECT_EQ(encode_ws_event(e),
            R"({"kind":"Progress","transferId":"t","role":"receiver","state":"catalog","fileName":"","totalBytes":7,)"
            R"("transferBytes":0,"totalChunks":0,"doneChunks":0,"bytesPerSec":0.0,"sas":"s","path":"relay",)"
            R"("relayLimited":false,"files":[{"index":0,"name":"a","size":3},)"
            R"({"index":1,"name":"b","size":4,"relPath":"d/b","hashing":true,"hashEtaMs":9}]})");
  // The first argument picks the https words and the second the relayed ones; these four calls are
  // the whole table.
  EXPECT_EQ(route_word(true, true), "https-relay");
  EXPECT_EQ(route_word(true, false), "https");
  EXPECT_EQ(route_word(false, true), "relay");
  EXPECT_EQ(route_word(false, false), "ice");
}

TEST(ReceiveRunner, WithoutAnIdentityItEndsWithTheCauseAndTriesNothing) {
  Runtime rt(2);
  const AppState state = make_app_state({});
  // Subscribed before the runner starts, so that the "connecting" event cannot be missed.
  auto events = state.sessions->events.subscribe();
  ReceiveJob job;
  job.transfer_id = "t1";
  ReceiveRunnerSeams seams;
  seams.make_identity = []() -> Result<TlsIdentity> { return fail(ErrorKind::Io, "keygen: no entropy"); };
  bool tried = false;
  // The stub only records that it was called. The flag is captured by reference and read after the
  // runner has ended.
  seams.job.establish = [&tried](EstablishRequest) -> asio::awaitable<Result<EstablishedSession>> {
    tried = true;
    co_return fail(ErrorKind::Timeout, "timed out");
  };
  auto done = asio::co_spawn(rt.executor(), handle_receive(state, job, seams), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  // The runner has finished by now, so every event it sent is already queued and draining without
  // waiting sees them all.
  std::vector<std::string> states;
  while (auto e = events.try_next()) states.push_back(std::get<ProgressEvent>(*e).state);
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "error"}));
  // The registry keeps the last event under the transfer's id. The error text is the failing step,
  // "identity: ", followed by the cause unchanged, and the code stays empty.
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
    // A weak pointer watches the registry without owning it, so it expires only when the last real
    // holder has gone.
    std::weak_ptr<SessionsState> registry;
    // Held through a shared pointer so that the lambda capturing it stays copyable, which a
    // captured promise would not allow.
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
        // The 24 hours far outlast the 60 second limit below, so the timer cannot end by itself
        // before the runtime is taken down.
        asio::steady_timer peer(co_await asio::this_coro::executor, 24h);
        // Tells the test that the connection step has been reached. A promise can be set only
        // once, so this step must run once per pass.
        entered->set_value();
        auto waited = peer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waited);
        co_return fail(ErrorKind::Timeout, "timed out waiting for peer");
      };
      const auto executor = rt->executor();
      SessionQueues queues{job.commands.selections, job.commands.pauses};
      auto starting = start_session(*state, executor, job.transfer_id, std::move(queues),
                                    handle_receive(*state, job, seams));
      // This waits for the start alone. The receive it starts goes on waiting for its peer, so a
      // start that awaited the receive would block here.
      asio::co_spawn(executor, std::move(starting), asio::use_future).get();
      ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
      // The test's own state goes first, which leaves the suspended tasks as the last holders when
      // the runtime is destroyed on the next line. Swapping the two would test a different
      // teardown.
      state.reset();
      rt.reset();
    }
    // A coroutine frame that was not destroyed would still hold the state and keep the registry
    // alive.
    EXPECT_TRUE(registry.expired());
  }
}

}  // namespace
}  // namespace quarn::webd

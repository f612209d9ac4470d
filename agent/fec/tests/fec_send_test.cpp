// The FEC sender against a scripted receiver on a loopback QUIC pair.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "agent/control/control_reads.hpp"
#include "agent/control/control_records.hpp"
#include "agent/fec/tests/fec_fixture.hpp"
#include "agent/send/send.hpp"
#include "signal/message.hpp"

namespace quarn {
namespace {

using namespace quarn::fec_test;
using namespace std::chrono_literals;
using quarn::testing::run_on;

// `plan_fec_repairs` looks at the first 64 entries only, raises an asked count of 0 to 1, cuts
// 10000 to 4096, and passes over indices outside the two chunks. Repair ids start at R = 5 for
// each chunk and move on by the count granted, so no id is given out twice.
TEST(FecRepairPlan, ClampsSkipsAndKeepsIdsDisjoint) {
  FecRepairLedger ledger;
  FecNack nack;
  nack.chunks = {{0, 0}, {9, 3}, {1, 10000}, {0, 3}, {1ull << 63, 1}, {1, 1}};
  for (int i = 0; i < 94; ++i) nack.chunks.push_back({1, 1});  // 100 entries in all
  auto plan = plan_fec_repairs(nack, 2, 5, ledger);
  ASSERT_EQ(plan.size(), 64u - 2u);  // of the first 64, two lie outside the file
  EXPECT_EQ(plan[0], (FecRepairRequest{0, 5, 1}));
  EXPECT_EQ(plan[1], (FecRepairRequest{1, 5, 4096}));
  EXPECT_EQ(plan[2], (FecRepairRequest{0, 6, 3}));
  // Chunk 1 was given ids 5 to 4100 by the clamped entry, so its next ask starts at 5 + 4096 =
  // 4101.
  EXPECT_EQ(plan[3], (FecRepairRequest{1, 4101, 1}));
  // Of the first 64 entries 59 are {1, 1}: one in the list above and 58 of the appended ones. The
  // last of them therefore gets 4101 + 58.
  EXPECT_EQ(plan.back(), (FecRepairRequest{1, 4101 + 58, 1}));
  // The ledger's map is read under its own mutex, and the planning call has returned by now, so
  // the lock is free. Chunk 0 used 1 + 3 ids from 5 on, which leaves 9 as its next.
  std::lock_guard lock(ledger.mutex);
  EXPECT_EQ(ledger.next[0], 9u);
  EXPECT_EQ(ledger.next[1], 4101u + 59u);
}

// One sender run with the state it shares with the test. The meter, queue and pending count are
// held by shared pointers here as well, so a test can read them after the sender has ended. `run`
// closes the pair at its end, so each run needs a new object. `rt` is declared before `pair` and
// is therefore destroyed after it.
struct SenderRun {
  Runtime rt{4};
  QuicPair pair;
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::shared_ptr<FecWorkQueue> queue = std::make_shared<FecWorkQueue>();
  std::shared_ptr<std::atomic<std::uint64_t>> pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool queue_all = true;  // false: the receiver already holds every chunk
  std::optional<ErrorKind> failed_kind;  // the kind of the last run's failure

  // Runs the sender over `file` (all chunks queued) against `script`; gives its failure's text.
  std::optional<std::string> run(SourceFile& file, std::function<asio::awaitable<void>(SenderRun&)> script,
                                 std::uint32_t workers = 4) {
    // This text stays if the coroutine leaves before the sender has an outcome, so a test that
    // expects success cannot pass on a run that never happened.
    std::optional<std::string> result = std::string("not run");
    run_on(rt, [&]() -> asio::awaitable<void> {
      CO_ASSERT_TRUE(co_await pair.connect(rt));
      Watchdog dog(rt.executor(), pair.sender, pair.receiver, 60s);
      if (queue_all) {
        // Queue and pending count are filled before the sender is spawned, so its workers never
        // see one without the other.
        for (std::uint64_t i = 0; i < file.manifest.chunk_count; ++i) queue->indices.push_back(i);
        pending->store(file.manifest.chunk_count);
      }
      FecSendArgs args;
      args.nonce = NONCE;
      args.workers = workers;
      args.conn = pair.sender;
      args.manifest = file.manifest;
      args.source = file.reader;
      args.queue = queue;
      args.pending = pending;
      args.meter = meter;
      args.control_recv = pair.tx_control_recv;
      // The handler and this coroutine both own the outcome, so it lives until the later of the
      // two is done with it.
      auto out = std::make_shared<Outcome<Result<void>>>();
      asio::co_spawn(rt.executor(), run_fec_sender(std::move(args)), [out](std::exception_ptr e, Result<void> r) {
        // An escaped exception becomes an ordinary failure, so the wait for the outcome still
        // completes.
        if (e) r = fail(ErrorKind::Other, "exception");
        out->set(std::move(r));
      });
      // The script plays the receiver while the sender runs as its own task. It has to bring about
      // the sender's end, by a frame or by closing its side, unless the sender fails by itself;
      // otherwise the next wait has nothing to wake it.
      co_await script(*this);
      Result<void> ended = co_await out->get();
      result = ended ? std::nullopt : std::optional<std::string>(ended.error().message);
      failed_kind = ended ? std::nullopt : std::optional<ErrorKind>(ended.error().kind);
      // The pair is closed only once the outcome is known, so this close cannot be what ended the
      // sender.
      pair.close();
    }());
    return result;
  }

  // Gives fewer than `n` datagrams when the source ends early, so callers check the size before
  // they index the result.
  asio::awaitable<std::vector<Seen>> take(std::size_t n, std::uint64_t chunk_count) {
    std::vector<Seen> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto d = co_await next_datagram(*pair.receiver, chunk_count);
      if (!d) break;
      out.push_back(std::move(*d));
    }
    co_return out;
  }
};

// Datagrams of different chunks may interleave, so the tests compare which chunks were seen and
// leave their order open.
std::set<std::uint64_t> chunks_of(const std::vector<Seen>& seen) {
  std::set<std::uint64_t> out;
  for (const auto& s : seen) out.insert(s.index);
  return out;
}

Done done_record(bool ok) {
  Done d;
  d.ok = ok;
  return d;
}

// One-symbol chunks: each first sending is 1 source and R = 2 repair datagrams.
TEST(FecSender, WindowOfThreeChunksOpenedByAcks) {
  // Six chunks of 1024 bytes, the last one 100 bytes short at 924.
  SourceFile file(6 * 1024 - 100, 1024);
  SenderRun run;
  auto result = run.run(file, [&](SenderRun& r) -> asio::awaitable<void> {
    // Three chunks of three datagrams each. Four workers are running, so it is the window and not
    // the number of workers that stops at three.
    auto first = co_await r.take(9, 6);
    EXPECT_EQ(chunks_of(first), (std::set<std::uint64_t>{0, 1, 2}));
    // The window is full: what comes next is the repair this FecNack asks for, not a fourth chunk.
    co_await r.pair.send_frame(FRAME_FEC_NACK, R"({"chunks":[[0,1]]})");
    auto repair = co_await r.take(1, 6);
    if (repair.size() == 1) {
      EXPECT_EQ(repair[0].index, 0u);
      EXPECT_EQ(repair[0].esi, 3u);  // K 1 + repair id R 2
    }
    co_await r.pair.send_frame(FRAME_ACK, "");  // not parsed: any payload frees a permit
    auto fourth = co_await r.take(3, 6);
    EXPECT_EQ(chunks_of(fourth), (std::set<std::uint64_t>{3}));
    co_await r.pair.send_frame(FRAME_ACK, "{not json");
    co_await r.pair.send_frame(FRAME_ACK, R"({"index":1,"highWater":2})");
    // Two acknowledgements, the malformed one included, free two permits: two chunks of three
    // datagrams.
    auto rest = co_await r.take(6, 6);
    EXPECT_EQ(chunks_of(rest), (std::set<std::uint64_t>{4, 5}));
    for (const auto& s : rest)
      if (s.index == 5 && s.esi == 0) {
        // The symbol starts after 29 header bytes: marker 1, nonce 16, index 8, block 1 and symbol
        // id 3. The comparison ends at 924 because the file has no more bytes for this chunk.
        EXPECT_EQ(0, std::memcmp(s.bytes.data() + 29, file.bytes.data() + 5 * 1024, 924));
      }
    const std::string done = encode_done(done_record(true));
    co_await r.pair.send_frame(FRAME_DONE, done);
  });
  EXPECT_EQ(result, std::nullopt);
  // The receiver's Done counts every chunk, also one whose worker has not counted it yet.
  EXPECT_EQ(run.meter->done_chunks.load(), 6u);
  EXPECT_EQ(run.meter->done_bytes.load(), 6u * 1024 - 100);
  // The Done can reach the sender before the worker that sent the last chunk has counted it.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (run.pending->load() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  // Checked again after the workers are through: a chunk already credited by the Done must not be
  // added a second time when its worker counts it.
  EXPECT_EQ(run.meter->done_chunks.load(), 6u);
  EXPECT_EQ(run.meter->session_bytes.load(), 6u * 1024 - 100);
  EXPECT_EQ(run.pending->load(), 0u);
}

// 16-symbol chunks, R = 2: the first sendings are 18 datagrams each.
TEST(FecSender, FecNackServiceInOrder) {
  // Two chunks of 16 symbols; the last symbol of the second is 5 bytes short, which does not
  // change the symbol count.
  SourceFile file(2 * 16384 - 5, 16384);
  SenderRun run;
  auto result = run.run(file, [&](SenderRun& r) -> asio::awaitable<void> {
    auto first = co_await r.take(36, 2);
    EXPECT_EQ(chunks_of(first), (std::set<std::uint64_t>{0, 1}));
    co_await r.pair.send_frame(FRAME_FEC_NACK, R"({"chunks":[[0,0],[9,3],[1,2],[0,3]]})");
    // The asks give 1 + 2 + 3 = 6 repairs: a count of 0 is served as one, and chunk 9 does not
    // exist. Ids start at 16 + 2 = 18 for each chunk, and the second ask for chunk 0 goes on at
    // 19.
    auto got = co_await r.take(6, 2);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ids;
    for (const auto& s : got) ids.emplace_back(s.index, s.esi);
    EXPECT_EQ(ids, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 18}, {1, 18}, {1, 19}, {0, 19}, {0, 20}, {0, 21}}));
    co_await r.pair.send_frame(FRAME_FEC_NACK, R"({"chunks":[[1,"x"]]})");  // dropped
    co_await r.pair.send_frame(FRAME_FEC_NACK, R"([[[1,1]]])");
    // Chunk 1 goes on at id 20, right after 18 and 19, which shows that the undecodable FecNack
    // used up no ids. The second frame has the array form and is served.
    auto next = co_await r.take(1, 2);
    if (next.size() == 1) {
      EXPECT_EQ(next[0].index, 1u);
      EXPECT_EQ(next[0].esi, 20u);
    }
    const std::string paused = encode_proto_error({"paused", "paused by client"});
    co_await r.pair.send_frame(FRAME_PROTO_ERROR, paused);
  });
  EXPECT_EQ(result, "peer error: paused paused by client");
  // The peer's code decides the kind of the failure: "paused" is told apart from other peer
  // errors.
  EXPECT_EQ(run.failed_kind, ErrorKind::Paused);
}

// The hook's value is read with the blanks around it ignored. Of the 18 first datagrams the tenth,
// with id 9, is held back, so 17 arrive.
TEST(FecSender, DropHookThinsOnlyFirstSendings) {
  EnvGuard drop("QUARN_TEST_FEC_DROP_EVERY", " 10 ");
  SourceFile file(16384, 16384);
  SenderRun run;
  auto result = run.run(file, [&](SenderRun& r) -> asio::awaitable<void> {
    auto first = co_await r.take(17, 1);
    std::set<std::uint32_t> esis;
    for (const auto& s : first) esis.insert(s.esi);
    std::set<std::uint32_t> want;
    for (std::uint32_t i = 0; i < 18; ++i)
      if (i != 9) want.insert(i);
    EXPECT_EQ(esis, want);
    co_await r.pair.send_frame(FRAME_FEC_NACK, R"({"chunks":[[0,12]]})");
    // All twelve repairs arrive. Had the count of the first sending run on through them, the 20th
    // and 30th datagrams would be missing.
    auto repairs = co_await r.take(12, 1);
    EXPECT_EQ(repairs.size(), 12u);
    for (std::uint32_t i = 0; i < repairs.size(); ++i) EXPECT_EQ(repairs[i].esi, 18 + i);
    const std::string done = encode_done(done_record(true));
    co_await r.pair.send_frame(FRAME_DONE, done);
  });
  EXPECT_EQ(result, std::nullopt);
}

// One way for the file to end: the frames the receiver sends, and the result wanted from the
// sender. An empty `want` stands for success.
struct EndCase {
  std::string name;
  std::vector<std::pair<std::uint8_t, std::string>> frames;
  bool finish = false;  // finish the control stream after the frames
  std::string want;     // exact result, or a prefix ending in ": "
};

TEST(FecSender, HowTheFileEnds) {
  std::vector<EndCase> cases = {
      {"mismatch", {{FRAME_DONE, encode_done(done_record(false))}}, false, "receiver reported root-hash mismatch"},
      {"other frames ignored",
       {{FRAME_HELLO, "{}"}, {FRAME_RESUME_STATE, "{}"}, {FRAME_CATALOG, "x"}, {FRAME_SELECT, "{}"},
        {FRAME_SPEED_TEST, "{}"}, {FRAME_CV_LAYER, ""}, {FRAME_ST_INVITE, "{}"}, {FRAME_PEER_INFO, "{}"},
        {FRAME_DONE, encode_done(done_record(true))}},
       false, ""},
      {"peer error", {{FRAME_PROTO_ERROR, encode_proto_error({"io_error", "disk full"})}}, false, "peer error: io_error disk full"},
      {"bad peer error", {{FRAME_PROTO_ERROR, "{"}}, false, "peer error"},
      {"bad done", {{FRAME_DONE, "{}"}}, false, "missing field `ok`"},
      {"control closed", {}, true, "control closed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFile file(1000, 1024);
    SenderRun run;
    auto result = run.run(file, [&](SenderRun& r) -> asio::awaitable<void> {
      // One source and two repair datagrams. Taking them first makes sure the sender is at work on
      // the file when the ending frames reach it.
      auto first = co_await r.take(3, 1);
      EXPECT_EQ(first.size(), 3u);
      for (const auto& [kind, body] : c.frames) co_await r.pair.send_frame(kind, body);
      if (c.finish) {
        auto fin = r.pair.rx_control.send->finish();
        co_await std::move(fin);
      }
    });
    if (c.want.empty()) {
      EXPECT_EQ(result, std::nullopt);
    } else {
      // The result is empty on success, so it is checked before it is dereferenced. A prefix check
      // serves the exact texts as well as the one whose tail is left open.
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->starts_with(c.want)) << *result;
    }
  }
}

// Nothing is queued and the pending count is 0, as when the receiver already holds the whole file;
// the run then ends well through the receiver's Done.
TEST(FecSender, EmptyQueueWaitsForDone) {
  SourceFile file(1000, 1024);
  SenderRun run;
  run.queue_all = false;
  auto result = run.run(file, [&](SenderRun& r) -> asio::awaitable<void> {
    const std::string done = encode_done(done_record(true));
    co_await r.pair.send_frame(FRAME_DONE, done);
  });
  EXPECT_EQ(result, std::nullopt);
}

// A worker's failure ends the file with the control read still outstanding; the frame it brings
// goes to the next reader, once.
TEST(FecSender, ReadLeftByAWorkerFailureGoesToTheNextTurn) {
  SourceFile file(1000, 1024);
  Runtime rt{2};
  QuicPair pair;
  run_on(rt, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await pair.connect(rt));
    Watchdog dog(rt.executor(), pair.sender, pair.receiver, 60s);
    // The test keeps its own reference, so a read that is still outstanding when the sender
    // returns can be collected afterwards through the same object.
    auto reads = std::make_shared<ControlReads>(pair.tx_control_recv);
    FecSendArgs args;
    args.nonce = NONCE;
    args.workers = 1;
    args.conn = pair.sender;
    args.manifest = file.manifest;
    args.source = file.reader;
    args.queue = std::make_shared<FecWorkQueue>();
    args.queue->indices = {5};  // past the file: the worker cannot read it
    args.pending = std::make_shared<std::atomic<std::uint64_t>>(1);
    args.meter = std::make_shared<ProgressMeter>();
    args.control_reads = reads;
    // Awaited directly, with no script beside it: the failed chunk read ends the run without a
    // frame from the receiver.
    Result<void> ended = co_await run_fec_sender(std::move(args));
    CO_ASSERT_TRUE(!ended);
    EXPECT_TRUE(ended.error().message.starts_with("fec read chunk 5")) << ended.error().message;

    // Both frames are sent after the sender has ended, so the read it left behind takes the first.
    // Were that frame lost, `first` would be the address note; were it handed out twice, `second`
    // would be the Select again.
    co_await pair.send_frame(FRAME_SELECT, "{}");
    co_await pair.send_frame(FRAME_PEER_INFO, "{}");
    auto first = co_await reads->next();
    auto second = co_await reads->next();
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, FRAME_SELECT);
    EXPECT_EQ(second->kind, FRAME_PEER_INFO);
    pair.close();
  }());
}

}  // namespace
}  // namespace quarn

// The sender's background tasks: the automatic level rule and its interval, the resume heartbeat,
// the speed-test writer on scripted streams, and catalog updates over a loopback QUIC pair read by
// the receiver's update reader.

#include "agent/send/send_tasks.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "agent/control/control_records.hpp"
#include "agent/receive/receive_session.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "agent/send/tests/forwarding_conn.hpp"
#include "core/env.hpp"
#include "transport/frame.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn::testing::await_condition;
using quarn::testing::await_ready;
using quarn::testing::run_on;
constexpr std::uint64_t MiB = 1ull << 20;

// --- The level rule.

struct Deltas {
  // The work of one interval, as seconds and MiB for the read, compress and send stages.
  double read_s, read_mib, compress_s, compress_mib, send_s, send_mib;
};

// Counters are running totals, so this adds an interval on top of what c already holds and returns
// the sum. Feeding the result back in builds a history; starting from an empty record gives a
// single interval.
StageCounters add(StageCounters c, const Deltas& d) {
  // The casts drop fractions: 0.5 MiB becomes 524,288 bytes, and one byte less becomes 524,287.
  auto ns = [](double s) { return static_cast<std::uint64_t>(s * 1e9); };
  auto by = [](double mib) { return static_cast<std::uint64_t>(mib * MiB); };
  c.read_ns += ns(d.read_s);
  c.read_bytes += by(d.read_mib);
  c.codec_ns += ns(d.compress_s);
  c.codec_bytes += by(d.compress_mib);
  c.net_ns += ns(d.send_s);
  c.net_bytes += by(d.send_mib);
  return c;
}

// Compression is the slow stage (50 MiB/s against 50 MiB/s achieved): lower.
constexpr Deltas SLOW_COMPRESS{0.5, 100, 2.0, 100, 0.5, 50};
// Compression is far faster than the network (400 MiB/s against 50 MiB/s): raise.
constexpr Deltas FAST_COMPRESS{0.5, 100, 0.25, 100, 2.0, 50};

// Starts a fresh rule from a zero baseline, so the totals handed to tick are exactly the interval
// d. An empty result means the level stays as it is.
std::optional<std::uint8_t> one_tick(std::uint8_t ceiling, std::uint8_t level, const Deltas& d, double dt = 2.0) {
  AutoLevel rule(ceiling, level, StageCounters{});
  return rule.tick(dt, add(StageCounters{}, d), 1);
}

TEST(AutoLevel, LadderSteps) {
  struct Case {
    std::uint8_t ceiling, level;
    Deltas d;
    std::optional<std::uint8_t> want;
  };
  // Moves go one rung at a time, as in 19 to 15 to 12, and stop at either end. A level above the
  // ceiling is brought down to it first: ceiling 3 with level 19 works from 3, so lowering gives
  // 1.
  const Case cases[] = {
      {19, 19, SLOW_COMPRESS, 15}, {19, 15, SLOW_COMPRESS, 12}, {19, 3, SLOW_COMPRESS, 1},
      {19, 1, SLOW_COMPRESS, std::nullopt}, {19, 3, FAST_COMPRESS, 6}, {19, 15, FAST_COMPRESS, 19},
      {19, 19, FAST_COMPRESS, std::nullopt},
      // The ceiling caps the working level and every raise.
      {3, 19, SLOW_COMPRESS, 1}, {3, 3, FAST_COMPRESS, std::nullopt}, {3, 1, FAST_COMPRESS, 3},
      {1, 1, SLOW_COMPRESS, std::nullopt}, {1, 1, FAST_COMPRESS, std::nullopt}, {1, 19, FAST_COMPRESS, std::nullopt},
  };
  for (const Case& c : cases) {
    // The casts make the levels print as numbers, since an eight-bit integer would be streamed as
    // a character.
    EXPECT_EQ(one_tick(c.ceiling, c.level, c.d), c.want)
        << "ceiling " << int(c.ceiling) << " level " << int(c.level);
  }
}

// Each threshold just met decides; one unit under it decides nothing.
TEST(AutoLevel, Thresholds) {
  // The smallest steps the counters can show: one nanosecond in seconds, and one byte in MiB.
  constexpr double ns = 1e-9;
  const double byte = 1.0 / MiB;
  struct Case {
    const char* what;
    Deltas at;
    Deltas under;
    double dt_at = 2.0, dt_under = 2.0;
  };
  // The rows put the limits at 0.02 s of sending, 0.5 MiB sent, 2 MiB compressed, 0.02 s of
  // compressing, one byte read and 1 s between ticks. Within a row the two sides differ in one
  // value, so a failure names the limit that moved.
  const Case cases[] = {
      {"send time", {0.5, 100, 2.0, 100, 0.02, 50}, {0.5, 100, 2.0, 100, 0.02 - ns, 50}},
      {"sent bytes", {0.5, 100, 0.25, 100, 2.0, 0.5}, {0.5, 100, 0.25, 100, 2.0, 0.5 - byte}},
      {"compressed bytes", {0.5, 100, 2.0, 2, 0.5, 50}, {0.5, 100, 2.0, 2 - byte, 0.5, 50}},
      {"compress time", {0.5, 100, 0.02, 100, 2.0, 50}, {0.5, 100, 0.02 - ns, 100, 2.0, 50}},
      {"read bytes", {0, byte, 4.0, 100, 0.5, 50}, {0, 0, 4.0, 100, 0.5, 50}},
      {"tick spacing", {0.5, 100, 0.2, 100, 2.0, 50}, {0.5, 100, 0.2, 100, 2.0, 50}, 1.0, 0.999},
  };
  for (const Case& c : cases) {
    // Level 9 leaves room in both directions under a ceiling of 19, so a decision either way shows
    // up as a value.
    EXPECT_TRUE(one_tick(19, 9, c.at, c.dt_at)) << c.what;
    EXPECT_FALSE(one_tick(19, 9, c.under, c.dt_under)) << c.what;
  }
  // A counter that went backwards (a cleared record) decides nothing.
  AutoLevel rule(19, 19, add(StageCounters{}, SLOW_COMPRESS));
  // Compress time falls from 2.0 s to 0.25 s here. In unsigned arithmetic that difference would
  // wrap to an enormous interval, so the rule has to notice the drop before it uses the numbers.
  EXPECT_FALSE(rule.tick(2.0, add(StageCounters{}, FAST_COMPRESS), 1));
}

TEST(AutoLevel, NoChangeOnTheTickAfterAChange) {
  AutoLevel rule(19, 19, StageCounters{});
  StageCounters c;
  c = add(c, SLOW_COMPRESS);
  EXPECT_EQ(rule.tick(2.0, c, 1), 15);
  c = add(c, SLOW_COMPRESS);
  // The interval is as slow as the first one and would lower the level again, but the tick after a
  // change is sat out so that the new level can show its effect.
  EXPECT_EQ(rule.tick(2.0, c, 1), std::nullopt);
  c = add(c, SLOW_COMPRESS);
  // The pause lasts one tick: the same evidence now takes 15 down to 12.
  EXPECT_EQ(rule.tick(2.0, c, 1), 12);
  EXPECT_EQ(rule.level(), 12);
}

// A tick too soon after the previous one moves the baseline, so the next tick sees only its own
// interval (here too little to decide on).
TEST(AutoLevel, ShortTickMovesTheBaseline) {
  AutoLevel rule(19, 19, StageCounters{});
  StageCounters c = add(StageCounters{}, SLOW_COMPRESS);
  // Half a second is under the 1 s limit, so even this clearly slow interval changes nothing.
  EXPECT_EQ(rule.tick(0.5, c, 1), std::nullopt);
  // About 1 ms of work per stage is below the limits. Had the baseline stayed at zero, the next
  // tick would see some 2 s of compressing over 101 MiB and lower the level.
  c = add(c, Deltas{0.001, 1, 0.001, 1, 0.001, 0.1});
  EXPECT_EQ(rule.tick(2.0, c, 1), std::nullopt);
  c = add(c, SLOW_COMPRESS);
  EXPECT_EQ(rule.tick(2.0, c, 1), 15);
}

TEST(AutoLevel, IntervalSkipsMissedTicks) {
  const std::chrono::steady_clock::time_point start(100s);
  // The result is the first multiple of the period strictly after the second argument: at 5.5 s it
  // is 6 s, and at exactly 6 s it is 8 s. Ticks that were missed are dropped, not run in a burst.
  EXPECT_EQ(next_interval_tick(start, start, 2s), start + 2s);
  EXPECT_EQ(next_interval_tick(start, start + 2s, 2s), start + 4s);
  EXPECT_EQ(next_interval_tick(start, start + 5500ms, 2s), start + 6s);
  EXPECT_EQ(next_interval_tick(start, start + 6s, 2s), start + 8s);
}

// A virtual clock: every sleep passes at once, then `after_sleep` runs with the sleep's number
// (from 1). Past `limit` sleeps the clock throws, which ends the task under test.
struct StopTask {};
class ScriptClock final : public PaceClock {
 public:
  std::chrono::steady_clock::time_point t{100s};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::size_t)> after_sleep;
  std::size_t limit = 100;
  std::chrono::steady_clock::time_point now() override { return t; }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    // The sleep is recorded before this check, so a limit of 4 leaves five entries. The refused
    // sleep neither moves the time nor runs the callback.
    if (sleeps.size() > limit) throw StopTask{};
    // Time moves before the callback runs, so the callback can push it further and make the task
    // wake late.
    t += d;
    if (after_sleep) after_sleep(sleeps.size());
    co_return;
  }
};

// Works for tasks that return as well as for those ended by StopTask: the exception reaches the
// completion handler and does not escape from run. The flag tells a finished task from one still
// suspended when the context ran out of work.
void run_until_stopped(asio::awaitable<void> task) {
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { ended = true; });
  io.run();
  ASSERT_TRUE(ended);
}

// Adds the same interval to the shared meter that a running task reads; the codec counters go to
// its compress fields and the net counters to its send fields.
void add_to(ProgressMeter& m, const Deltas& d) {
  const StageCounters c = add(StageCounters{}, d);
  m.read_ns += c.read_ns;
  m.read_bytes += c.read_bytes;
  m.compress_ns += c.codec_ns;
  m.compress_bytes += c.codec_bytes;
  m.send_ns += c.net_ns;
  m.send_bytes += c.net_bytes;
}

// 19 → 15 on the first tick; a late second tick (3.5 s) decides nothing and the next one falls on
// the next multiple of 2 s, 0.5 s later, which is too soon to decide; the fourth lowers to 12.
TEST(AutoLevelTask, LateTicksAndTheDebugLine) {
  for (const bool debug : {false, true}) {
    // The override is in place before the task starts, and the two passes differ in nothing else,
    // so the levels and sleeps must match while the printed lines do not.
    EnvOverride env({{"QUARN_DEBUG_COMPRESS", debug ? std::optional<std::string>("") : std::nullopt}});
    auto meter = std::make_shared<ProgressMeter>();
    auto level = std::make_shared<std::atomic<std::uint8_t>>(19);
    auto workers = std::make_shared<std::atomic<std::uint32_t>>(1);
    ScriptClock clock;
    clock.limit = 4;
    // The extra 1.5 s after the second sleep puts the clock at 5.5 s from the start, which leads
    // to the 0.5 s sleep up to 6 s. Work is added after each completed sleep, so the slow stage
    // shows in each interval and timing alone decides which ticks act.
    clock.after_sleep = [&](std::size_t n) {
      if (n == 2) clock.t += 1500ms;
      add_to(*meter, SLOW_COMPRESS);
    };
    std::vector<std::string> lines;
    run_until_stopped(auto_level_task(meter, level, workers, 19, clock, [&](std::string_view l) { lines.emplace_back(l); }));
    env.restore("QUARN_DEBUG_COMPRESS");
    EXPECT_EQ(level->load(), 12);
    // The fifth entry is the sleep that ended the task.
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s, 500ms, 2s, 2s}));
    if (debug) {
      // Four ticks ran but two changed the level, so there are two lines.
      EXPECT_EQ(lines, (std::vector<std::string>{"[compress] zstd level -> 15 (ceiling 19)",
                                                 "[compress] zstd level -> 12 (ceiling 19)"}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// --- The resume heartbeat.

TEST(ResumeHeartbeat, PrintsEveryFiveSecondsUntilResumed) {
  struct Case {
    std::size_t resumed_after;  // sleeps
    std::size_t lines;
  };
  // The flag is looked at after a sleep and before printing. Raised during the first sleep it
  // leaves no line; raised during the fourth it leaves the three from the sleeps before.
  for (const Case c : {Case{1, 0}, Case{4, 3}}) {
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    ScriptClock clock;
    clock.after_sleep = [&](std::size_t n) {
      if (n == c.resumed_after) resumed->store(true);
    };
    std::vector<std::string> lines;
    run_until_stopped(resume_wait_heartbeat(resumed, clock, [&](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_EQ(lines, std::vector<std::string>(c.lines, "[mc-debug] hb PARKED-AT-RESUMESTATE"));
    // The task ends by itself once it sees the flag: four sleeps are far below the clock's limit
    // of 100.
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>(c.resumed_after, 5s));
  }
}

// --- The speed-test writer.

// What a scripted sending half saw; it outlives the half, which the writer owns and drops.
struct WriteLog {
  // Holds the accepted sizes, including a zero for a write that took nothing.
  std::vector<std::size_t> writes;
  std::uint64_t bytes = 0;
  // Stays true when nothing was written, so for such rows it says nothing about the bytes.
  bool all_fill = true;
  bool finished = false;
};

// Accepts at most `take` bytes per write (0: none); raises the record's cancel flag after
// `cancel_after` writes when set.
struct PieceStream final : DataStream {
  std::size_t take = SIZE_MAX;
  std::optional<std::size_t> cancel_after;
  std::shared_ptr<ProgressMeter> meter;
  std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    const std::size_t n = std::min(take, data.size());
    // Looks at the accepted bytes alone; the rest of the piece is offered again in a later write.
    for (std::size_t i = 0; i < n; ++i) log->all_fill = log->all_fill && data[i] == 0x5A;
    log->writes.push_back(n);
    log->bytes += n;
    // The flag goes up inside the write, so the writer can see it before the next piece while the
    // bytes of this one still count.
    if (cancel_after && log->writes.size() == *cancel_after) meter->speedtest_cancel.store(true);
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  // Takes from the first non-empty view alone, which is a legal short write and keeps the log at
  // one entry per call.
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> b) override {
    co_return co_await write(first_non_empty(b));
  }
  bool is_write_vectored() const override { return false; }
  // This alone sets the flag, so a writer that merely called shutdown would fail the test.
  asio::awaitable<IoResult<void>> finish() override {
    log->finished = true;
    co_return IoResult<void>{};
  }
};

TEST(SpeedTestWriter, PiecesCountersCancelAndZeroWrites) {
  struct Case {
    const char* what;
    std::uint64_t n;
    std::size_t take;
    std::optional<std::size_t> cancel_after;
    bool cancelled_before;
    std::vector<std::size_t> writes;
    std::uint64_t counted;
  };
  constexpr std::size_t K = 1024;
  // Pieces are at most 256 KiB, so 600 KiB goes out as 256, 256 and 88. With 100 KiB accepted at a
  // time, a piece is finished before the next begins: 100, 100 and 56 complete the first 256, then
  // 44 remain of 300.
  const Case cases[] = {
      {"pieces of 256 KiB", 600 * K, SIZE_MAX, std::nullopt, false, {256 * K, 256 * K, 88 * K}, 600 * K},
      {"short writes are completed", 300 * K, 100 * K, std::nullopt, false, {100 * K, 100 * K, 56 * K, 44 * K},
       300 * K},
      {"cancel after the first piece", 1024 * K, SIZE_MAX, 1, false, {256 * K}, 256 * K},
      {"cancelled before", K, SIZE_MAX, std::nullopt, true, {}, 0},
      {"a write taking nothing ends it", K, 0, std::nullopt, false, {0}, 0},
  };
  for (const Case& c : cases) {
    auto meter = std::make_shared<ProgressMeter>();
    meter->speedtest_cancel.store(c.cancelled_before);
    auto stream = std::make_unique<PieceStream>();
    stream->take = c.take;
    stream->cancel_after = c.cancel_after;
    stream->meter = meter;
    // Taken before the stream moves into the writer, which destroys it when done.
    std::shared_ptr<WriteLog> log = stream->log;
    BiStream bi;
    bi.send = std::move(stream);
    asio::io_context io;
    asio::co_spawn(io, speedtest_stream_writer(std::move(bi), c.n, meter), asio::detached);
    io.run();
    // Holds for the cancelled and zero-write rows too: the stream is finished however the writing
    // ended.
    EXPECT_TRUE(log->finished) << c.what;
    EXPECT_TRUE(log->all_fill) << c.what;
    EXPECT_EQ(log->writes, c.writes) << c.what;
    // Both counters follow the accepted bytes, not the amount asked for.
    EXPECT_EQ(meter->done_bytes.load(), c.counted) << c.what;
    EXPECT_EQ(meter->transferred_bytes.load(), c.counted) << c.what;
  }
  // The remainder goes to the last share, so the shares still add up to 100.
  EXPECT_EQ(plan_speed_test(100, 3).shares, (std::vector<std::uint64_t>{33, 33, 34}));
}

// --- Catalog updates over a loopback QUIC pair, read by the receiver's update reader.

// The first unidirectional stream's first write waits until the test releases it.
struct GateState {
  // Can be set once; a second set_value would throw, which is why one stream gets the gate and
  // lets go of it after its first write.
  std::promise<void> writing;
  std::atomic<bool> release{false};
  std::atomic<int> opened{0};
};

struct GatedSend final : DataStream {
  std::unique_ptr<DataStream> inner;
  std::shared_ptr<GateState> gate;
  // Returns at once for a stream without a gate. Otherwise it announces that a write has begun,
  // then suspends the writer until the test sets release.
  asio::awaitable<void> hold() {
    if (!gate) co_return;
    gate->writing.set_value();
    // The plain pointer stays valid because the member keeps its share until the wait is over.
    GateState* g = gate.get();
    auto released = [g] { return g->release.load(); };
    (void)co_await await_condition(released);
    // Dropped after the wait, so later writes on this stream pass straight through.
    gate.reset();
  }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    co_await hold();
    co_return co_await inner->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await inner->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner->shutdown(); }
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> b) override {
    // Both forms of write wait, so it does not matter which one the frame writer picks.
    co_await hold();
    co_return co_await inner->write_vectored(b);
  }
  bool is_write_vectored() const override { return inner->is_write_vectored(); }
  asio::awaitable<IoResult<void>> finish() override { co_return co_await inner->finish(); }
};

class GatedConn final : public quarn::testing::ForwardingConn {
 public:
  GatedConn(std::shared_ptr<const DataConn> inner, std::shared_ptr<GateState> gate)
      : ForwardingConn(std::move(inner)), gate_(std::move(gate)) {}
  asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override {
    auto s = co_await inner_->open_uni();
    if (!s) co_return std::unexpected(std::move(s.error()));
    auto out = std::make_unique<GatedSend>();
    out->inner = std::move(*s);
    // The atomic increment lets exactly one stream see zero, the first one opened successfully.
    if (gate_->opened++ == 0) out->gate = gate_;
    co_return std::unique_ptr<DataStream>(std::move(out));
  }

 private:
  std::shared_ptr<GateState> gate_;
};

// The entry is complete and the mutex released before the bump, so a woken pusher can lock the
// catalog at once and find the new file in it.
void offer_file(SharedCatalog& catalog, std::string name) {
  {
    std::lock_guard lock(catalog.entries_mutex);
    PendingEntry e;
    e.key = catalog.next_key++;
    e.name = std::move(name);
    e.size = 1000;
    e.hash_eta_ms = std::make_shared<std::atomic<std::int64_t>>(-1);
    catalog.catalog_entries.push_back(std::move(e));
  }
  catalog.change_signal.bump();
}

std::vector<std::string> names_of(const Catalog& c) {
  std::vector<std::string> out;
  for (const FileManifest& m : c.files) out.push_back(m.name);
  return out;
}

TEST(CatalogUpdates, BurstsFoldStrayStreamsAreSkippedAndCloseEnds) {
  Runtime rt(4);
  auto ids = quarn::testing::Identities::make();
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto catalog = new_shared_catalog();
  auto gate = std::make_shared<GateState>();
  auto updates = std::make_shared<BoundedQueue<Catalog>>(8);
  auto pusher_done = std::make_shared<std::promise<void>>();
  auto pusher_fut = pusher_done->get_future();
  std::vector<std::vector<std::string>> seen;

  // Gives up with an empty result if no update arrives, so a lost one fails the test instead of
  // hanging it. Nothing else pops from the queue, so the size seen here still holds at try_pop.
  auto next_update = [&]() -> asio::awaitable<std::optional<Catalog>> {
    if (!co_await await_condition([&] { return updates->size() > 0; })) co_return std::nullopt;
    co_return updates->try_pop();
  };

  run_on(rt, [&]() -> asio::awaitable<void> {
    quarn::testing::QuicPair pair = co_await quarn::testing::connect_quic_pair(rt, ids);
    CO_ASSERT_TRUE(pair);
    asio::co_spawn(rt.executor(), catalog_update_reader(pair.receiver, updates), asio::detached);
    auto gated = std::make_shared<GatedConn>(pair.sender, gate);
    // The pusher starts on a strand; a pass through the strand afterwards returns once it has
    // subscribed, so the first change below is one it sees.
    auto strand = asio::make_strand(rt.executor());
    // The handler runs whether the pusher returns or throws, so the future tells that it ended,
    // not how.
    asio::co_spawn(strand, catalog_update_pusher(id, gated, catalog),
                   [pusher_done](std::exception_ptr) { pusher_done->set_value(); });
    co_await asio::post(strand, asio::use_awaitable);

    offer_file(*catalog, "f1.bin");
    // The promise may have been set already; the future still finds it.
    auto writing = gate->writing.get_future();
    // From here the first update is under way with f1.bin alone, and its writer is held, so the
    // next three changes fall into the same wait.
    CO_ASSERT_TRUE(co_await await_ready(writing));
    for (const char* name : {"f2.bin", "f3.bin", "f4.bin"}) offer_file(*catalog, name);
    gate->release.store(true);
    // Two updates cover four changes. Without folding, the second would list just f1.bin and
    // f2.bin.
    for (int i = 0; i < 2; ++i) {
      auto c = co_await next_update();
      CO_ASSERT_TRUE(c);
      EXPECT_EQ(c->transfer_id, id);
      seen.push_back(names_of(*c));
    }

    // A stream that does not start with a catalog is passed over.
    auto stray = co_await pair.sender->open_uni();
    CO_ASSERT_TRUE(stray);
    const std::string hello = "{}";
    (void)co_await write_frame(**stray, std::uint8_t{1}, quarn::testing::bytes(hello));
    (void)co_await (*stray)->finish();
    // An update arriving now shows that the reader outlived the stray stream.
    offer_file(*catalog, "f5.bin");
    auto last = co_await next_update();
    CO_ASSERT_TRUE(last);
    seen.push_back(names_of(*last));

    // The receiver closes first, because the pusher has to notice the far side going away and end
    // without being told.
    pair.receiver->close(0, quarn::testing::bytes("done"));
    EXPECT_TRUE(co_await await_ready(pusher_fut));
    pair.sender->close(0, quarn::testing::bytes("done"));
  }());
  // Nothing went out for the state at the start; the burst became one update with the newest state.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"f1.bin"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"f1.bin", "f2.bin", "f3.bin", "f4.bin"}));
  EXPECT_EQ(seen[2], (std::vector<std::string>{"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin"}));
}

}  // namespace
}  // namespace quarn

// The FEC receiver fed scripted datagrams and ticks, writing into a file-backed chunk store.

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>

#include "agent/control/control_records.hpp"
#include "agent/fec/tests/fec_fixture.hpp"
#include "core/async/doorbell.hpp"
#include "core/json.hpp"

namespace quarn {
namespace {

using namespace quarn::fec_test;
using namespace std::chrono_literals;
using quarn::testing::run_on;

// Datagrams the test pushes; read() waits when none is left, which the test can await. A batched
// source gives every datagram waiting (up to the reader's limit) at one read.
class ScriptedSource final : public FecDatagramSource {
 public:
  bool batched = false;

  void push(std::vector<std::uint8_t> d) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(d));
    }
    bell_.ring();
  }
  void close(std::string text) {
    {
      std::lock_guard lock(mutex_);
      closed_ = std::move(text);
    }
    bell_.ring();
  }
  // Returns once every pushed datagram was taken and the reader waits for more.
  asio::awaitable<void> drained() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (items_.empty() && waiting_) co_return;
      }
      co_await idle_bell_.wait();
    }
  }
  asio::awaitable<Result<std::vector<std::vector<std::uint8_t>>>> read_some(std::size_t max,
                                                                           std::function<bool()> wanted) override {
    if (!batched) co_return co_await FecDatagramSource::read_some(max, std::move(wanted));
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          waiting_ = false;
          std::vector<std::vector<std::uint8_t>> out;
          while (!items_.empty() && out.size() < max) {
            out.push_back(std::move(items_.front()));
            items_.pop_front();
          }
          co_return out;
        }
        if (closed_) co_return fail(ErrorKind::Other, *closed_);
        waiting_ = true;
      }
      idle_bell_.ring();
      co_await bell_.wait();
    }
  }
  asio::awaitable<Result<std::vector<std::uint8_t>>> read() override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          waiting_ = false;
          auto d = std::move(items_.front());
          items_.pop_front();
          co_return d;
        }
        if (closed_) co_return fail(ErrorKind::Other, *closed_);
        waiting_ = true;
      }
      idle_bell_.ring();
      co_await bell_.wait();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> items_;
  std::optional<std::string> closed_;
  bool waiting_ = false;
  Doorbell bell_, idle_bell_;
};

FileManifest manifest_of(std::uint64_t size, std::uint64_t chunk_size) {
  FileManifest m;
  m.name = "f";
  m.size = size;
  m.chunk_size = chunk_size;
  m.chunk_count = (size + chunk_size - 1) / chunk_size;
  return m;
}

std::vector<std::uint8_t> datagram(std::uint64_t index, std::uint8_t sbn, std::uint32_t esi, std::uint8_t fill = 0x5A) {
  return encode_fec_datagram(NONCE, index, raptorq::Packet{sbn, esi, std::vector<std::uint8_t>(1024, fill)});
}

struct Frame {
  std::uint8_t kind;
  std::string body;
};

// One receiver call driven by the test: datagrams through `source`, ticks fired by hand, a virtual
// idle clock, and the control frames it sends collected.
struct ReceiverRun {
  Runtime rt{4};
  FileManifest manifest;
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<ScriptedSource> source;
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::uint64_t stop_after = 0;
  bool with_pause = false;
  std::size_t queue_depth = 1;

  std::mutex mutex;
  std::vector<Frame> frames;
  std::uint64_t ticks_fired = 0, ticks_done = 0;
  bool pause_fired = false;
  bool finished = false;  // the call has returned: the test's tick and pause waits end
  int active_waits = 0;   // tick and pause waits running now; they use this object
  // The receiver's helpers may make one more wait after the call has returned (a ticker that
  // already had its tick), so the test also stays until the last copy of the wait makers is gone.
  bool makers_gone = false;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point(1000s);
  Doorbell frame_bell, tick_bell, done_bell, pause_bell, exit_bell;

  void enter() {
    std::lock_guard lock(mutex);
    ++active_waits;
  }
  // The last touch of this object by a wait: the test may go once it sees the count at zero.
  void leave() {
    std::lock_guard lock(mutex);
    --active_waits;
    exit_bell.ring();
  }

  // A wait's hold on this object, taken when the receiver makes the wait rather than when it first
  // runs: a wait made but not started yet still counts, and lets go when its frame goes.
  struct WaitMark {
    ReceiverRun* run;
    explicit WaitMark(ReceiverRun* r) : run(r) { run->enter(); }
    WaitMark(WaitMark&& o) noexcept : run(std::exchange(o.run, nullptr)) {}
    WaitMark(const WaitMark&) = delete;
    ~WaitMark() {
      if (run) run->leave();
    }
  };

  // Held by every copy of the wait makers handed to the receiver.
  struct MakersAlive {
    ReceiverRun* run;
    ~MakersAlive() {
      std::lock_guard lock(run->mutex);
      run->makers_gone = true;
      run->exit_bell.ring();
    }
  };

  asio::awaitable<void> pause_wait(WaitMark) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (pause_fired || finished) break;
      }
      co_await pause_bell.wait();
    }
  }

  asio::awaitable<void> tick_wait(WaitMark, std::shared_ptr<std::uint64_t> consumed) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ticks_fired > *consumed || finished) {
          ++*consumed;
          break;
        }
      }
      co_await tick_bell.wait();
    }
  }

  explicit ReceiverRun(FileManifest m)
      : manifest(m), store(std::make_shared<MemoryStore>(m)), source(std::make_shared<ScriptedSource>()) {}

  void fire_tick() {
    {
      std::lock_guard lock(mutex);
      ++ticks_fired;
    }
    tick_bell.ring();
  }
  asio::awaitable<void> tick_and_wait() {
    co_await source->drained();
    std::uint64_t want;
    {
      std::lock_guard lock(mutex);
      want = ++ticks_fired;
    }
    tick_bell.ring();
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ticks_done >= want) co_return;
      }
      co_await done_bell.wait();
    }
  }
  asio::awaitable<std::vector<Frame>> frames_when(std::size_t n) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (frames.size() >= n) co_return frames;
      }
      co_await frame_bell.wait();
    }
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mutex);
    clock += d;
  }

  FecReceiveResult run(std::function<asio::awaitable<void>(ReceiverRun&)> script) {
    FecReceiveResult result;
    result.failure = FecFailure{"test", "not run"};
    run_on(rt, [&]() -> asio::awaitable<void> {
      FecReceiveArgs a;
      a.idle_timeout = 90s;
      a.manifest = manifest;
      a.nonce = NONCE;
      a.stop_after = stop_after;
      a.datagrams = source;
      a.store = store;
      a.write_chunk = [s = store](std::uint64_t i, std::vector<std::uint8_t> bytes) { return s->write(i, bytes); };
      a.send_control = [this](std::uint8_t kind, std::string body) -> asio::awaitable<void> {
        {
          std::lock_guard lock(mutex);
          frames.push_back({kind, std::move(body)});
        }
        frame_bell.ring();
        co_return;
      };
      a.meter = meter;
      auto makers = std::make_shared<MakersAlive>(this);
      if (with_pause) {
        a.wait_pause = [this, makers] { return pause_wait(WaitMark(this)); };
      }
      auto consumed = std::make_shared<std::uint64_t>(0);
      a.next_tick = [this, consumed, makers] { return tick_wait(WaitMark(this), consumed); };
      makers.reset();
      a.now = [this] {
        std::lock_guard lock(mutex);
        return clock;
      };
      a.queue_depth = queue_depth;
      a.datagrams_first = true;
      a.tick_handled = [this] {
        {
          std::lock_guard lock(mutex);
          ++ticks_done;
        }
        done_bell.ring();
      };
      auto out = std::make_shared<Outcome<FecReceiveResult>>();
      asio::co_spawn(rt.executor(), run_fec_receiver(std::move(a)), [out](std::exception_ptr e, FecReceiveResult r) {
        if (e) r.failure = FecFailure{"test", "exception"};
        out->set(std::move(r));
      });
      co_await script(*this);
      result = co_await out->get();
      {
        std::lock_guard lock(mutex);
        finished = true;
      }
      tick_bell.ring();
      pause_bell.ring();
      source->close("test over");
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (active_waits == 0 && makers_gone) break;
        }
        co_await exit_bell.wait();
      }
    }());
    return result;
  }
};

std::set<std::pair<std::uint64_t, std::uint32_t>> nack_entries(const Frame& f) {
  std::set<std::pair<std::uint64_t, std::uint32_t>> out;
  EXPECT_EQ(f.kind, FRAME_FEC_NACK);
  auto n = decode_fec_nack(f.body);
  EXPECT_TRUE(n) << f.body;
  if (n)
    for (auto e : n->chunks) out.emplace(e.index, e.count);
  return out;
}

TEST(FecReceiver, ChecksDropBadDatagramsAndAChunkIsWrittenAndAcknowledged) {
  // Two chunks of 16 symbols; chunk 1 is already in the journal.
  SourceFile file(2 * 16384 - 5, 16384);
  ReceiverRun run(file.manifest);
  run.store->mark(1);
  auto enc = fec_encode_chunk(*file.reader, 0, 2);
  ASSERT_TRUE(enc);
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) r.source->push(encode_fec_datagram(NONCE, 0, enc->packets[i]));
    auto good = encode_fec_datagram(NONCE, 0, enc->packets[10]);
    auto shorter = good;
    shorter.pop_back();
    auto longer = good;
    longer.push_back(0);
    auto marker = good;
    marker[0] = 0xFE;
    auto nonce = good;
    nonce[5] ^= 0xFF;
    r.source->push(shorter);
    r.source->push(longer);
    r.source->push(marker);
    r.source->push(nonce);
    r.source->push(datagram(2, 0, 0));  // past chunkCount
    r.source->push(datagram(1, 0, 0));  // already done
    r.source->push(datagram(0, 1, 0));  // SBN past Z
    r.source->push(std::vector<std::uint8_t>(10, 0xFD));
    co_await r.tick_and_wait();
    co_await r.tick_and_wait();
    auto frames = co_await r.frames_when(1);
    EXPECT_EQ(nack_entries(frames[0]), (std::set<std::pair<std::uint64_t, std::uint32_t>>{{0, 8}}));
    // Six more symbols, one of them a repair, finish the chunk.
    for (int i = 11; i < 16; ++i) r.source->push(encode_fec_datagram(NONCE, 0, enc->packets[i]));
    r.source->push(encode_fec_datagram(NONCE, 0, enc->packets[17]));
  });
  EXPECT_FALSE(result.paused);
  EXPECT_FALSE(result.failure) << result.failure->message;
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[1].kind, FRAME_ACK);
  EXPECT_EQ(run.frames[1].body, R"({"index":0,"highWater":2})");
  auto data = run.store->data();
  EXPECT_EQ(0, std::memcmp(data.data(), file.bytes.data(), 16384));
  EXPECT_EQ(run.meter->done_chunks.load(), 1u);
  EXPECT_EQ(run.meter->write_bytes.load(), 16384u);
  EXPECT_EQ(run.meter->hash_ns.load(), 10u);
  EXPECT_EQ(run.meter->write_ns.load(), 20u);
}

// Five chunks whose datagrams come interleaved, with source symbols lost (their blocks are solved
// from repairs), a duplicate, a stray datagram and symbols past each chunk's end: taken as one
// batch, or as much of it as the write queue allows, they decode and are acknowledged as when
// read one at a time.
TEST(FecReceiver, ABatchOfMixedChunksDecodesAsSingleReadsDo) {
  constexpr std::uint64_t CHUNKS = 5, CHUNK = 16384;
  SourceFile file(CHUNKS * CHUNK - 300, CHUNK);
  std::vector<std::vector<std::uint8_t>> input;
  std::vector<std::vector<raptorq::Packet>> packets;
  for (std::uint64_t c = 0; c < CHUNKS; ++c) {
    auto enc = fec_encode_chunk(*file.reader, c, 4);
    ASSERT_TRUE(enc);
    packets.push_back(std::move(enc->packets));
  }
  for (std::size_t i = 0; i < packets[0].size(); ++i) {
    for (std::uint64_t c = 0; c < CHUNKS; ++c) {
      if (i >= packets[c].size() || i == c + 1 || i == c + 6) continue;  // two source symbols lost
      input.push_back(encode_fec_datagram(NONCE, c, packets[c][i]));
      if (i == 3 && c == 2) input.push_back(input.back());
      if (i == 4 && c == 0) input.push_back(datagram(CHUNKS, 0, 0));  // past the file
    }
  }

  struct Case {
    const char* name;
    bool batched;
    std::size_t depth;
  };
  std::vector<std::vector<Frame>> frames;
  for (const Case& c : {Case{"one at a time", false, 1}, Case{"batched", true, 256}}) {
    SCOPED_TRACE(c.name);
    ReceiverRun run(file.manifest);
    run.source->batched = c.batched;
    run.queue_depth = c.depth;
    for (const auto& d : input) run.source->push(d);
    auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> { co_await r.frames_when(CHUNKS); });
    EXPECT_FALSE(result.failure) << result.failure->message;
    EXPECT_EQ(run.store->data(), file.bytes);
    EXPECT_EQ(run.meter->done_chunks.load(), CHUNKS);
    frames.push_back(run.frames);
  }
  ASSERT_EQ(frames[0].size(), CHUNKS);
  ASSERT_EQ(frames[1].size(), frames[0].size());
  for (std::size_t i = 0; i < frames[0].size(); ++i) {
    EXPECT_EQ(frames[1][i].kind, FRAME_ACK);
    EXPECT_EQ(frames[1][i].body, frames[0][i].body);
  }
}

TEST(FecReceiver, SixteenDecodersAtMost) {
  ReceiverRun run(manifest_of(17 * 16384, 16384));
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    for (std::uint64_t c = 0; c < 17; ++c) r.source->push(datagram(c, 0, 0));
    r.source->push(datagram(0, 0, 1));  // one of the sixteen still takes symbols
    co_await r.tick_and_wait();
    co_await r.tick_and_wait();
    auto frames = co_await r.frames_when(1);
    std::set<std::pair<std::uint64_t, std::uint32_t>> want{{0, 16}};
    for (std::uint64_t c = 1; c < 16; ++c) want.emplace(c, 17);
    EXPECT_EQ(nack_entries(frames[0]), want);
    r.with_pause = false;
    r.source->close("closed by peer: 0");
  });
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(*result.failure, (FecFailure{"io_error", "fec datagram plane closed: closed by peer: 0"}));
}

TEST(FecReceiver, NackCountsOnlyForStalledDecoders) {
  // Two 4 MiB chunks: 8 blocks of 512 symbols each.
  ReceiverRun run(manifest_of(8u << 20, 4u << 20));
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    for (std::uint8_t b = 0; b < 8; ++b)
      for (std::uint32_t e = 0; e < 500; ++e) r.source->push(datagram(0, b, e));  // 4000, no block done
    for (std::uint8_t b = 0; b < 7; ++b)
      for (std::uint32_t e = 0; e < 512; ++e) r.source->push(datagram(1, b, e));
    for (std::uint32_t e = 0; e < 511; ++e) r.source->push(datagram(1, 7, e));
    r.source->push(datagram(1, 7, 0));
    r.source->push(datagram(1, 7, 1));  // 4097 with the two repeats
    co_await r.tick_and_wait();
    r.source->push(datagram(0, 0, 500));  // chunk 0 moves between the ticks
    co_await r.tick_and_wait();
    co_await r.tick_and_wait();
    auto frames = co_await r.frames_when(1);
    // Each block gets an eighth of the count: 8 times what the neediest block lacks, and two.
    // Neither chunk was sent through its last block's source: chunk 1, stalled at the second tick,
    // waits while chunk 0's datagram came, and both are asked for at the third, after silence.
    EXPECT_EQ(nack_entries(frames[0]), (std::set<std::pair<std::uint64_t, std::uint32_t>>{{0, 8 * 14}, {1, 8 * 3}}));
    r.source->close("done");
  });
  EXPECT_EQ(run.frames.size(), 1u);
  ASSERT_TRUE(result.failure);
}

TEST(FecReceiver, ChunkSentThroughIsAskedForOnceOthersCameWithoutIt) {
  // Three chunks of 16 symbols. Chunk 1's Ack comes when its write is done, in any order with the
  // FecNacks, which keep theirs.
  using Entries = std::set<std::pair<std::uint64_t, std::uint32_t>>;
  const auto nacks_in = [](const std::vector<Frame>& frames) {
    std::vector<Entries> out;
    for (const auto& f : frames)
      if (f.kind == FRAME_FEC_NACK) out.push_back(nack_entries(f));
    return out;
  };
  ReceiverRun run(manifest_of(3 * 16384, 16384));
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    for (std::uint32_t e = 0; e < 10; ++e) r.source->push(datagram(0, 0, e));
    r.source->push(datagram(0, 0, 17));  // a repair: chunk 0 was sent through, 7 of 18 lost
    for (std::uint32_t e = 0; e < 5; ++e) r.source->push(datagram(2, 0, e));  // not sent through
    for (std::uint32_t e = 0; e < 300; ++e) r.source->push(datagram(1, 0, e));
    auto first = co_await r.frames_when(2);
    // 5 lacking through 7/18 of loss: ceil((5 + 2 sqrt(5 * 7/18)) / (11/18)) + 2.
    EXPECT_EQ(nacks_in(first), (std::vector<Entries>{{{0, 15}}}));
    // Asked again only once an answer came and many datagrams of others after it.
    r.source->push(datagram(0, 0, 18));
    for (std::uint32_t e = 300; e < 600; ++e) r.source->push(datagram(1, 0, e));
    auto second = co_await r.frames_when(3);
    EXPECT_EQ(nacks_in(second), (std::vector<Entries>{{{0, 15}}, {{0, 13}}}));
    co_await r.tick_and_wait();  // nothing stalled over a whole interval yet
    co_await r.tick_and_wait();
    auto ticked = co_await r.frames_when(4);
    EXPECT_EQ(nacks_in(ticked), (std::vector<Entries>{{{0, 15}}, {{0, 13}}, {{0, 13}, {2, 13}}}));
    r.source->close("done");
  });
  ASSERT_EQ(run.frames.size(), 4u);
  std::vector<std::string> acks;
  for (const auto& f : run.frames)
    if (f.kind == FRAME_ACK) acks.push_back(f.body);
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"index":1,"highWater":1})"}));
  ASSERT_TRUE(result.failure);
}

// Every datagram of a chunk can go in one burst of loss, which leaves it without a decoder. After
// three silent ticks the first missing chunks nothing came of (the window's three at most, those
// being decoded or written left out) are asked for whole, again at the next silent tick and then at
// every 2nd; their repair symbols alone then finish the file.
TEST(FecReceiver, ChunksOfWhichNothingCameAreAskedForWholeAfterASilence) {
  using Entries = std::set<std::pair<std::uint64_t, std::uint32_t>>;
  SourceFile file(5 * 16384 + 100, 16384);  // five chunks of 16 symbols and one of 1
  ReceiverRun run(file.manifest);
  ASSERT_TRUE(run.store->write(1, std::vector<std::uint8_t>(file.bytes.begin() + 16384, file.bytes.begin() + 32768)));
  const std::uint32_t whole = fec_nack_count(std::vector<std::uint32_t>{16}, 0.0);
  const std::uint32_t short_one = fec_nack_count(std::vector<std::uint32_t>{1}, 0.0);
  std::vector<Entries> asked;
  const auto nacks_since = [&](const std::vector<Frame>& frames, std::size_t& seen) {
    Entries got;
    for (; seen < frames.size(); ++seen)
      if (frames[seen].kind == FRAME_FEC_NACK)
        for (const auto& e : nack_entries(frames[seen])) got.insert(e);
    return got;
  };
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    std::size_t seen = 0;
    auto enc0 = fec_encode_chunk(*file.reader, 0, 2);
    EXPECT_TRUE(enc0);
    for (const auto& p : enc0->packets) r.source->push(encode_fec_datagram(NONCE, 0, p));
    co_await r.tick_and_wait();  // datagrams came
    for (int t = 0; t < 5; ++t) {
      co_await r.tick_and_wait();
      std::lock_guard lock(r.mutex);
      asked.push_back(nacks_since(r.frames, seen));
    }
    // Repair symbols alone finish each chunk asked for; the short last one was not asked yet.
    for (std::uint64_t c : {2, 3, 4, 5}) {
      auto rep = fec_repair_chunk(*file.reader, c, 2, c == 5 ? short_one : whole);
      EXPECT_TRUE(rep);
      for (const auto& p : *rep) r.source->push(encode_fec_datagram(NONCE, c, p));
    }
  });
  // Silent ticks 1 and 2: nothing; 3: chunks 2-4 (1 is done, 0 written); 4: again; 5: waits.
  EXPECT_EQ(asked, (std::vector<Entries>{{}, {}, {{2, whole}, {3, whole}, {4, whole}}, {{2, whole}, {3, whole}, {4, whole}}, {}}));
  EXPECT_FALSE(result.failure) << result.failure->message;
  EXPECT_TRUE(run.store->data() == file.bytes);
}

TEST(FecReceiver, SymbolBudget) {
  ReceiverRun run(manifest_of(4u << 20, 4u << 20));
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    for (int i = 0; i < 8257; ++i) r.source->push(datagram(0, 0, 0));
    co_return;
  });
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(*result.failure, (FecFailure{"bad_frame", "fec: chunk 0 exceeded symbol budget (8257 symbols)"}));
}

TEST(FecReceiver, StopAfterThreeChunks) {
  SourceFile file(4 * 1024, 1024);
  ReceiverRun run(file.manifest);
  run.stop_after = 3;
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    for (std::uint64_t c = 0; c < 4; ++c) {
      auto enc = fec_encode_chunk(*file.reader, c, 2);
      EXPECT_TRUE(enc);
      if (enc) r.source->push(encode_fec_datagram(NONCE, c, enc->packets[0]));
    }
    co_return;
  });
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(*result.failure, (FecFailure{"test_interrupt", "simulated interruption"}));
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[0].body, R"({"index":0,"highWater":1})");
  EXPECT_EQ(run.frames[1].body, R"({"index":1,"highWater":2})");
  EXPECT_EQ(run.store->done_count(), 3u);
}

TEST(FecReceiver, IdleTimeOut) {
  ReceiverRun run(manifest_of(4096, 1024));
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    r.advance(90s);
    co_await r.tick_and_wait();  // exactly 90 s is not over the limit
    r.advance(1s);
    r.fire_tick();
    co_return;
  });
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(*result.failure, (FecFailure{"io_error", "fec: no datagrams for 90s; dropping the data plane"}));
  EXPECT_TRUE(run.frames.empty());
}

TEST(FecReceiver, PauseEndsTheCall) {
  ReceiverRun run(manifest_of(4096, 1024));
  run.with_pause = true;
  auto result = run.run([&](ReceiverRun& r) -> asio::awaitable<void> {
    r.source->push(datagram(0, 0, 0));
    co_await r.source->drained();
    {
      std::lock_guard lock(r.mutex);
      r.pause_fired = true;
    }
    r.pause_bell.ring();
  });
  EXPECT_TRUE(result.paused);
  EXPECT_FALSE(result.failure);
}

TEST(FecReceiver, CompleteJournalReturnsAtOnce) {
  ReceiverRun run(manifest_of(2048, 1024));
  run.store->mark(0);
  run.store->mark(1);
  auto result = run.run([&](ReceiverRun&) -> asio::awaitable<void> { co_return; });
  EXPECT_FALSE(result.paused);
  EXPECT_FALSE(result.failure);
  EXPECT_TRUE(run.frames.empty());
}

}  // namespace
}  // namespace quarn

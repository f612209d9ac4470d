// The per-file send loop's plan, records and exchange with a scripted receiver, and the scheduling
// and supervision rules on hand-built per-file state.

#include "agent/send/send_file.hpp"

#include <gtest/gtest.h>

#include "agent/control/control_records.hpp"
#include "agent/loop/pacer.hpp"
#include "core/base64.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "transport/tests/null_conn.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using quarn::testing::run_on;
namespace asio = boost::asio;
constexpr std::uint64_t MiB = 1ull << 20;

FileManifest manifest_of(std::uint64_t size, std::uint64_t chunk, std::string name = "a.bin") {
  FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = chunk;
  m.chunk_count = (size + chunk - 1) / chunk;
  return m;
}

std::size_t key_count(const std::string& json_text, const char* inner = nullptr) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v);
  const json::Object* o = v->as_object();
  if (inner) o = o->find(inner)->as_object();
  return o->size();
}

PlanInputs inputs(std::uint64_t chunk = 4 * MiB, std::uint64_t chunks = 10) {
  PlanInputs in;
  in.manifest = manifest_of(chunk * chunks, chunk);
  in.streams_per_subflow = 4;
  return in;
}

TEST(SendHello, MinimalHelloAndManifestKeys) {
  const FilePlan plan = plan_file(inputs(), StreamTag{});
  const std::string hello = encode_send_hello("0123456789abcdef0123456789abcdef", inputs().manifest, plan);
  EXPECT_EQ(key_count(hello), 4u) << hello;
  EXPECT_EQ(key_count(hello, "manifest"), 5u) << hello;
  EXPECT_EQ(hello.find(' '), std::string::npos);
}

TEST(SendHello, PlanTable) {
  const StreamTag nonce{1, 2, 3};
  struct Case {
    const char* what;
    PlanInputs in;
    bool fec, cv, cv_layer;
    std::uint32_t workers;
    bool codec_key;
  };
  auto with = [](PlanInputs in, auto f) {
    f(in);
    return in;
  };
  auto fec_ok = [](PlanInputs& in) {
    in.redial = true;
    in.fec_requested = true;
    in.max_datagram = 1200;
    in.codec = Codec::Zstd;
    in.cv_requested = true;
    in.cvs_supplied = 10;
  };
  const Case cases[] = {
      {"fec on drops codec and cv layer", with(inputs(), fec_ok), true, true, false, 4, false},
      {"TLS/TCP has no datagrams", with(inputs(), [&](PlanInputs& in) { fec_ok(in); in.max_datagram.reset(); }), false,
       true, true, 4, true},
      {"no nonce without redial", with(inputs(), [&](PlanInputs& in) { fec_ok(in); in.redial = false; }), false, true,
       true, 4, true},
      {"8 MiB chunks", with(inputs(8 * MiB), [&](PlanInputs& in) { fec_ok(in); }), false, true, true, 4, true},
      {"1052-byte datagrams", with(inputs(), [&](PlanInputs& in) { fec_ok(in); in.max_datagram = 1052; }), false, true,
       true, 4, true},
      {"3 subflows x 4 at 8 MiB", with(inputs(8 * MiB), [](PlanInputs& in) { in.subflows = 3; }), false, false, false,
       12, false},
      {"1 subflow x 2", with(inputs(8 * MiB), [](PlanInputs& in) { in.streams_per_subflow = 2; }), false, false, false,
       2, false},
      {"one chunk never has cv", with(inputs(4 * MiB, 1), [](PlanInputs& in) { in.cv_requested = true; }), false,
       false, false, 4, false},
  };
  for (const Case& c : cases) {
    const FilePlan p = plan_file(c.in, nonce);
    EXPECT_EQ(p.fec, c.fec) << c.what;
    EXPECT_EQ(p.cv, c.cv) << c.what;
    EXPECT_EQ(p.cv_layer, c.cv_layer) << c.what;
    EXPECT_EQ(p.workers, c.workers) << c.what;
    const std::string hello = encode_send_hello("t", c.in.manifest, p);
    EXPECT_EQ(hello.find("\"codec\"") != std::string::npos, c.codec_key) << c.what << hello;
    EXPECT_EQ(hello.find("\"fec\"") != std::string::npos, c.fec) << c.what;
    EXPECT_EQ(hello.find("\"cvLayer\"") != std::string::npos, c.cv_layer) << c.what;
  }
  EXPECT_EQ(worker_cap(4 * MiB), 32u);
  EXPECT_EQ(worker_cap(8 * MiB), 16u);
  EXPECT_EQ(worker_cap(16 * MiB), 8u);
  EXPECT_EQ(worker_cap(0), 32u);
}

TEST(SendResume, BitmapChecks) {
  auto null_state = decode_resume_state(R"({"haveBitmap":null})");
  ASSERT_TRUE(null_state);
  EXPECT_FALSE(*null_state);
  auto empty_state = decode_resume_state(R"({"haveBitmap":""})");
  ASSERT_TRUE(empty_state);
  EXPECT_FALSE(*empty_state);
  auto array_state = decode_resume_state(R"(["/8A="])");
  ASSERT_TRUE(array_state && *array_state);
  EXPECT_EQ(**array_state, (std::vector<std::uint8_t>{0xFF, 0xC0}));
  EXPECT_FALSE(decode_resume_state(R"({})"));
  EXPECT_FALSE(decode_resume_state(R"({"haveBitmap":"!!"})"));
  EXPECT_FALSE(decode_resume_state(R"({"haveBitmap":null,"haveBitmap":null})"));

  EXPECT_TRUE(resume_bitmap_valid({}, 10));
  EXPECT_TRUE(resume_bitmap_valid({0xFF, 0xC0}, 10));
  EXPECT_FALSE(resume_bitmap_valid({0xFF, 0xE0}, 10));
  EXPECT_FALSE(resume_bitmap_valid({0xFF, 0xC0, 0x00}, 10));
}

// --- A scripted receiver on the control stream.

struct RecordingSend final : DataStream {
  std::vector<std::uint8_t> written;
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    written.insert(written.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> b) override {
    co_return co_await write(first_non_empty(b));
  }
  bool is_write_vectored() const override { return false; }
  asio::awaitable<IoResult<void>> finish() override { co_return IoResult<void>{}; }
};

struct ScriptedRecv final : DataRecvStream {
  std::vector<std::uint8_t> data;
  std::size_t at = 0;
  void frame(std::uint8_t kind, std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    data.push_back(kind);
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(n >> shift));
    data.insert(data.end(), body.begin(), body.end());
  }
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data.size() - at);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
    at += n;
    co_return n;
  }
};

// Streams never open; notes what progress held when the first worker asked.
struct NoStreams final : quarn::testing::NullConn {
  std::shared_ptr<ProgressMeter> meter;
  mutable std::optional<std::uint64_t> done_at_first_open;
  asio::awaitable<Result<PlacedBiStream>> open_bi_any() const override {
    if (!done_at_first_open) done_at_first_open = meter->done_bytes.load();
    co_return fail(ErrorKind::Other, "no streams here");
  }
};

struct ExchangeResult {
  std::optional<std::string> result;  // the failure's text
  bool paused = false;                // the failure is a pause
  std::shared_ptr<ProgressMeter> meter;
  std::shared_ptr<NoStreams> conn;
  std::vector<std::uint8_t> sent;
};

ExchangeResult exchange(const FileManifest& m, const std::function<void(ScriptedRecv&)>& script, bool redial = false,
                        SendFileOptions options = {}) {
  Runtime rt(2);
  ExchangeResult out;
  out.meter = std::make_shared<ProgressMeter>();
  out.conn = std::make_shared<NoStreams>();
  out.conn->meter = out.meter;
  auto send = std::make_shared<RecordingSend>();
  auto recv = std::make_shared<ScriptedRecv>();
  script(*recv);
  FileSend f;
  f.manifest = m;
  f.streams = 2;
  f.transfer_id = "t";
  f.redial = redial;
  f.conn = out.conn;
  f.control_send = send.get();
  f.control_reader = recv;
  f.control_recv = recv.get();
  f.progress = out.meter;
  run_on(rt, [&]() -> asio::awaitable<void> {
    Result<void> r = co_await send_file_blocks(std::move(f), std::move(options));
    if (!r) {
      out.result = r.error().message;
      out.paused = r.error().kind == ErrorKind::Paused;
    }
  }());
  out.sent = send->written;
  return out;
}

std::string resume_of(std::vector<std::uint8_t> bitmap) {
  return "{\"haveBitmap\":\"" + base64_encode(bitmap) + "\"}";
}

std::string done_of(bool ok) {
  Done d;
  d.ok = ok;
  return encode_done(d);
}

TEST(SendExchange, AckBeforeResumeIsSkippedAndHeldChunksAreCreditedFirst) {
  const FileManifest m = manifest_of(10 * 65536 - 100, 65536);
  auto r = exchange(m, [](ScriptedRecv& rx) {
    rx.frame(FRAME_ACK, R"({"index":0,"highWater":1})");
    rx.frame(FRAME_RESUME_STATE, resume_of({0xFF, 0xC0}));
    rx.frame(FRAME_DONE, done_of(true));
  });
  EXPECT_EQ(r.result, std::nullopt);
  EXPECT_EQ(r.meter->done_bytes.load(), m.size);
  EXPECT_EQ(r.meter->resumed_bytes.load(), m.size);
  EXPECT_EQ(r.meter->done_chunks.load(), 10u);
  ASSERT_TRUE(r.conn->done_at_first_open);
  EXPECT_EQ(*r.conn->done_at_first_open, m.size);
  ASSERT_GE(r.sent.size(), 5u);
  EXPECT_EQ(r.sent[0], FRAME_HELLO);
  EXPECT_EQ(copy_label(*r.meter), "a.bin");
}

// The resume heartbeat is started only with QUARN_DEBUG_MC set.
TEST(SendExchange, ResumeHeartbeatOnlyWithTheDebugSwitch) {
  const FileManifest m = manifest_of(2 * 65536, 65536);
  for (const bool debug : {false, true}) {
    EnvOverride env({{"QUARN_DEBUG_MC", debug ? std::optional<std::string>("1") : std::nullopt}});
    auto started = std::make_shared<std::atomic<int>>(0);
    SendFileOptions options;
    options.hooks.resume_heartbeat = [started](std::shared_ptr<std::atomic<bool>>) -> asio::awaitable<void> {
      ++*started;
      co_return;
    };
    auto r = exchange(
        m,
        [](ScriptedRecv& rx) {
          rx.frame(FRAME_RESUME_STATE, resume_of({0xC0}));
          rx.frame(FRAME_DONE, done_of(true));
        },
        false, std::move(options));
    EXPECT_EQ(r.result, std::nullopt);
    EXPECT_EQ(started->load(), debug ? 1 : 0);
  }
}

TEST(SendExchange, EndingsTable) {
  const FileManifest m = manifest_of(10 * 65536, 65536);
  const std::string all_held = resume_of({0xFF, 0xC0});
  struct Case {
    const char* what;
    std::function<void(ScriptedRecv&)> script;
    std::optional<std::string> want;
    bool paused = false;
  };
  const Case cases[] = {
      {"paused before resume is a peer error",
       [](ScriptedRecv& rx) { rx.frame(FRAME_PROTO_ERROR, R"({"code":"paused","message":"later"})"); },
       "peer error: paused later"},
      {"stray bits", [](ScriptedRecv& rx) { rx.frame(FRAME_RESUME_STATE, resume_of({0xFF, 0xE0})); },
       "receiver sent an invalid resume bitmap"},
      {"three bytes", [](ScriptedRecv& rx) { rx.frame(FRAME_RESUME_STATE, resume_of({0xFF, 0xC0, 0})); },
       "receiver sent an invalid resume bitmap"},
      {"other kind", [](ScriptedRecv& rx) { rx.frame(FRAME_DONE, done_of(true)); }, "expected ResumeState"},
      {"root mismatch",
       [&](ScriptedRecv& rx) {
         rx.frame(FRAME_RESUME_STATE, all_held);
         rx.frame(FRAME_DONE, done_of(false));
       },
       "receiver reported root-hash mismatch"},
      {"paused during data",
       [&](ScriptedRecv& rx) {
         rx.frame(FRAME_RESUME_STATE, all_held);
         rx.frame(FRAME_PROTO_ERROR, R"({"code":"paused","message":""})");
       },
       "peer error: paused ", true},
      {"Paused in other case",
       [&](ScriptedRecv& rx) {
         rx.frame(FRAME_RESUME_STATE, all_held);
         rx.frame(FRAME_PROTO_ERROR, R"({"code":"Paused","message":"x"})");
       },
       "peer error: Paused x"},
      {"bad Done",
       [&](ScriptedRecv& rx) {
         rx.frame(FRAME_RESUME_STATE, all_held);
         rx.frame(FRAME_DONE, "{}");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = exchange(m, c.script);
    if (std::string_view(c.what) == "bad Done") {
      ASSERT_TRUE(r.result) << c.what;
      EXPECT_TRUE(r.result->starts_with("bad Done from peer: ")) << *r.result;
      continue;
    }
    EXPECT_EQ(r.result, c.want) << c.what;
    EXPECT_EQ(r.paused, c.paused) << c.what;
  }
  // Null and "" both mean nothing is held: nothing is credited, and without streams or a Done the
  // file fails.
  for (const char* resume : {R"({"haveBitmap":null})", R"({"haveBitmap":""})"}) {
    auto r = exchange(m, [&](ScriptedRecv& rx) { rx.frame(FRAME_RESUME_STATE, resume); });
    EXPECT_TRUE(r.result) << resume;
    EXPECT_EQ(r.meter->done_bytes.load(), 0u);
    EXPECT_EQ(r.meter->done_chunks.load(), 0u);
  }
}

// --- Scheduling and supervision on hand-built state.

struct State {
  std::shared_ptr<FileSendShared> s = std::make_shared<FileSendShared>();
  SendInstant t0 = SendInstant(1000s);
  explicit State(std::uint64_t chunk = 4 * MiB, std::uint64_t chunks = 1000) {
    s->manifest = manifest_of(chunk * chunks, chunk);
    s->progress = std::make_shared<ProgressMeter>();
    s->remaining->store(chunks);
    s->ack.last_ack = t0;
    s->rescue_clock = t0;
  }
  void rates(std::vector<double> r) {
    s->links->links.resize(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) s->links->links[i].rate = r[i];
  }
  void fly(std::uint64_t chunk, std::size_t link, SendInstant at) {
    s->in_flight[chunk] = InFlightEntry{at, link, false};
    if (s->links->links.size() <= link) s->links->links.resize(link + 1);
    s->links->links[link].in_flight++;
  }
};

TEST(SendScheduling, Windows) {
  EXPECT_EQ(link_window(1, 12.0 * MiB, 4 * MiB), 9u);
  EXPECT_EQ(link_window(1, 100.0 * MiB, 4 * MiB), 32u);
  EXPECT_EQ(link_window(1, 1024.0, 4 * MiB), 1u);
  EXPECT_EQ(link_window(1, 0.0, 4 * MiB), 1u);
  // Link 0 opens at 4 chunks, keeps at least 2 and at most 32 once measured.
  EXPECT_EQ(link_window(0, 0.0, 4 * MiB), 4u);
  EXPECT_EQ(link_window(0, 1024.0, 4 * MiB), 2u);
  EXPECT_EQ(link_window(0, 12.0 * MiB, 4 * MiB), 9u);
  EXPECT_EQ(link_window(0, 1000.0 * MiB, 4 * MiB), 32u);

  State st;
  st.rates({50.0 * MiB, 0.0});
  st.fly(7, 0, st.t0);
  EXPECT_TRUE(may_take_chunk(*st.s, 1));  // lots of work left
  EXPECT_TRUE(claim_chunk_slot(*st.s, 1, 8));
  EXPECT_FALSE(may_take_chunk(*st.s, 1));  // unmeasured: one chunk at most
  EXPECT_FALSE(claim_chunk_slot(*st.s, 1, 9));
  EXPECT_EQ(st.s->queue->indices.front(), 9u);
  requeue_chunk(*st.s, 8);
  EXPECT_EQ(st.s->links->links[1].in_flight, 0u);
  EXPECT_EQ(st.s->queue->indices.front(), 8u);
}

// A link that carries every data worker (a bond whose data streams all go to its one direct
// subflow) is the whole transfer: it gets link 0's window, measured or not. Once another link has
// a worker too, the windows of a second link apply again.
TEST(SendScheduling, ALinkCarryingEveryWorkerHasLinkZerosWindow) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> workers;  // per link
    std::size_t link;
    bool sole;
  };
  const Case cases[] = {
      {"every worker on link 1", {0, 3}, 1, true},
      {"every worker on link 2", {0, 0, 5}, 2, true},
      {"link 0 has workers too", {1, 3}, 1, false},
      {"another data link has workers", {0, 3, 1}, 1, false},
      {"no worker on the link", {0, 0}, 1, false},
      {"a link beyond the table", {0, 3}, 4, false},
  };
  for (const Case& c : cases) {
    std::vector<LinkStat> links(c.workers.size());
    for (std::size_t i = 0; i < links.size(); ++i) links[i].workers = c.workers[i];
    EXPECT_EQ(sole_worker_link(links, c.link), c.sole) << c.what;
    EXPECT_EQ(window_on(links, c.link, 4 * MiB), c.sole ? 4u : 1u) << c.what;
  }

  // Unmeasured, it takes the opening 4 chunks, then waits for their acknowledgements.
  State st;
  st.rates({0.0, 0.0});
  st.s->links->links[1].workers = 16;
  for (std::uint64_t chunk = 0; chunk < 4; ++chunk) {
    ASSERT_TRUE(may_take_chunk(*st.s, 1)) << chunk;
    ASSERT_TRUE(claim_chunk_slot(*st.s, 1, chunk)) << chunk;
  }
  EXPECT_FALSE(may_take_chunk(*st.s, 1));
  EXPECT_FALSE(claim_chunk_slot(*st.s, 1, 4));
  st.s->links->links[1].rate = 12.0 * MiB;  // measured: a window of 9
  for (std::uint64_t chunk = 4; chunk < 9; ++chunk) ASSERT_TRUE(claim_chunk_slot(*st.s, 1, chunk)) << chunk;
  EXPECT_FALSE(may_take_chunk(*st.s, 1));
  EXPECT_FALSE(claim_chunk_slot(*st.s, 1, 9));
}

// Workers of one link take chunks in the order they began to wait, so every stream carries frames
// in turn; a worker in another link's queue does not hold this one up.
TEST(SendScheduling, WorkersOfALinkTakeChunksInTurn) {
  State st;
  EXPECT_TRUE(take_turn(*st.s, 1, 7));
  EXPECT_FALSE(take_turn(*st.s, 1, 8));
  EXPECT_FALSE(take_turn(*st.s, 1, 9));
  EXPECT_TRUE(take_turn(*st.s, 0, 9));  // its own queue on link 0
  EXPECT_TRUE(take_turn(*st.s, 1, 7));  // asking again keeps its place
  EXPECT_TRUE(others_waiting(*st.s, 1, 7));
  leave_turn(*st.s, 1, 7);
  EXPECT_FALSE(take_turn(*st.s, 1, 9));
  EXPECT_TRUE(take_turn(*st.s, 1, 8));
  leave_turn(*st.s, 1, 8);
  leave_turn(*st.s, 1, 9);
  EXPECT_FALSE(others_waiting(*st.s, 1, 7));
  leave_turn(*st.s, 5, 1);  // a link never seen: nothing to leave
}

// A stream that stopped moving is given up when its chunk waits past its link's bound while two
// others are acknowledged: every chunk it holds goes back to the queue front, oldest first; its
// worker is marked to end. Copies, and chunks without acknowledgements of others, are left alone.
// The pacer's time, moved by hand.
class HandClock final : public PaceClock {
 public:
  SendInstant t = SendInstant(1000s);
  SendInstant now() override { return t; }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    t += d;
    co_return;
  }
};

// The workers of a file paced at 4 Mbit/s take a chunk only while the pacer owes less than a whole
// one: no chunk taken waits for its turn longer than two chunks take at the rate (a receiver gives
// up a stream that stays silent far less long than the four chunks of four streams took). As
// turns pass, the next chunks are taken, and the file still goes at the rate.
TEST(SendScheduling, APacedFileTakesNoChunkThatWaitsBehindMoreThanOne) {
  constexpr std::uint64_t chunk = 4 * MiB;
  constexpr std::uint64_t rate = 500'000;
  State st(chunk, 6);
  HandClock clock;
  st.s->clock = &clock;
  set_pace_rate(*st.s->progress, rate, clock.t);
  for (std::uint64_t i = 0; i < 6; ++i) st.s->queue->indices.push_back(i);
  st.rates({0.0});
  st.s->links->links[0].workers = 4;
  const auto chunk_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(chunk) / rate));
  // Each worker as it asks: takes the front chunk while it may, and waits for its turn.
  std::vector<SendInstant> goes_out;
  const auto take_while_allowed = [&] {
    while (may_take_chunk(*st.s, 0)) {
      const auto next = take_front(*st.s);
      if (!next) return;
      ASSERT_TRUE(claim_chunk_slot(*st.s, 0, *next, goes_out.size()));
      const auto turn = pace_reserve(*st.s->progress, chunk, clock.t);
      EXPECT_LE(turn, 2 * chunk_time) << "chunk " << *next;
      goes_out.push_back(clock.t + turn);
    }
  };
  take_while_allowed();
  EXPECT_EQ(goes_out.size(), 2u);
  // Each chunk acknowledged as it goes out frees its slot; the others are taken in turn.
  for (std::size_t sent = 0; sent < goes_out.size(); ++sent) {
    clock.t = std::max(clock.t, goes_out[sent]);
    st.s->in_flight.erase(sent);
    --st.s->links->links[0].in_flight;
    take_while_allowed();
  }
  ASSERT_EQ(goes_out.size(), 6u);
  EXPECT_TRUE(st.s->queue->indices.empty());
  // Six chunks with one second's bytes in the bucket at the start.
  const auto at_rate = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(6 * chunk - rate) / rate));
  EXPECT_LE(goes_out.back() - SendInstant(1000s), at_rate + 1ms);
  EXPECT_GE(goes_out.back() - SendInstant(1000s), at_rate - chunk_time);
}

// A chunk waiting for its turn at the pacer is not one its stream holds up: stamped with the time
// its turn comes, it is neither given up as stuck nor copied, however many chunks before it are
// acknowledged meanwhile.
TEST(SendScheduling, AChunkWaitingForThePacerIsNotStuck) {
  State st;
  st.rates({0.5 * MiB});
  const SendInstant now = st.t0 + 100s;
  st.s->acks.store(20);
  // Worker 3 took chunk 4 long ago and was told its turn comes in 10 s.
  st.s->in_flight[4] = InFlightEntry{now + 10s, 0, false, 3, 20};
  st.s->links->links[0].in_flight = 1;
  EXPECT_TRUE(abandon_stuck_streams(*st.s, now).empty());
  EXPECT_FALSE(pick_duplicate(*st.s, now));
  EXPECT_FALSE(pick_rescue(*st.s, st.s->links->links, now));
  EXPECT_EQ(st.s->in_flight.size(), 1u);
}

TEST(SendScheduling, AStreamThatStoppedMovingGivesItsChunksBack) {
  struct Case {
    const char* what;
    double rate;                 // of link 1
    std::chrono::seconds age;    // of worker 3's chunks
    std::uint64_t acks_since;    // acknowledgements of others since they were claimed
    bool stuck;
  };
  const Case cases[] = {
      {"measured link, past 15 s with others acknowledged", 8.0 * MiB, 16s, 2, true},
      {"measured link, inside 15 s", 8.0 * MiB, 14s, 5, false},
      {"no other acknowledgement: the path itself stalls", 8.0 * MiB, 60s, 1, false},
      {"slow link: four windows take 40 s", 1.6 * MiB, 39s, 5, false},
      {"slow link past its bound", 1.6 * MiB, 41s, 5, true},
      {"bound never beyond 45 s", 0.01 * MiB, 46s, 5, true},
      {"unmeasured link: 30 s", 0.0, 29s, 5, false},
      {"unmeasured link past 30 s", 0.0, 31s, 5, true},
  };
  for (const Case& c : cases) {
    State st;
    st.rates({0.0, c.rate});
    const SendInstant now = st.t0 + 100s;
    st.s->acks.store(10 + c.acks_since);
    st.s->in_flight[4] = InFlightEntry{now - c.age, 1, false, 3, 10};
    st.s->in_flight[6] = InFlightEntry{now - 1s, 1, false, 3, 10 + c.acks_since};
    st.s->in_flight[5] = InFlightEntry{now - 1s, 1, false, 2, 10};     // another worker's, recent
    st.s->in_flight[9] = InFlightEntry{now - 99s, 1, true, NO_WORKER, 0};  // a copy
    st.s->links->links[1].in_flight = 4;
    const auto gone = abandon_stuck_streams(*st.s, now);
    if (!c.stuck) {
      EXPECT_TRUE(gone.empty()) << c.what;
      EXPECT_EQ(st.s->in_flight.size(), 4u) << c.what;
      EXPECT_FALSE(abandoned(*st.s, 3)) << c.what;
      continue;
    }
    EXPECT_EQ(gone, std::vector<std::uint64_t>{3}) << c.what;
    EXPECT_TRUE(abandoned(*st.s, 3)) << c.what;
    EXPECT_FALSE(abandoned(*st.s, 2)) << c.what;
    EXPECT_EQ(st.s->in_flight.size(), 2u) << c.what;
    EXPECT_TRUE(st.s->in_flight.contains(5) && st.s->in_flight.contains(9)) << c.what;
    EXPECT_EQ(st.s->links->links[1].in_flight, 2u) << c.what;
    EXPECT_EQ(std::vector<std::uint64_t>(st.s->queue->indices.begin(), st.s->queue->indices.end()),
              (std::vector<std::uint64_t>{4, 6}))
        << c.what;
  }
}

TEST(SendScheduling, TailRule) {
  State st;
  st.rates({98.0 * MiB, 2.0 * MiB});
  st.fly(0, 0, st.t0);
  st.s->remaining->store(256);
  EXPECT_TRUE(may_take_chunk(*st.s, 1));
  st.s->remaining->store(175);
  EXPECT_FALSE(may_take_chunk(*st.s, 1));
  EXPECT_TRUE(may_take_chunk(*st.s, 0));
}

TEST(SendScheduling, KillHookFiresOnceAtTheFifthFrame) {
  State st;
  st.s->kill_after = 5;
  std::vector<int> fired;
  for (int i = 1; i <= 12; ++i)
    if (kill_hook_fires(*st.s)) fired.push_back(i);
  EXPECT_EQ(fired, std::vector<int>{5});
  State off;
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(kill_hook_fires(*off.s));
}

TEST(SendScheduling, StallTimeoutAndRescueSpacing) {
  AckClock c;
  EXPECT_EQ(stall_timeout(c), 12s);
  c.seen = true;
  c.ack_gap = 0.5;
  EXPECT_EQ(stall_timeout(c), 3s);
  c.ack_gap = 2.0;
  EXPECT_EQ(stall_timeout(c), 6s);
  // Half a megabyte a second in 4 MiB chunks: one acknowledgement every 8.4 s is no stall.
  c.ack_gap = 8.4;
  EXPECT_EQ(stall_timeout(c), 25'200ms);
  c.ack_gap = 100;
  EXPECT_EQ(stall_timeout(c), 120s);

  State st;
  EXPECT_FALSE(rescue_turn(*st.s, st.t0 + 500ms));
  EXPECT_TRUE(rescue_turn(*st.s, st.t0 + 501ms));
  EXPECT_FALSE(rescue_turn(*st.s, st.t0 + 900ms));
  EXPECT_TRUE(rescue_turn(*st.s, st.t0 + 1100ms));
}

TEST(SendScheduling, RescueGoesToTheFastestOtherLinkAndSingleLinkOnlyDuplicates) {
  State st;
  st.rates({10.0 * MiB, 40.0 * MiB, 20.0 * MiB});
  st.fly(3, 2, st.t0);
  st.fly(4, 2, st.t0 + 1s);
  const auto now = st.t0 + 4s;
  auto pick = pick_rescue(*st.s, st.s->links->links, now);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->chunk, 3u);
  EXPECT_EQ(pick->holder, 2u);
  EXPECT_EQ(pick->target, 1u);
  EXPECT_TRUE(st.s->in_flight.at(3).duplicate);
  EXPECT_EQ(st.s->in_flight.at(3).sent_at, now);

  State single;
  single.rates({10.0 * MiB});
  single.fly(5, 0, single.t0);
  EXPECT_FALSE(pick_rescue(*single.s, single.s->links->links, single.t0 + 10s));
  EXPECT_FALSE(pick_duplicate(*single.s, single.t0 + 3s));
  auto dup = pick_duplicate(*single.s, single.t0 + 3001ms);
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, 5u);
  EXPECT_TRUE(single.s->in_flight.at(5).duplicate);
}

TEST(SendSupervision, Acks) {
  State st(4 * MiB, 10);
  st.fly(2, 1, st.t0 - 100ms);
  EXPECT_TRUE(apply_ack(*st.s, Ack{2, 1, -5}, st.t0));
  EXPECT_FALSE(apply_ack(*st.s, Ack{2, 1, std::nullopt}, st.t0));
  EXPECT_EQ(st.s->remaining_count(), 9u);
  EXPECT_EQ(st.s->progress->done_chunks.load(), 1u);
  EXPECT_EQ(st.s->progress->done_bytes.load(), 4 * MiB);
  EXPECT_EQ(st.s->progress->peer_write_bps.load(), 0u);
  // Window started 250 ms back: not a second yet, no rate.
  const LinkStat l = st.s->links->links[1];
  EXPECT_EQ(l.window_start, st.t0 - 250ms);
  EXPECT_EQ(l.rate, 0.0);
  EXPECT_EQ(l.in_flight, 0u);

  apply_ack(*st.s, Ack{9, 1, std::int64_t{1} << 50}, st.t0);
  EXPECT_EQ(st.s->progress->peer_write_bps.load(), 1ull << 40);
  apply_ack(*st.s, Ack{9, 1, std::nullopt}, st.t0);
  EXPECT_EQ(st.s->progress->peer_write_bps.load(), 1ull << 40);

  // A duplicate-marked ack on a measured link leaves its rate and window alone.
  st.s->links->links[1].rate = 5.0 * MiB;
  st.s->links->links[1].window_start = st.t0 - 2s;
  st.s->links->links[1].window_bytes = 3;
  st.s->in_flight[4] = InFlightEntry{st.t0 - 1s, 1, true};
  EXPECT_TRUE(apply_ack(*st.s, Ack{4, 2, std::nullopt}, st.t0));
  EXPECT_EQ(st.s->links->links[1].rate, 5.0 * MiB);
  EXPECT_EQ(st.s->links->links[1].window_bytes, 3.0);
  EXPECT_EQ(st.s->remaining_count(), 8u);

  // Records: highWater is required, a null rate counts as none.
  EXPECT_FALSE(decode_ack(R"({"index":1})"));
  auto null_rate = decode_ack(R"({"index":1,"highWater":2,"dwBps":null})");
  ASSERT_TRUE(null_rate);
  EXPECT_EQ(null_rate->dw_bps, std::nullopt);
  auto arr = decode_ack(R"([1,2,3])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->dw_bps, 3);
}

TEST(SendSupervision, RedialAndRestripe) {
  std::uint32_t active = 12, budget = 3;
  auto step = on_worker_exit(true, 10, active, budget);
  EXPECT_TRUE(step.redial);
  EXPECT_EQ(active, 12u);
  EXPECT_EQ(budget, 2u);

  budget = 0;
  step = on_worker_exit(true, 10, active, budget);
  EXPECT_FALSE(step.redial);
  EXPECT_FALSE(step.end);
  EXPECT_EQ(active, 11u);

  active = 1;
  step = on_worker_exit(false, 4, active, budget);
  ASSERT_TRUE(step.end);
  EXPECT_EQ(step.end->kind, ErrorKind::ConnectionLost);
  EXPECT_EQ(step.end->message, LOST_ALL_SUBFLOWS);
  active = 1;
  EXPECT_FALSE(on_worker_exit(false, 0, active, budget).end);

  EXPECT_EQ(restripe_count(100, 4, 16, 10, 2, 3, true), 4u);
  EXPECT_EQ(restripe_count(3, 4, 16, 10, 2, 3, true), 0u);
  EXPECT_EQ(restripe_count(100, 4, 16, 10, 2, 3, false), 0u);
  EXPECT_EQ(restripe_count(100, 4, 16, 14, 2, 4, true), 2u);
  EXPECT_EQ(restripe_count(100, 4, 16, 10, 3, 3, true), 0u);
}

}  // namespace
}  // namespace quarn

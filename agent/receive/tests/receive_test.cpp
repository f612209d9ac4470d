// The per-stream receive loop over a loopback QUIC pair: indices, lengths, duplicates and their
// acknowledgements, the disk-write rate, the test interrupt, the stall line and the tag check; plus
// the acknowledgement codec, the in-flight claim and the receiver's feature words.

#include "agent/receive/receive.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/control/control_records.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "core/local_file.hpp"
#include "signal/limits.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
using namespace std::chrono_literals;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed) % 253);
  return v;
}

// One frame as the sender writes it, in either layout.
struct OutFrame {
  std::uint64_t index = 0;
  std::vector<std::uint8_t> payload;
  std::optional<Hash32> hash;  // the payload's BLAKE3 unless given
  bool compressed = false;
  std::optional<std::uint64_t> wire_len;  // a lying length prefix
};

struct Outcome {
  std::vector<Ack> acks;
  std::optional<ProtoError> error;
  bool stopped = false;
  std::string file;  // the partial file's bytes
};

class ReceiveLoopTest : public ::testing::Test {
 protected:
  Runtime rt{4};
  Identities ids = Identities::make();
  testing::TempDir dir{"quarn-recv"};
  fs::path partial = fs::path(dir.path()) / "f.quarn";
  FileManifest manifest;
  std::uint8_t codec = 0;
  std::optional<StreamTag> tag;
  std::vector<std::uint8_t> sent_tag;  // written before the frames
  std::int64_t stop_after = 0;
  // When the file's stop flag goes up: before the task starts, just after, or never.
  enum class RaiseStop { Never, Before, After } raise_stop = RaiseStop::Never;
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::shared_ptr<ResumeJournal> journal;
  // A slow path: the wire goes out `trickle_piece` bytes at a time with `trickle_gap` between
  // (0: all at once), and only its first `trickle_upto` bytes when not 0 (then silence).
  std::size_t trickle_piece = 0;
  std::chrono::milliseconds trickle_gap{0};
  std::size_t trickle_upto = 0;

  EnvOverride env;

  void set_file(std::uint64_t size, std::uint64_t chunk_size) {
    manifest.name = "f";
    manifest.size = size;
    manifest.chunk_size = chunk_size;
    manifest.chunk_count = (size + chunk_size - 1) / chunk_size;
    journal = ResumeJournal::open(fs::path(dir.path()) / "f.quarn-resume", manifest);
  }

  // Sends the frames on one data stream (then finishes it unless `hold_open`), serves it, and
  // collects the acknowledgements until the task ends.
  Outcome run(std::vector<OutFrame> frames, bool hold_open = false) {
    Outcome out;
    run_on(rt, session(std::move(frames), hold_open, out));
    auto f = read_whole_file(partial);
    out.file = f ? *f : "";
    return out;
  }

  asio::awaitable<void> session(std::vector<OutFrame> frames, bool hold_open, Outcome& out) {
    auto pair = co_await connect_quic_pair(rt, ids);
    CO_ASSERT_TRUE(pair);
    // The control stream: the sender opens it and says one byte so the receiver sees it.
    auto ctl = co_await pair.sender->open_bi();
    CO_ASSERT_TRUE(ctl);
    CO_ASSERT_TRUE(co_await send_all(*ctl->send, bytes("c")));
    auto rctl = co_await pair.receiver->accept_bi();
    CO_ASSERT_TRUE(rctl);
    std::uint8_t first = 0;
    CO_ASSERT_TRUE(co_await read_exact(*rctl->recv, std::span<std::uint8_t>(&first, 1)));

    auto data = co_await pair.sender->open_bi();
    CO_ASSERT_TRUE(data);
    // The stream opens with its tag when the file expects one (or with the bytes a test chose).
    std::vector<std::uint8_t> opening = sent_tag;
    if (opening.empty() && tag) opening.assign(tag->begin(), tag->end());
    std::vector<std::uint8_t> wire = opening;
    for (const auto& f : frames) {
      const Hash32 h = f.hash.value_or(blake3_hash(f.payload));
      const std::uint64_t len = f.wire_len.value_or(f.payload.size());
      const ChunkHeader hdr = codec == 0 ? encode_chunk_header(len, f.index, h)
                                         : encode_tagged_chunk_header(len, f.index, f.compressed, h);
      wire.insert(wire.end(), hdr.view().begin(), hdr.view().end());
      wire.insert(wire.end(), f.payload.begin(), f.payload.end());
    }
    auto writer = [](std::unique_ptr<DataStream> s, std::vector<std::uint8_t> w, bool hold, std::size_t piece,
                     std::chrono::milliseconds gap, std::size_t upto) -> asio::awaitable<void> {
      if (upto != 0 && upto < w.size()) w.resize(upto);
      if (piece == 0) piece = w.size();
      for (std::size_t at = 0; at < w.size(); at += piece) {
        if (at != 0) co_await sleep_for(gap);
        const std::size_t n = std::min(piece, w.size() - at);
        co_await send_all(*s, std::vector<std::uint8_t>(w.begin() + static_cast<std::ptrdiff_t>(at),
                                                        w.begin() + static_cast<std::ptrdiff_t>(at + n)));
      }
      if (!hold) co_await s->finish();
      // Held open: keep the half alive until the connection ends.
      if (hold) co_await sleep_for(3600s);
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, writer(std::move(data->send), std::move(wire), hold_open, trickle_piece, trickle_gap, trickle_upto),
                   asio::detached);
    auto accepted = co_await pair.receiver->accept_bi();
    CO_ASSERT_TRUE(accepted);

    auto file = open_positional_file(partial, OpenMode::CreateReadWrite);
    CO_ASSERT_TRUE(file);
    FileStreamShared s;
    s.stream = std::move(accepted->recv);
    s.manifest = manifest;
    s.codec = codec;
    s.stream_tag = tag;
    s.destination = std::make_shared<ChunkDestination>(ChunkDestination{std::shared_ptr<PositionalFile>(std::move(*file)), manifest});
    s.journal = journal;
    s.progress = meter;
    s.control_writer = std::make_shared<SharedControlSend>();
    s.control_writer->send = std::move(rctl->send);
    s.in_flight = std::make_shared<InFlight>();
    auto error = std::make_shared<FileErrorSlot>();
    auto stop = std::make_shared<StopFlag>();
    s.file_error = error;
    s.stop = stop;
    s.stop_after_chunks = stop_after;
    s.notice = [this](std::string_view line) {
      std::lock_guard lock(notes_mutex);
      notes += std::string(line) + "\n";
    };
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_f = ended->get_future();
    auto control = s.control_writer;
    if (raise_stop == RaiseStop::Before) stop->set();
    spawn_file_stream_task(ex, std::move(s), [ended] { ended->set_value(); });
    if (raise_stop == RaiseStop::After) stop->set();
    CO_ASSERT_TRUE(co_await await_ready(ended_f));
    // The task has ended: drop the receiver's control half so the reader below sees the end.
    co_await control->send->finish();
    control->send.reset();
    for (;;) {
      auto frame = co_await read_frame(*ctl->recv);
      if (!frame) break;
      EXPECT_EQ(frame->kind, FRAME_ACK);
      auto ack = decode_ack(std::string_view(reinterpret_cast<const char*>(frame->body.data()), frame->body.size()));
      EXPECT_TRUE(ack);
      if (ack) out.acks.push_back(*ack);
    }
    out.error = error->get();
    out.stopped = stop->is_set();
    pair.receiver->close(0, bytes("bye"));
  }

  // A tagged stream of a 4 KiB file that stays open and sends nothing, under a chunk timeout of
  // `timeout_secs`: the outcome and the lines the task told its notice sink.
  std::pair<Outcome, std::string> run_silent(const char* timeout_secs) {
    set_file(4096, 1024);
    env.set("QUARN_CHUNK_TIMEOUT_SECS", timeout_secs);
    tag = StreamTag{};
    tag->fill(3);
    Outcome out = run({}, true);
    std::lock_guard lock(notes_mutex);
    return {std::move(out), std::exchange(notes, std::string())};
  }

  std::mutex notes_mutex;
  std::string notes;
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> index_and_high(const std::vector<Ack>& acks) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& a : acks) out.emplace_back(a.index, a.high_water);
  return out;
}

std::string file_of(const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::string s;
  for (const auto& c : chunks) s.append(c.begin(), c.end());
  return s;
}

TEST_F(ReceiveLoopTest, ChunksAreCommittedAndEveryFrameIsAcknowledged) {
  set_file(2500, 1024);
  auto c0 = pattern(1024, 1), c1 = pattern(1024, 2), c2 = pattern(452, 3);
  Outcome out = run({{0, c0}, {2, c2}, {0, c0}, {1, c1}});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(index_and_high(out.acks), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {2, 2}, {0, 2}, {1, 3}}));
  EXPECT_TRUE(out.stopped) << "the completing chunk raises stop";
  EXPECT_EQ(out.file, file_of({c0, c1, c2}));
  EXPECT_EQ(meter->write_bytes.load(), 2500u);
  EXPECT_EQ(meter->done_chunks.load(), 3u);
  EXPECT_EQ(meter->session_bytes.load(), 2500u);
  EXPECT_TRUE(journal->journal_complete());
}

TEST_F(ReceiveLoopTest, IndexAtOrBeyondTheChunkCountIsABadFrame) {
  struct Case {
    std::uint64_t size;
    std::uint64_t index;
  };
  for (const Case c : {Case{2048, 2}, Case{0, 0}, Case{2048, std::uint64_t{1} << 63}}) {
    set_file(c.size, 1024);
    Outcome out = run({{c.index, pattern(10, 1)}});
    ASSERT_TRUE(out.error) << c.index;
    EXPECT_EQ(out.error->code, "bad_frame");
    EXPECT_EQ(out.error->message, fmt::format("invalid frame index={}", c.index));
    EXPECT_TRUE(out.stopped);
    EXPECT_TRUE(out.acks.empty());
  }
}

TEST_F(ReceiveLoopTest, LastChunkOfATenMebibyteFileExpectsTwoMebibytes) {
  set_file(10u << 20, 4u << 20);
  Outcome out = run({{2, pattern(4u << 20, 1)}});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "bad_frame");
  EXPECT_EQ(out.error->message, "invalid frame index=2 (bad length)");
  EXPECT_EQ(journal->done_chunks(), 0u);

  set_file(10u << 20, 4u << 20);
  out = run({{2, pattern(2u << 20, 1)}});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(index_and_high(out.acks), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 1}}));
}

TEST_F(ReceiveLoopTest, OverlongLengthEndsTheTaskWithNothingRecorded) {
  set_file(4096, 1024);
  OutFrame f{0, pattern(1025, 1)};
  Outcome out = run({f});
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.stopped);
  EXPECT_TRUE(out.acks.empty());
  EXPECT_EQ(journal->done_chunks(), 0u);
}

TEST_F(ReceiveLoopTest, CompressedFramesInTheFlaggedLayout) {
  set_file(2048, 1024);
  codec = 1;
  auto c0 = pattern(1024, 4), c1 = pattern(1024, 5);
  std::vector<std::uint8_t> z(ZSTD_compressBound(c0.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), c0.data(), c0.size(), 1));
  Outcome out = run({{0, z, blake3_hash(c0), true}, {1, c1}});
  EXPECT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.file, file_of({c0, c1}));
  EXPECT_EQ(out.acks.size(), 2u);
}

TEST_F(ReceiveLoopTest, HashMismatchIsRecordedAndNotAcknowledged) {
  set_file(2048, 1024);
  Hash32 bad{};
  Outcome out = run({{0, pattern(1024, 1)}, {1, pattern(1024, 2), bad}});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "hash_mismatch");
  EXPECT_EQ(out.error->message, "chunk 1 hash mismatch");
  EXPECT_EQ(out.acks.size(), 1u);
}

TEST_F(ReceiveLoopTest, DiskWriteRateAppearsOnceEnoughWasWritten) {
  set_file(4096, 1024);
  Outcome out = run({{0, pattern(1024, 1)}});
  ASSERT_EQ(out.acks.size(), 1u);
  EXPECT_FALSE(out.acks[0].dw_bps);
  meter->write_ns = 100'000'000;
  meter->write_bytes = 9u << 20;
  out = run({{1, pattern(1024, 1)}});
  ASSERT_EQ(out.acks.size(), 1u);
  ASSERT_TRUE(out.acks[0].dw_bps);
  // The commit's own time and bytes were added before the rate was taken.
  const double want = static_cast<double>(meter->write_bytes.load()) / (static_cast<double>(meter->write_ns.load()) / 1e9);
  EXPECT_NEAR(static_cast<double>(*out.acks[0].dw_bps), want, 1.0);
}

TEST_F(ReceiveLoopTest, StopAfterChunksInterruptsFreshAndResumedFiles) {
  set_file(8 * 1024, 1024);
  stop_after = 3;
  Outcome out = run({{0, pattern(1024, 1)}, {1, pattern(1024, 2)}, {2, pattern(1024, 3)}, {3, pattern(1024, 4)}});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "test_interrupt");
  EXPECT_EQ(out.error->message, "simulated interruption");
  EXPECT_EQ(index_and_high(out.acks), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 2}}));
  EXPECT_EQ(journal->done_chunks(), 3u);

  // Resumed with three chunks held: duplicates pass, the first new commit interrupts.
  out = run({{1, pattern(1024, 2)}, {5, pattern(1024, 6)}, {6, pattern(1024, 7)}});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "test_interrupt");
  EXPECT_EQ(index_and_high(out.acks), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}}));
  EXPECT_EQ(journal->done_chunks(), 4u);
}

TEST_F(ReceiveLoopTest, SilentStreamIsDroppedWithTheStallLine) {
  const auto [out, err] = run_silent("1");
  EXPECT_NE(err.find("[recv] data stream stalled (no frame for 1s); dropping subflow\n"), std::string::npos) << err;
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.acks.empty());
}

// A stream whose frames each take longer than the stall window but whose bytes keep coming (a
// lossy, distant TCP lane) is read to its end; one that goes silent, even half-way through a
// frame, is dropped once a whole window passes without a byte.
TEST_F(ReceiveLoopTest, ASlowStreamIsKeptWhileItsBytesComeAndDroppedWhenTheyStop) {
  struct Case {
    const char* name;
    std::size_t upto;  // bytes sent before silence; 0: the whole wire, then its end
    bool dropped;
  };
  const Case cases[] = {
      {"slow but steady to the end", 0, false},
      // A plain frame of 1 KiB is 1066 bytes on the wire.
      {"silent half-way through the second frame", 1066 + 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a file of its own.
    fs::remove(partial);
    fs::remove(fs::path(dir.path()) / "f.quarn-resume");
    set_file(2048, 1024);
    env.set("QUARN_CHUNK_TIMEOUT_SECS", "2");
    // Each 1 KiB frame comes in 96-byte pieces 250 ms apart: about 3 s a frame, against a
    // window of 2 s, with a byte in every eighth of it.
    trickle_piece = 96;
    trickle_gap = 250ms;
    trickle_upto = c.upto;
    Outcome out = run({{0, pattern(1024, 1)}, {1, pattern(1024, 2)}}, c.upto != 0);
    std::string err;
    {
      std::lock_guard lock(notes_mutex);
      err = std::exchange(notes, std::string());
    }
    EXPECT_FALSE(out.error) << out.error->message;
    const bool stalled = err.find("[recv] data stream stalled (no frame for 2s); dropping subflow\n") != std::string::npos;
    EXPECT_EQ(stalled, c.dropped) << err;
    if (c.dropped) {
      EXPECT_EQ(index_and_high(out.acks), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));
    } else {
      EXPECT_EQ(index_and_high(out.acks), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 2}}));
      EXPECT_TRUE(out.file == file_of({pattern(1024, 1), pattern(1024, 2)})) << out.file.size() << " bytes";
    }
  }
}

// The file ends (complete elsewhere, failed or paused) while this stream is silent and open: the
// task ends at once, whether the flag went up before it started waiting or while it waited, and
// says nothing of a stall.
TEST_F(ReceiveLoopTest, ASilentStreamEndsWhenTheFileStops) {
  for (RaiseStop when : {RaiseStop::Before, RaiseStop::After}) {
    SCOPED_TRACE(when == RaiseStop::Before ? "before" : "after");
    raise_stop = when;
    const auto [out, err] = run_silent("3600");
    EXPECT_EQ(err.find("stalled"), std::string::npos) << err;
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.acks.empty());
    EXPECT_TRUE(out.stopped);
  }
}

TEST_F(ReceiveLoopTest, WrongStreamTagIsABadFrame) {
  set_file(4096, 1024);
  tag = StreamTag{};
  tag->fill(3);
  sent_tag.assign(16, 4);
  Outcome out = run({{0, pattern(1024, 1)}});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "bad_frame");
  EXPECT_EQ(out.error->message, "stream tag mismatch");
  EXPECT_TRUE(out.acks.empty());
}

TEST(ReceiveParts, DiskWriteRateSpacing) {
  ProgressMeter m;
  m.write_ns = 50'000'000;
  m.write_bytes = 100u << 20;
  EXPECT_FALSE(dw_rate_to_report(m, 10'000)) << "50 ms is not more than 50 ms";
  m.write_ns = 50'000'001;
  m.write_bytes = 8u << 20;
  EXPECT_FALSE(dw_rate_to_report(m, 10'000)) << "8 MiB is not more than 8 MiB";
  m.write_bytes = (8u << 20) + 1;
  m.write_ns = 1'000'000'000;
  EXPECT_EQ(dw_rate_to_report(m, 10'000), std::optional<std::int64_t>((8 << 20) + 1));
  EXPECT_FALSE(dw_rate_to_report(m, 10'299));
  EXPECT_TRUE(dw_rate_to_report(m, 10'300));
  EXPECT_EQ(m.write_report_ms.load(), 10'300u);
}

TEST(ReceiveParts, AckCodec) {
  EXPECT_EQ(encode_ack({3, 4, std::nullopt}), "{\"index\":3,\"highWater\":4}");
  EXPECT_EQ(encode_ack({3, 4, -1}), "{\"index\":3,\"highWater\":4,\"dwBps\":-1}");
  auto a = decode_ack("{\"highWater\":4,\"x\":1,\"index\":3,\"dwBps\":77}");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Ack{3, 4, 77}));
  EXPECT_EQ(*decode_ack("[3,4]"), (Ack{3, 4, std::nullopt}));
  EXPECT_FALSE(decode_ack("{\"index\":3}"));
  EXPECT_FALSE(decode_ack("{\"index\":3,\"index\":3,\"highWater\":1}"));
}

TEST(ReceiveParts, ClaimChunkSkipsHeldAndInFlightChunks) {
  testing::TempDir dir{"quarn-claim"};
  FileManifest m;
  m.chunk_count = 4;
  m.chunk_size = 1024;
  m.size = 4096;
  auto j = ResumeJournal::open(fs::path(dir.path()) / "s", m);
  InFlight in_flight;
  EXPECT_TRUE(claim_chunk(*j, in_flight, 1));
  EXPECT_FALSE(claim_chunk(*j, in_flight, 1)) << "another stream holds it";
  release_chunk(in_flight, 1);
  EXPECT_TRUE(claim_chunk(*j, in_flight, 1));
  release_chunk(in_flight, 1);
  ASSERT_TRUE(j->mark_chunk_done(2));
  EXPECT_FALSE(claim_chunk(*j, in_flight, 2)) << "already held";
}

TEST(ReceiveParts, FirstRecordedErrorStays) {
  FileErrorSlot slot;
  EXPECT_TRUE(slot.record({"hash_mismatch", "chunk 1 hash mismatch"}));
  EXPECT_FALSE(slot.record({"io_error", "later"}));
  EXPECT_EQ(slot.get()->code, "hash_mismatch");
}

TEST(ReceiveParts, AdvertisedFeatures) {
  const std::vector<std::string> all = {"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite"};
  EXPECT_EQ(advertised_features({}), all);
  EXPECT_EQ(advertised_features({"fec"}),
            (std::vector<std::string>{"redial", "zstd", "lz4", "cv", "cvlayer", "st-invite"}));
  Limits limits;
  limits.plan = "free";
  limits.disabled_caps = {"fec"};
  store_last_limits(limits);
  EXPECT_EQ(advertised_features().size(), 6u);
  reset_signal_cache();
  EXPECT_EQ(advertised_features(), all);
}

TEST(ReceiveParts, StopAfterChunksFromTheEnvironment) {
  EnvOverride env;
  for (auto [value, want] : std::vector<std::pair<const char*, std::int64_t>>{{"3", 3}, {"0", 0}, {"-2", 0}, {"x", 0}, {"", 0}}) {
    env.set("QUARN_TEST_STOP_AFTER_CHUNKS", value);
    EXPECT_EQ(stop_after_chunks_from_env(), want) << value;
  }
  env.unset("QUARN_TEST_STOP_AFTER_CHUNKS");
  EXPECT_EQ(stop_after_chunks_from_env(), 0);
}

}  // namespace
}  // namespace quarn

// The command-line send attempt against a scripted receiver over a loopback QUIC connection, with
// the per-file sender and the end-of-transfer reports replaced by recorders.

#include "agent/jobs/send_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <fmt/core.h>

#include "agent/catalog/catalog_offer.hpp"
#include "agent/catalog/peer_records.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "signal/limits.hpp"
#include "signal/message.hpp"
#include "tests/support/process.hpp"
#include "transport/frame.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
using namespace std::chrono_literals;

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Notes each report as text in call order, so tests can compare the whole sequence at once. The
// mutex is needed because the calls come from runtime threads; the tests read the fields without
// it, after run() has returned.
struct Recorder final : TransferReport {
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<TransferSummary> summary;
  ledger::Bottleneck report_bottleneck(ProgressMeter&, bool sending, double, std::string_view route_label) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("bottleneck({}, {})", sending ? "sending" : "receiving", route_label));
    // A fixed verdict other than None, so a test can check that this answer is what ends up in the
    // transfer's summary.
    return ledger::Bottleneck::Network;
  }
  void nic_hint(ProgressMeter&, bool applies, bool direct) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("nic_hint({}, {})", applies, direct));
  }
  void record_transfer(const LedgerRoute& route, const ProgressMeter&, TransferSummary s) override {
    std::lock_guard lock(mu);
    calls.push_back("record_transfer(" + route.label + ")");
    summary = std::move(s);
  }
};

// The receiver's side of one attempt: the control stream's halves and the frames read so far.
using Script = std::function<asio::awaitable<void>(BiStream&, std::vector<ControlFrame>&)>;

// `body` is a reference and the view points into it, so the caller must await this at once and
// keep the string until then. A failed write is noted with EXPECT because gtest's ASSERT macros
// contain a plain return, which a coroutine does not allow.
asio::awaitable<void> write_body(BiStream& s, std::uint8_t kind, const std::string& body) {
  const ByteView view = bytes(body);
  auto op = write_frame(*s.send, kind, view);
  auto r = co_await std::move(op);
  EXPECT_TRUE(r) << r.error().message;
}

// Reads one frame into `frames`; false at the end of the stream or on a failure.
asio::awaitable<bool> take_frame(BiStream& s, std::vector<ControlFrame>& frames) {
  auto op = read_frame(*s.recv);
  auto f = co_await std::move(op);
  if (!f) co_return false;
  frames.push_back(std::move(*f));
  co_return true;
}

// Answers the catalog with `reply` (kind and body), then reads what follows to the stream's end.
Script answer(std::uint8_t kind, std::string reply) {
  // The reply is captured by value, since the script runs long after answer() has returned. The
  // sending half is not ended here, so the sender does not take this receiver for one that has
  // left.
  return [kind, reply](BiStream& s, std::vector<ControlFrame>& frames) -> asio::awaitable<void> {
    if (!co_await take_frame(s, frames)) co_return;
    co_await write_body(s, kind, reply);
    // Reading on is what lets a test see frames sent after the catalog, such as a refusal of the
    // selection.
    while (co_await take_frame(s, frames)) {
    }
  };
}

Script select(Select sel) { return answer(FRAME_SELECT, encode_select(sel)); }

// Answers the catalog with `replies` in turn, ends its side when `ends` (as the command-line
// receiver does once its files are in), then reads what follows to the stream's end.
Script replies(std::vector<std::pair<std::uint8_t, std::string>> frames_out, bool ends) {
  return [frames_out, ends](BiStream& s, std::vector<ControlFrame>& frames) -> asio::awaitable<void> {
    if (!co_await take_frame(s, frames)) co_return;
    // All replies go out without waiting for files in between, so a later selection may already be
    // queued while the sender still serves an earlier one.
    for (const auto& [kind, body] : frames_out) co_await write_body(s, kind, body);
    if (ends) {
      // Ends only the direction towards the sender. The other half stays open, and the loop below
      // keeps reading from it.
      auto finishing = s.send->finish();
      (void)co_await std::move(finishing);
    }
    while (co_await take_frame(s, frames)) {
    }
  };
}
// Builds a selection by index alone, without the flag for all files and without any feature words.
std::pair<std::uint8_t, std::string> select_frame(std::vector<std::int64_t> indices) {
  return {FRAME_SELECT, encode_select(Select{std::move(indices), false, {}})};
}

// Holds the inputs of an attempt, which a test sets before run(), and the recorders it reads
// afterwards. Each run() makes a new connection, but `sent`, the recorder and the meter carry
// over, so a test with several cases has to clear what it compares.
class SendPathsTest : public ::testing::Test {
 protected:
  Runtime rt{4};
  Identities ids = Identities::make();
  TempDir dir{"quarn-send-paths"};
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Guards `sent`, which the replaced file sender fills from runtime threads.
  std::mutex mu;
  std::vector<FileSend> sent;
  // Errors the replaced file sender returns, by file index. An index without an entry succeeds,
  // and an entry stays in force for every later selection of that file.
  std::map<std::uint64_t, Error> failures;
  std::vector<fs::path> paths;
  bool relayed = false;
  bool receiver_ends = true;  // false: the script only ends when the connection closes
  CompressionChoice compression;
  WebSeedTable web_seeds;

  EnvOverride env;

  // The plan limits are set through a free function and not held by the fixture, so without this
  // the 10-byte limit of one test would reach the tests after it.
  void TearDown() override { clear_hub_plan(); }

  // The content repeats the alphabet and depends on the size alone: 10 bytes are "abcdefghij",
  // which the catalog test hashes by hand.
  fs::path add_file(const std::string& rel, std::size_t size) {
    const fs::path p = fs::path(dir.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return p;
  }
  // Each file is one byte longer than the one before, so a byte total shows which files were
  // counted: files 1 and 3 give 101 + 103 = 204.
  void offer_files(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) paths.push_back(add_file(fmt::format("f{}.bin", i), 100 + i));
  }

  struct Run {
    // Starts as a failure, so a run that stops before the sender has ended cannot pass for a
    // success.
    Result<void> result = fail(ErrorKind::Other, "not run");
    std::vector<ControlFrame> frames;
  };

  HashOfferOptions hashing;

  Run run(Script script) { return run(std::move(script), rt); }
  // Plays one whole attempt: it connects a pair, starts send_paths on one end and the script on
  // the other, waits for both, closes, and returns the sender's result with the frames the script
  // read. A test that needs its own runtime passes it here.
  Run run(Script script, Runtime& on) {
    Run out;
    run_on(on, [&]() -> asio::awaitable<void> {
      QuicPair pair = co_await connect_quic_pair(on, ids);
      CO_ASSERT_TRUE(pair);
      EstablishedSession session;
      session.conn = pair.sender;
      session.relayed = relayed;
      session.peer_fingerprint = ids.server.fingerprint;

      SendPathsOptions options;
      options.report = recorder;
      options.hashing = hashing;
      options.web_seeds = web_seeds;
      // Replaces the per-file sender: it notes the request first and then answers from `failures`,
      // so a file that fails still appears in `sent`. Nothing is awaited while the lock is held.
      options.send_file = [this](FileSend f) -> asio::awaitable<Result<void>> {
        std::lock_guard lock(mu);
        sent.push_back(f);
        if (auto it = failures.find(f.index); it != failures.end()) co_return std::unexpected(it->second);
        co_return Result<void>{};
      };
      auto result = std::make_shared<std::promise<Result<void>>>();
      auto result_future = result->get_future();
      asio::co_spawn(on.executor(), send_paths(paths, session, meter, compression, std::move(options)),
                     [result](std::exception_ptr e, Result<void> r) {
                       result->set_value(e ? Result<void>(fail(ErrorKind::Other, "exception")) : std::move(r));
                     });
      auto script_done = std::make_shared<std::promise<void>>();
      auto script_future = script_done->get_future();
      auto receiver = [&, script_done]() -> asio::awaitable<void> {
        auto accepted = co_await pair.receiver->accept_bi();
        // If no stream arrives the script is skipped, but the promise is still set, so the waits
        // on it end.
        if (accepted) co_await script(*accepted, out.frames);
        script_done->set_value();
      };
      asio::co_spawn(on.executor(), receiver(), asio::detached);
      const bool sender_ended = co_await await_ready(result_future);
      // The script has to finish while the connection is still open, because closing could cut off
      // frames it has not read yet. Tests in which the stream does not end by itself switch this
      // off.
      if (receiver_ends) {
        const bool script_ended = co_await await_ready(script_future);
        EXPECT_TRUE(script_ended) << "the receiver script did not end";
      }
      pair.sender->close(0, bytes("test over"));
      pair.receiver->close(0, bytes("test over"));
      // Waits once more, now that the closes have ended any read still pending. The script writes
      // into `out.frames` and uses this coroutine's locals, so it must be over before they are
      // returned or destroyed.
      co_await await_ready(script_future);
      // Checked only after the closes, so a sender that hangs still has its connection taken down.
      CO_ASSERT_TRUE(sender_ended);
      out.result = result_future.get();
    }());
    return out;
  }

  // Indices in the order the files were handed to the sender, with repeats kept.
  std::vector<std::uint64_t> sent_indices() {
    std::vector<std::uint64_t> out;
    for (const auto& f : sent) out.push_back(f.index);
    return out;
  }
};

TEST_F(SendPathsTest, CatalogJsonIsExactAndAnEmptySelectionSucceedsQuietly) {
  paths = {add_file("a.bin", 10), add_file("b.bin", 20)};
  // Only one of the two files has a seed. The other must appear as an empty string, which keeps
  // the list in step with the files.
  web_seeds = {{"b.bin", "https://seed.example/b.bin"}};
  Run r = run(select(Select{}));
  ASSERT_TRUE(r.result) << r.result.error().message;
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, FRAME_CATALOG);
  const std::string body = text_of(r.frames[0].body);
  auto catalog = decode_catalog(body);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->transfer_id.size(), 32u);
  EXPECT_EQ(catalog->transfer_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(catalog->files.size(), 2u);
  // The transfer id is not known beforehand, so it is taken from the decoded catalog and put into
  // the expected text. Everything else is compared byte for byte, including the order of the keys
  // and the absence of a list of empty folders.
  const std::string want = fmt::format(
      "{{\"transferId\":\"{}\",\"files\":[{},{}],\"features\":[\"redial\",\"skip-changed\"],"
      "\"webSeeds\":[\"\",\"https://seed.example/b.bin\"]}}",
      catalog->transfer_id, encode_file_manifest(catalog->files[0]), encode_file_manifest(catalog->files[1]));
  EXPECT_EQ(body, want);
  EXPECT_EQ(catalog->files[0].name, "a.bin");
  EXPECT_EQ(catalog->files[0].size, 10u);
  EXPECT_EQ(catalog->files[0].chunk_size, 4u << 20);
  // A file of a single chunk has the plain BLAKE3 hash of its content as its root.
  EXPECT_EQ(catalog->files[0].root_hash, blake3_hash(std::span<const std::uint8_t>(
                                             reinterpret_cast<const std::uint8_t*>("abcdefghij"), 10)));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(SendPathsTest, EmptyFoldersAreListedAndListsWithoutEntriesLeftOut) {
  paths = {add_file("a.bin", 3)};
  fs::create_directories(fs::path(dir.path()) / "d" / "e");
  // The folder holds nothing but the empty `e`, so only the deepest path "d/e" is listed and not
  // "d" as well. No seeds are set, and that key is left out entirely.
  paths.push_back(fs::path(dir.path()) / "d");
  Run r = run(select(Select{}));
  ASSERT_TRUE(r.result) << r.result.error().message;
  ASSERT_EQ(r.frames.size(), 1u);
  const std::string body = text_of(r.frames[0].body);
  auto catalog = decode_catalog(body);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(body, fmt::format("{{\"transferId\":\"{}\",\"files\":[{}],\"features\":[\"redial\",\"skip-changed\"],\"emptyDirs\":[\"d/e\"]}}",
                              catalog->transfer_id, encode_file_manifest(catalog->files[0])));
}

TEST_F(SendPathsTest, SelectionOrderAndReports) {
  offer_files(5);
  // The receiver ends its side because only two of the five files are chosen; otherwise the
  // attempt would wait for another selection.
  Run r = run(replies({{FRAME_SELECT, encode_select(Select{{3, 1, 3}, false, {"cv"}})}}, true));
  ASSERT_TRUE(r.result) << r.result.error().message;
  // Within one selection the indices are put in rising order and the repeated 3 is sent once.
  EXPECT_EQ(sent_indices(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(meter->total_bytes.load(), 101u + 103u);
  EXPECT_EQ(meter->total_chunks.load(), 2u);
  EXPECT_EQ(recorder->calls,
            (std::vector<std::string>{"bottleneck(sending, quic-direct)", "nic_hint(true, true)", "record_transfer(quic-direct)"}));
  ASSERT_TRUE(recorder->summary);
  // The verdict returned by report_bottleneck is passed on to record_transfer, which is why the
  // order of the calls above matters.
  EXPECT_EQ(recorder->summary->verdict, ledger::Bottleneck::Network);
  EXPECT_EQ(recorder->summary->chunk_size, 4u << 20);
  EXPECT_EQ(recorder->summary->streams, 8u);
  ASSERT_EQ(sent.size(), 2u);
  // The receiver named "cv" but not "redial", and each mode follows its own word.
  EXPECT_TRUE(sent[0].cv);
  EXPECT_FALSE(sent[0].redial);
  EXPECT_EQ(sent[0].transfer_id, sent[1].transfer_id);
  EXPECT_EQ(sent[0].manifest.name, "f1.bin");
}

// A receiver that stays open selects again after a served selection; the attempt ends once every
// offered file was served or the receiver ends its side, and reports once.
TEST_F(SendPathsTest, FurtherSelectionsAreServedUntilTheOfferOrTheReceiverIsDone) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::string>> frames;
    bool ends;
    std::vector<std::uint64_t> sent;
    std::string error;  // empty: success
    std::uint64_t total_bytes;
  };
  const std::string note = "{\"pubIp\":\"192.0.2.1\"}";
  const std::string pause = encode_proto_error(ProtoError{"paused", "__quarn_paused__"});
  // The files have 100, 101 and 102 bytes, so the full offer is 303. An index repeated in a later
  // selection is sent and counted again, giving 2 * 101 = 202, unlike a repeat within one
  // selection. In "0..3" the upper end is not included, so index 3 is refused for three files.
  const Case cases[] = {
      {"one file after the other, the offer done", {select_frame({2}), select_frame({0}), select_frame({1})}, false,
       {2, 0, 1}, "", 300 + 3},
      {"a note and a pause report between them", {select_frame({0}), {FRAME_PEER_INFO, note}, {FRAME_PROTO_ERROR, pause},
       select_frame({1, 2})}, false, {0, 1, 2}, "", 300 + 3},
      {"the receiver ends its side", {select_frame({1}), select_frame({1})}, true, {1, 1}, "", 202},
      {"an empty selection after one", {select_frame({0}), select_frame({})}, false, {0}, "", 100},
      {"out of range after one", {select_frame({0}), select_frame({3})}, false, {0},
       "bad selection: index 3 out of range 0..3", 100},
      {"an error report after one", {select_frame({0}), {FRAME_PROTO_ERROR, encode_proto_error(ProtoError{"io_error", "disk"})}},
       false, {0}, "peer error: io_error disk", 100},
  };
  offer_files(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is shared by all cases, so the records of the case before have to go.
    sent.clear();
    recorder->calls.clear();
    Run r = run(replies(c.frames, c.ends));
    EXPECT_EQ(sent_indices(), c.sent);
    if (c.error.empty()) {
      ASSERT_TRUE(r.result) << r.result.error().message;
      // The meter is not reset between the cases, so an exact total also shows that an attempt
      // does not add to the one before it.
      EXPECT_EQ(meter->total_bytes.load(), c.total_bytes);
      EXPECT_EQ(recorder->calls,
                (std::vector<std::string>{"bottleneck(sending, quic-direct)", "nic_hint(true, true)", "record_transfer(quic-direct)"}));
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().message, c.error);
      // File 0 was sent before the error, yet an attempt that fails makes no report at all.
      EXPECT_TRUE(recorder->calls.empty());
    }
  }
}

// A file the receiver pauses stops its batch, leaves the totals, and is not yet served: the attempt
// waits for the receiver's next selection instead of ending.
TEST_F(SendPathsTest, APausedFileStopsItsBatchAndTheAttemptWaitsForTheNextSelection) {
  offer_files(3);
  failures.emplace(0, Error(ErrorKind::Paused, "peer error: paused paused by client"));
  // File 0 is paused, so file 1 of the first batch is not tried. The second selection brings it
  // back together with file 2.
  Run r = run(replies({select_frame({0, 1}), select_frame({1, 2})}, true));
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(sent_indices(), (std::vector<std::uint64_t>{0, 1, 2}));
  // The 100 bytes of the paused file are taken out again, which leaves 101 + 102 = 203.
  EXPECT_EQ(meter->total_bytes.load(), 101u + 102u);
}

// A receiver that ends its side while a file it paused is still unsent stopped the transfer: the
// send ends cancelled by the peer, never as delivered, and records no transfer.
TEST_F(SendPathsTest, AReceiverThatLeavesWithAPausedFileUnsentCancelledTheSend) {
  offer_files(3);
  failures.emplace(0, Error(ErrorKind::Paused, "peer error: paused paused by client"));
  Run r = run(replies({select_frame({0, 1})}, true));
  ASSERT_FALSE(r.result);
  // The pause becomes a cancellation only because the receiver left; in the test before, the same
  // pause did no harm.
  EXPECT_EQ(r.result.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(r.result.error().message, "transfer cancelled by the peer");
  EXPECT_EQ(sent_indices(), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(SendPathsTest, AllIgnoresTheIndices) {
  offer_files(5);
  Run r = run(select(Select{{4}, true, {}}));
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(sent_indices(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST_F(SendPathsTest, IndexOutOfRangeIsRefusedToTheReceiver) {
  offer_files(5);
  // Index 2 is valid, yet nothing may be sent: the whole selection is checked before the first
  // file starts.
  Run r = run(select(Select{{2, 5}, false, {}}));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "bad selection: index 5 out of range 0..5");
  // The catalog and then the refusal. On the wire the code and the text are separate fields, while
  // the local error joins them with a prefix.
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[1].kind, FRAME_PROTO_ERROR);
  auto refusal = decode_proto_error(text_of(r.frames[1].body));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, "bad_selection");
  EXPECT_EQ(refusal->message, "index 5 out of range 0..5");
  EXPECT_TRUE(sent.empty());
}

TEST_F(SendPathsTest, AnswersOtherThanASelection) {
  struct Case {
    std::uint8_t kind;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {FRAME_PEER_INFO, "{\"pubIp\":\"192.0.2.1\"}", "expected Select"},
      {FRAME_PROTO_ERROR, encode_proto_error(ProtoError{"bad_catalog", "no"}), "peer error: bad_catalog no"},
      {FRAME_SELECT, "not json", ""},
  };
  offer_files(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Run r = run([c](BiStream& s, std::vector<ControlFrame>& frames) -> asio::awaitable<void> {
      if (!co_await take_frame(s, frames)) co_return;
      co_await write_body(s, c.kind, c.body);
    });
    ASSERT_FALSE(r.result);
    // The malformed body fails in the JSON parser, so only the position in its message is checked
    // and not the wording.
    if (c.error.empty()) {
      EXPECT_NE(r.result.error().message.find("line 1"), std::string::npos) << r.result.error().message;
    } else {
      EXPECT_EQ(r.result.error().message, c.error);
    }
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(SendPathsTest, StreamCountFromTheEnvironment) {
  offer_files(1);
  // Zero, 33, a leading space and a word all fall back to the default of 8, while a plus sign is
  // accepted. 32 is the largest value taken as given.
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 8}, {"0", 8}, {"33", 8}, {" 4", 8}, {"four", 8}, {"+4", 4}, {"32", 32}};
  for (const auto& [value, want] : cases) {
    EnvOverride streams({{"QUARN_STREAMS", value}});
    sent.clear();
    Run r = run(select(Select{{0}, false, {}}));
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].streams, want) << value.value_or("unset");
  }
}

TEST_F(SendPathsTest, ModesFromTheReceiversWords) {
  // With this chunk size the 200,000 bytes below make three full chunks and one of 3,392, so a
  // chunk-value layer has four entries.
  env.set("QUARN_MC_CHUNK", "65536");
  paths = {add_file("big.bin", 200'000)};
  struct Case {
    const char* what;
    std::optional<std::string> fec_env;
    bool relayed;
    Codec wanted;
    std::vector<std::string> features;
    bool fec;
    std::uint8_t codec;
    bool layer;
  };
  // A mode needs every side to agree. Error correction needs the switch, the receiver's word and a
  // direct session; compression needs the receiver to name the very codec that was asked for, and
  // otherwise falls back to none (0) and not to another codec.
  const Case cases[] = {
      {"fec without the switch", std::nullopt, false, Codec::None, {"fec"}, false, 0, false},
      {"fec relayed", "1", true, Codec::None, {"fec"}, false, 0, false},
      {"fec", "1", false, Codec::None, {"fec", "redial"}, true, 0, false},
      {"lz4 but only zstd", std::nullopt, false, Codec::Lz4, {"zstd"}, false, 0, false},
      {"no words", std::nullopt, false, Codec::Zstd, {}, false, 0, false},
      {"zstd", std::nullopt, false, Codec::Zstd, {"zstd", "lz4"}, false, 1, false},
      {"lz4", std::nullopt, false, Codec::Lz4, {"lz4"}, false, 2, false},
      {"layer", std::nullopt, false, Codec::None, {"cvlayer"}, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvOverride fec({{"QUARN_FEC", c.fec_env}});
    relayed = c.relayed;
    compression.codec = c.wanted;
    sent.clear();
    Run r = run(select(Select{{0}, false, c.features}));
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fec, c.fec);
    EXPECT_EQ(sent[0].codec, c.codec);
    // Fatal on a mismatch, because the next check dereferences the pointer.
    ASSERT_EQ(sent[0].chunk_cvs != nullptr, c.layer);
    if (c.layer) {
      EXPECT_EQ(sent[0].chunk_cvs->size(), 4u);
    }
  }
}

// The offer is hashed off the runtime's threads: on a runtime of one task thread, the session's
// other tasks (its packets among them) still run while the hashing is under way.
TEST_F(SendPathsTest, HashingLeavesTheOnlyTaskThreadFree) {
  Runtime one{1};
  paths = {add_file("a.bin", 5000), add_file("b.bin", 7000)};
  auto ran = std::make_shared<std::promise<void>>();
  // Several hashing workers may wait for the same signal, which a plain future does not allow.
  std::shared_future<void> ran_future = ran->get_future().share();
  auto once = std::make_shared<std::once_flag>();
  std::atomic<int> waited{0}, free{0};
  // Each hashing worker waits here until a task posted to the runtime has run. If the hashing held
  // the only task thread, that task could not start, the wait would run out after 10 s and `free`
  // would fall behind `waited`.
  hashing.on_worker_start = [&, ran, ran_future, once] {
    // Posted once only, since a promise can be set a single time and a second worker would
    // otherwise throw.
    std::call_once(*once, [&] { asio::post(one.executor(), [ran] { ran->set_value(); }); });
    waited.fetch_add(1);
    if (ran_future.wait_for(10s) == std::future_status::ready) free.fetch_add(1);
  };
  Run r = run(select(Select{}), one);
  ASSERT_TRUE(r.result) << r.result.error().message;
  // Without this the comparison below would also hold if the hook had never been called.
  EXPECT_GT(waited.load(), 0);
  EXPECT_EQ(free.load(), waited.load());
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, FRAME_CATALOG);
}

TEST_F(SendPathsTest, FailuresBeforeTheCatalogSendNothing) {
  paths = {add_file("a.bin", 11)};
  // The limit is one byte below the size of the file, so the attempt must stop before it offers
  // anything.
  set_hub_limits("free", 10);
  // No catalog arrives for the script to answer, so it ends only when the connection closes.
  receiver_ends = false;
  Run r = run(select(Select{{0}, false, {}}));
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().message.starts_with("\"a.bin\" (11 B) exceeds your free plan limit (10 B)."));
  EXPECT_TRUE(r.frames.empty());
}

TEST_F(SendPathsTest, AFileFailureEndsTheAttemptWithItsText) {
  offer_files(3);
  failures[1] = Error(ErrorKind::ConnectionLost, "connection lost: peer went away");
  receiver_ends = false;
  Run r = run(select(Select{{}, true, {}}));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "connection lost: peer went away");
  EXPECT_EQ(r.result.error().kind, ErrorKind::ConnectionLost);  // the file's kind is kept
  // The failure of file 1 ends the batch, so file 2 is never tried.
  EXPECT_EQ(sent_indices(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(recorder->calls.empty());
}

}  // namespace
}  // namespace quarn

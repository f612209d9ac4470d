// run_receiver over a loopback QUIC pair with a scripted sender: destination checks, journal and
// partial file, the resume state, routed and direct streams, pause, verification and resume.

#include "agent/receive/receiver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "agent/receive/tests/receiver_rig.hpp"
#include "agent/sink/sink.hpp"
#include "agent/webseed/tests/webseed_fixture.hpp"
#include "agent/webseed/webseed.hpp"
#include "core/async/queue.hpp"
#include "core/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/range_server.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
using namespace std::chrono_literals;

using Outcome = Result<fs::path>;

// Records every wait the receiver asks for. The direct-stream wait lasts until the test opens the
// gate; every other wait ends at once.
struct TestClock {
  // Guards asked, which the receiver's coroutines append to while the test reads counts.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> asked;
  std::atomic<bool> gate{false};

  ReceiverClock clock() {
    ReceiverClock c;
    // The closure keeps a pointer to this TestClock, so the clock has to outlive the receiver; as
    // a fixture member it lasts for the whole test.
    c.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        // The lock ends with this inner block, before the co_await, because a coroutine may resume
        // on another thread than the one that locked the mutex.
        std::lock_guard lock(mu);
        asked.push_back(d);
      }
      if (d == std::chrono::milliseconds(STREAM_ACCEPT_WAIT)) co_await await_condition([this] { return gate.load(); });
    };
    return c;
  }
  std::size_t count(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), d));
  }
};

// A file that cannot be opened yields an empty vector, so comparing with non-empty source data
// also proves that the file exists.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// out stays empty when run_receiver did not end in time, which is why the tests check it before
// looking at the result inside.
struct FileRun {
  std::optional<Outcome> out;
  FileSendLog log;
};

// Holds what outlives a single connection: the folder, the sink, the meter, the clock and the
// receiver's settings. A test may call run() several times; each call makes a new QUIC pair, but
// the files under root stay, and that is what the resume tests build on.
class ReceiverTest : public ::testing::Test {
 protected:
  Runtime rt{4};
  Identities ids = Identities::make();
  TempDir dir{"quarn-receiver"};
  // The fixture does not create this folder, so a test can check that a refused file left nothing
  // behind, not even the root.
  fs::path root = fs::path(dir.path()) / "in";
  std::shared_ptr<FolderSink> sink = std::make_shared<FolderSink>(root);
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::shared_ptr<PauseQueue> pauses = PauseQueue::create();
  std::shared_ptr<HeldStreams> held = std::make_shared<HeldStreams>();
  TestClock test_clock;
  // The count announced to the receiver. SendPlan::streams is the count really opened, and a test
  // may let the two differ.
  std::uint64_t streams = 2;
  // When set, the receiver expects routed streams that start with this tag; when empty, streams
  // are direct and carry none.
  std::optional<StreamTag> nonce;
  std::shared_ptr<const std::vector<Hash32>> cv_layer;
  bool cv = false;
  std::optional<std::string> web_seed;
  std::shared_ptr<WebSeedGate> web_seeds = std::make_shared<RefuseWebSeeds>();
  std::shared_ptr<EjectedSeeds> ejected = std::make_shared<EjectedSeeds>();

  EnvOverride env;

  static StreamTag tag_of(std::uint8_t b) {
    StreamTag t{};
    t.fill(b);
    return t;
  }

  // One file: the receiver gets `manifest` (the source's unless given), the sender sends `src`.
  FileRun run(const SourceFile& src, SendPlan plan, std::optional<FileManifest> manifest = std::nullopt) {
    FileRun r;
    // Blocks until the session coroutine is done, so the references to src and r stay valid
    // throughout. Passing a manifest other than the source's lets the receiver be told one thing
    // while the sender delivers another.
    run_on(rt, session(src, std::move(plan), manifest.value_or(src.manifest), r));
    return r;
  }

  // Plays both ends of one transfer: it sets up the control stream, starts run_receiver and the
  // sender script side by side, waits for both, and stores their results in r. The order at the
  // end matters, because the script holds references to locals of this coroutine.
  asio::awaitable<void> session(const SourceFile& src, SendPlan plan, FileManifest manifest, FileRun& r) {
    QuicPair pair = co_await connect_quic_pair(rt, ids);
    CO_ASSERT_TRUE(pair);
    auto ctl = co_await pair.sender->open_bi();
    CO_ASSERT_TRUE(ctl);
    // The Hello has to go out before accept_bi below, because a QUIC peer learns of a new stream
    // only when something arrives on it.
    CO_ASSERT_TRUE(co_await write_frame(*ctl->send, FRAME_HELLO, bytes("{}")));
    auto rctl = co_await pair.receiver->accept_bi();
    CO_ASSERT_TRUE(rctl);
    // Takes the Hello off the stream here; run_receiver gets the manifest and settings through its
    // arguments instead.
    auto hello = co_await read_frame(*rctl->recv);
    CO_ASSERT_TRUE(hello);

    auto control = std::make_shared<SharedControlSend>();
    control->send = std::move(rctl->send);
    ReceiverArgs a;
    a.conn = pair.receiver;
    a.control = control;
    a.sink = sink;
    a.manifest = manifest;
    a.progress = meter;
    a.pauses = pauses;
    a.ejected = ejected;
    a.web_seeds = web_seeds;
    a.web_seed = web_seed;
    a.streams = streams;
    a.nonce = nonce;
    a.cv = cv;
    a.cv_layer = cv_layer;
    a.clock = test_clock.clock();
    // Shared ownership lets the detached completion handler fulfil the promise whatever this
    // coroutine has reached by then.
    auto done = std::make_shared<std::promise<Outcome>>();
    auto fut = done->get_future();
    // An exception fulfils the promise as well, so the test fails with a result instead of waiting
    // for one that cannot come.
    asio::co_spawn(rt.executor(), run_receiver(std::move(a)), [done](std::exception_ptr e, Outcome o) {
      if (e) done->set_value(fail(ErrorKind::Other, "exception"));
      else done->set_value(std::move(o));
    });
    // By default the sender tags its streams with the nonce the receiver expects; a tag set in the
    // plan is kept.
    if (!plan.tag) plan.tag = nonce;
    auto log = std::make_shared<std::promise<FileSendLog>>();
    auto log_fut = log->get_future();
    // Without captures on purpose: a coroutine lambda's captures live in the closure object, which
    // is gone after this statement, while its parameters live in the coroutine frame. The
    // reference parameters point at the pair, the control stream and src, which session keeps
    // alive until the script has ended.
    auto script = [](const QuicConn& conn, DataRecvStream& recv, const SourceFile& src, SendPlan plan,
                     std::shared_ptr<HeldStreams> held,
                     std::shared_ptr<std::promise<FileSendLog>> log) -> asio::awaitable<void> {
      log->set_value(co_await send_file_chunks(conn, recv, src, std::move(plan), held));
    };
    asio::co_spawn(rt.executor(), script(*pair.sender, *ctl->recv, src, std::move(plan), held, log), asio::detached);
    const bool ended = co_await await_ready(fut);
    EXPECT_TRUE(ended) << "run_receiver did not end";
    if (ended) r.out = fut.get();
    // The receiver's side of the control stream ends here, so the script sees the end too.
    if (control->send) co_await control->send->finish();
    const bool logged = co_await await_ready(log_fut);
    EXPECT_TRUE(logged) << "the sender script did not end";
    // Closing both connections also breaks off reads and writes that are still pending, so a
    // receiver or script that missed its time gets a second chance to end below.
    pair.sender->close(0, bytes("end"));
    pair.receiver->close(0, bytes("end"));
    if (!ended) co_await await_ready(fut);
    if (!logged) co_await await_ready(log_fut);
    // get() blocks until the log is there, so the script can no longer touch the references it was
    // given when this coroutine returns.
    r.log = log_fut.get();
  }

  fs::path dest(std::string_view name) const { return root / name; }
};

// Uses symlink_status, so a dangling link counts as present too, and the error code keeps a
// missing path from throwing.
bool on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The first case climbs out of the folder through the relative path. The second leaves that path
// empty, so the plain name is what gets checked, and the error text differs accordingly.
TEST_F(ReceiverTest, BadRelativePathIsRefusedBeforeAnythingExists) {
  for (const auto& [rel, name, text] : {std::tuple{"../x/f.bin", "f.bin", "bad_manifest: invalid relative path"},
                                        std::tuple{"", "..", "bad_manifest: invalid file name"}}) {
    SourceFile src = source_file("f.bin", 1000);
    FileManifest m = src.manifest;
    m.rel_path = rel;
    m.name = name;
    FileRun r = run(src, {}, m);
    ASSERT_TRUE(r.out);
    ASSERT_FALSE(*r.out);
    EXPECT_EQ(r.out->error().message, text);
    EXPECT_EQ(r.log.problem, "no ResumeState");  // the receiver sent nothing: the script saw the end
    EXPECT_FALSE(r.log.error);
    EXPECT_FALSE(on_disk(root)) << "nothing may be created for a refused path";
  }
}

TEST_F(ReceiverTest, DirectStreamsStoreAndVerifyTheFile) {
  SourceFile src = source_file("a.bin", 5 * 65536 + 100);
  // Cleared first, so the value checked at the end must come from this run.
  meter->last_file_bytes = 0;
  FileRun r = run(src, {.streams = 2});
  ASSERT_TRUE(r.out);
  ASSERT_TRUE(*r.out) << r.out->error().message;
  EXPECT_EQ(**r.out, dest("a.bin"));
  EXPECT_TRUE(r.log.have_null);
  ASSERT_TRUE(r.log.done);
  EXPECT_TRUE(r.log.done->ok);
  EXPECT_EQ(r.log.done->root_hash, src.manifest.root_hash);
  EXPECT_EQ(file_bytes(dest("a.bin")), src.data);
  EXPECT_FALSE(on_disk(dest("a.bin.quarn")));
  EXPECT_FALSE(on_disk(dest("a.bin.quarn-resume")));
  EXPECT_EQ(meter->last_file_bytes.load(), src.manifest.size);
  // One accept wait for each of the two announced streams. The gate stays shut here, so both
  // streams arrived before their wait could end.
  EXPECT_EQ(test_clock.count(std::chrono::milliseconds(STREAM_ACCEPT_WAIT)), 2u);
}

// The sender ends its data streams once it has the last acknowledgement. A file whose chunks are
// all in is verified and answered without waiting for that; here the sender never ends them, and
// the chunk time-out is far beyond the test's bound, so a receiver that waited would not end.
TEST_F(ReceiverTest, ACompleteFileEndsWithoutWaitingForTheSenderToEndItsStreams) {
  env.set("QUARN_CHUNK_TIMEOUT_SECS", "3600");
  const struct {
    const char* name;
    std::optional<StreamTag> nonce;
  } cases[] = {{"direct.bin", std::nullopt}, {"routed.bin", tag_of(0x5a)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty nonce selects direct streams, a set one routed streams. The file names differ, so
    // the second case does not meet the first one's finished file.
    nonce = c.nonce;
    SourceFile src = source_file(c.name, 3 * 65536 + 11);
    FileRun r = run(src, {.streams = 2, .hold_open = true});
    ASSERT_TRUE(r.out && *r.out) << (r.out ? r.out->error().message : "none");
    ASSERT_TRUE(r.log.done);
    EXPECT_TRUE(r.log.done->ok);
    EXPECT_EQ(file_bytes(dest(c.name)), src.data);
  }
}

TEST_F(ReceiverTest, FewerStreamsThanAnnouncedCostOneAcceptWait) {
  SourceFile src = source_file("b.bin", 4 * 65536);
  // Three streams are announced and two are opened, so the third accept can end only through its
  // wait.
  streams = 3;
  SendPlan plan{.streams = 2};
  // The gate opens after all 4 chunks are acknowledged. Opened earlier, it could end the wait for
  // a stream that was still on its way.
  plan.notify_after = src.manifest.chunk_count;
  plan.on_acked = [this] { test_clock.gate = true; };
  FileRun r = run(src, plan);
  ASSERT_TRUE(r.out && *r.out) << (r.out ? r.out->error().message : "none");
  EXPECT_EQ(test_clock.count(std::chrono::milliseconds(STREAM_ACCEPT_WAIT)), 3u);
  EXPECT_EQ(file_bytes(dest("b.bin")), src.data);
}

TEST_F(ReceiverTest, RoutedStreamsAndRootMismatch) {
  nonce = tag_of(0x42);
  SourceFile src = source_file("c.bin", 3 * 65536 + 7);
  FileManifest wrong = src.manifest;
  // Flips one bit of the announced root while data and chunk hashes stay right, so each chunk is
  // accepted and the mismatch shows only in the check of the whole file.
  wrong.root_hash[5] ^= 1;
  FileRun r = run(src, {.streams = 3}, wrong);
  ASSERT_TRUE(r.out);
  ASSERT_FALSE(*r.out);
  EXPECT_EQ(r.out->error().message, "whole-file root hash mismatch");
  ASSERT_TRUE(r.log.done);
  EXPECT_FALSE(r.log.done->ok);
  // Done carries the hash of the bytes that arrived, not the one the manifest announced.
  EXPECT_EQ(r.log.done->root_hash, src.manifest.root_hash);
  EXPECT_EQ(r.log.done->message, "root hash mismatch");
  EXPECT_EQ(r.log.error, (ProtoError{"hash_mismatch", "whole-file root hash mismatch"}));
  // Unlike after an interruption, the partial file and the journal are gone: with every chunk
  // marked as held, a resume would only reach the same mismatch again.
  EXPECT_FALSE(on_disk(dest("c.bin.quarn")));
  EXPECT_FALSE(on_disk(dest("c.bin.quarn-resume")));
  EXPECT_FALSE(on_disk(dest("c.bin")));
}

TEST_F(ReceiverTest, StoppedTransferResumesWithOnlyMissingChunks) {
  nonce = tag_of(7);
  SourceFile src = source_file("d.bin", 8 * 65536);
  env.set("QUARN_TEST_STOP_AFTER_CHUNKS", "3");
  // A single stream brings the chunks in index order, so the three stored before the stop are 0, 1
  // and 2. With two streams the set could vary and the bitmap below would not be fixed.
  FileRun first = run(src, {.streams = 1});
  ASSERT_TRUE(first.out);
  ASSERT_FALSE(*first.out);
  EXPECT_EQ(first.out->error().message, "test_interrupt: simulated interruption");
  EXPECT_EQ(first.log.error, (ProtoError{"test_interrupt", "simulated interruption"}));
  EXPECT_TRUE(on_disk(dest("d.bin.quarn-resume")));
  // Without this the second run would stop after three chunks too.
  env.restore("QUARN_TEST_STOP_AFTER_CHUNKS");

  // A new sink has nothing in memory from the first run, so the progress it reports has to come
  // from the sidecar on disk.
  sink = std::make_shared<FolderSink>(root);
  FileRun second = run(src, {.streams = 2});
  ASSERT_TRUE(second.out && *second.out) << (second.out ? second.out->error().message : "none");
  EXPECT_FALSE(second.log.have_null);
  // The highest bit of a byte is its lowest chunk: 0xE0 is 1110 0000, so chunks 0 to 2 are held
  // and 3 to 7 are still to come.
  EXPECT_EQ(second.log.have, (std::vector<std::uint8_t>{0xE0}));
  EXPECT_EQ(second.log.sent, (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(file_bytes(dest("d.bin")), src.data);
  EXPECT_EQ(meter->resumed_bytes.load(), 3u * 65536);
}

// Every routed stream ended and none came for the accept wait (a dead relay leaves the carrier
// nothing to fail on): the file ends as incomplete, the sender hears so, and the journal keeps
// what arrived, so the next connection sends only the rest.
TEST_F(ReceiverTest, RoutedStreamsAllEndedAndNoneComingGivesUpAndKeepsTheJournal) {
  nonce = tag_of(0x21);
  SourceFile src = source_file("g.bin", 8 * 65536);
  // The limit gives one stream chunks 0 and 2 and the other chunk 1; both then finish normally
  // with 5 of the 8 chunks unsent.
  SendPlan plan{.streams = 2, .send_limit = 3};
  plan.notify_after = 3;
  // Opening the gate lets the accept wait run out, but only after the three chunks are
  // acknowledged, so they are sure to be counted as received.
  plan.on_acked = [this] { test_clock.gate = true; };
  FileRun first = run(src, plan);
  ASSERT_TRUE(first.out);
  ASSERT_FALSE(*first.out);
  EXPECT_EQ(first.out->error().message, "incomplete transfer");
  EXPECT_EQ(first.out->error().kind, ErrorKind::ConnectionLost);  // the streams ended early: worth a reconnect
  EXPECT_EQ(first.log.error, (ProtoError{"io_error", "incomplete transfer"}));
  EXPECT_GE(test_clock.count(std::chrono::milliseconds(STREAM_ACCEPT_WAIT)), 1u);
  EXPECT_TRUE(on_disk(dest("g.bin.quarn-resume")));

  // Shut again, or the accept waits of the second run would end at once, perhaps before its
  // streams arrive.
  test_clock.gate = false;
  sink = std::make_shared<FolderSink>(root);
  FileRun second = run(src, {.streams = 2});
  ASSERT_TRUE(second.out && *second.out) << (second.out ? second.out->error().message : "none");
  EXPECT_EQ(second.log.have, (std::vector<std::uint8_t>{0xE0}));
  EXPECT_EQ(second.log.sent, (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(file_bytes(dest("g.bin")), src.data);
}

// The sidecar a file starts with keeps the progress of a file whose disk fills before the first
// periodic save. A file of one chunk has no progress short of the whole file, so it starts without.
TEST_F(ReceiverTest, OnlyAFileOfSeveralChunksStartsWithASidecar) {
  // The edge lies at the chunk size: 65536 bytes are one chunk, 65537 are two.
  const struct {
    std::size_t size;
    bool sidecar;
  } cases[] = {{100, false}, {65536, false}, {65537, true}, {3 * 65536, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    nonce = tag_of(0x31);
    const std::string name = "s" + std::to_string(c.size) + ".bin";
    SourceFile src = source_file(name, c.size);
    // Stays empty if the callback never runs, which then fails the comparison with either expected
    // value.
    std::optional<bool> at_resume;
    SendPlan plan{.streams = 2};
    // Looks while the sender has sent no chunk yet, so a sidecar found here was made at the start
    // and not by a later save. After success it must be gone in all cases.
    plan.on_resume = [&] { at_resume = on_disk(dest(name + ".quarn-resume")); };
    FileRun r = run(src, plan);
    ASSERT_TRUE(r.out && *r.out) << (r.out ? r.out->error().message : "none");
    EXPECT_EQ(at_resume, std::optional<bool>(c.sidecar));
    EXPECT_EQ(file_bytes(dest(name)), src.data);
    EXPECT_FALSE(on_disk(dest(name + ".quarn-resume")));
  }
}

TEST_F(ReceiverTest, AllChunksHeldSendsAFullBitmapAndStartsNoWorker) {
  nonce = tag_of(9);
  SourceFile src = source_file("e.bin", 9 * 65536);
  {
    // Prepares the state of an earlier run by hand: data in the partial file, all nine chunks
    // marked, marks flushed to disk. The inner block releases the journal and the file before the
    // receiver opens them itself.
    const PathComponents c{"e.bin"};
    ASSERT_TRUE(sink->place(c, src.manifest.root_hash));
    auto j = sink->open_journal(c, src.manifest);
    ASSERT_TRUE(j);
    auto f = sink->create_partial(c, src.manifest.size);
    ASSERT_TRUE(f);
    // The real source bytes are needed, since the receiver still checks the whole file against the
    // root hash even when no chunk has to be sent.
    ASSERT_TRUE((*f)->write_at(src.data, 0));
    for (std::uint64_t i = 0; i < 9; ++i) ASSERT_TRUE((*j)->mark_chunk_done(i));
    ASSERT_TRUE((*j)->flush_resume_sidecar());
  }
  sink = std::make_shared<FolderSink>(root);
  FileRun r = run(src, {.streams = 2});
  ASSERT_TRUE(r.out && *r.out) << (r.out ? r.out->error().message : "none");
  // Nine chunks need two bytes: 0xFF covers 0 to 7 and the top bit of 0x80 is chunk 8. The unused
  // low bits stay zero.
  EXPECT_EQ(r.log.have, (std::vector<std::uint8_t>{0xFF, 0x80}));
  EXPECT_TRUE(r.log.sent.empty());
  EXPECT_TRUE(r.log.acks.empty());
  EXPECT_EQ(file_bytes(dest("e.bin")), src.data);
}

TEST_F(ReceiverTest, PauseGivesWorkersTheGraceAndKeepsTheJournal) {
  nonce = tag_of(3);
  SourceFile src = source_file("p.bin", 6 * 65536);
  // Each stream carries one chunk and then stays open, so the workers are still waiting for data
  // when the pause comes. Finished streams could instead end the file as incomplete.
  SendPlan plan{.streams = 2, .hold_open = true, .send_limit = 2};
  plan.notify_after = 2;
  // Pausing after two acknowledgements makes sure that there is progress for the journal to keep.
  plan.on_acked = [this] { pauses->push(PauseRequest{}); };
  FileRun r = run(src, plan);
  ASSERT_TRUE(r.out);
  ASSERT_FALSE(*r.out);
  EXPECT_EQ(r.out->error().kind, ErrorKind::Paused);
  EXPECT_EQ(r.log.error, (ProtoError{"paused", "paused by client"}));
  EXPECT_GE(test_clock.count(std::chrono::milliseconds(WORKER_GRACE)), 1u);
  EXPECT_TRUE(on_disk(dest("p.bin.quarn-resume")));
  // Both files have to survive: the sidecar says which chunks are held, and the partial file has
  // their bytes.
  EXPECT_TRUE(on_disk(dest("p.bin.quarn")));
}

TEST_F(ReceiverTest, CvModeVerifiesFromChainingValues) {
  nonce = tag_of(5);
  cv = true;
  SourceFile src = source_file("cv.bin", 5 * 65536 + 3);
  // The sender in cv mode sends each chunk's chaining value as its hash.
  std::vector<Hash32> layer;
  for (std::uint64_t i = 0; i < src.manifest.chunk_count; ++i) {
    const std::uint64_t off = i * 65536;
    const std::uint64_t len = std::min<std::uint64_t>(65536, src.manifest.size - off);
    // The chunk index goes into the value, because a BLAKE3 chaining value depends on the position
    // in the file; the same bytes at another index give another value. The last chunk here has 3
    // bytes.
    layer.push_back(*chunk_cv(std::span(src.data).subspan(off, len), i, 65536));
  }
  cv_layer = std::make_shared<const std::vector<Hash32>>(layer);
  FileRun r = run(src, {.streams = 2});
  ASSERT_TRUE(r.out && *r.out) << (r.out ? r.out->error().message : "none");
  EXPECT_EQ(file_bytes(dest("cv.bin")), src.data);
}

// The web seed serves the first chunks before the ResumeState; the sender delivers only the rest.
class ReceiverWebSeedTest : public ReceiverTest {
 protected:
  ScopedEnv allow_local{"QUARN_WEBSEED_ALLOW_LOCAL", "1"};
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  SourceFile src = source_file("w.bin", 6 * 65536 + 5);
  // Built from src, so it must be declared after it: members are initialised in order of
  // declaration. The file has 7 chunks, the last of 5 bytes.
  std::string content{src.data.begin(), src.data.end()};

  void SetUp() override {
    nonce = tag_of(11);
    // The layer comes from the true content, so the receiver can check each pulled chunk before
    // the sender has delivered anything.
    cv_layer = std::make_shared<const std::vector<Hash32>>(seed_layer(content, 65536));
    WebSeedOptions o;
    // One worker fetches the chunks one after another, which makes the point of failure and the
    // printed counts predictable.
    o.workers = 1;
    // Captures a copy of the shared pointer and not the fixture, so the lines stay valid for as
    // long as the printer exists.
    o.print = [lines = lines](const std::string& line) { lines->push_back(line); };
    web_seeds = std::make_shared<HttpWebSeeds>(o);
  }

  void use(const RangeServer& server) {
    // The query holds a recognisable marker in place of a signature, so expect_no_url_in_lines can
    // tell whether the address got into the output.
    web_seed = "http://127.0.0.1:" + std::to_string(server.port()) + "/b/w.bin?X-Amz-Signature=SECRETSIG";
  }

  void expect_no_url_in_lines() const {
    // Path and query are looked for separately, since cutting off the query alone would still
    // print the path.
    for (const auto& line : *lines) {
      EXPECT_EQ(line.find("SECRETSIG"), std::string::npos) << line;
      EXPECT_EQ(line.find("/b/w.bin"), std::string::npos) << line;
    }
  }
};

TEST_F(ReceiverWebSeedTest, PulledChunksAreNotSentAgain) {
  RangeServer server(content, [](const RangeRequest& r) -> std::optional<RangeReply> {
    // Requests count from 0 and each asks for one chunk, so chunks 0 to 2 are served and the
    // request for chunk 3 gets the 404.
    if (r.number >= 3) return RangeReply{.status = 404};
    return std::nullopt;
  });
  use(server);
  FileRun r = run(src, {.streams = 2});
  ASSERT_TRUE(r.out && *r.out) << (r.out ? r.out->error().message : "none");
  EXPECT_EQ(file_bytes(dest("w.bin")), src.data);
  std::sort(r.log.sent.begin(), r.log.sent.end());
  // The three pulled chunks are reported as held, which leaves 3 to 6 for the sender. A failing
  // seed does not fail the transfer.
  EXPECT_EQ(r.log.sent, (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "[receiver] web-seed: ejecting seed after 3/7 chunk(s): chunk 3: http 404 Not Found (not a "
                        "usable Range server) — the sender delivers the rest; skipping this seed for the rest of the "
                        "transfer",
                        "[receiver] web-seed: pulled 3/7 chunk(s) of w.bin"}));
  expect_no_url_in_lines();
}

TEST_F(ReceiverWebSeedTest, AChunkFailingTheLayerLeavesTheRestToTheSender) {
  RangeServer server(content, [](const RangeRequest& r) -> std::optional<RangeReply> {
    // This range is chunk 2: it starts at 2 * 65536 and ends one byte before 3 * 65536. The false
    // body has the right length, so only the hash check can reject it.
    if (r.range == "bytes=131072-196607") return RangeReply{.body = std::string(65536, 'z')};
    return std::nullopt;
  });
  use(server);
  FileRun r = run(src, {.streams = 2});
  ASSERT_TRUE(r.out && *r.out) << (r.out ? r.out->error().message : "none");
  EXPECT_EQ(file_bytes(dest("w.bin")), src.data);
  std::sort(r.log.sent.begin(), r.log.sent.end());
  // Chunks 0 and 1 passed the check and are kept; the rejected chunk 2 is asked from the sender
  // along with the rest.
  EXPECT_EQ(r.log.sent, (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  // The seed is recorded in the shared set under its address, so later files that use the same set
  // can skip it.
  EXPECT_TRUE(webseed_lookup(*ejected, *web_seed));
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "[receiver] web-seed for w.bin: web-seed served chunk 2 failing its authenticated hash — "
                        "ejecting seed; skipping this seed for the rest of the transfer"}));
  expect_no_url_in_lines();
}

// The second argument lists chunk indices whose bits are cleared before encoding. When no bit
// remains, the body says null, the same as with no bitmap at all.
TEST(ResumeStateBody, SeededBitsClearedAndZeroIsNull) {
  EXPECT_EQ(resume_state_body(std::nullopt, {}), R"({"haveBitmap":null})");
  EXPECT_EQ(resume_state_body(std::vector<std::uint8_t>{0, 0}, {}), R"({"haveBitmap":null})");
  EXPECT_EQ(resume_state_body(std::vector<std::uint8_t>{0xC0}, {0, 1}), R"({"haveBitmap":null})");
  // Clearing chunk 1 turns C0 80 into 80 80, which is gIA= in base64; chunk 8 in the second byte
  // is untouched.
  EXPECT_EQ(resume_state_body(std::vector<std::uint8_t>{0xC0, 0x80}, {1}), R"({"haveBitmap":"gIA="})");
}

}  // namespace
}  // namespace quarn

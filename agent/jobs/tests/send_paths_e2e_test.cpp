// One offer of a folder and a multi-chunk file through the real command-line send attempt (scan,
// hashing, catalog, per-file sender) to the engine's per-file receiver over loopback QUIC.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/send_paths.hpp"
#include "agent/receive/receive.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/receive/receiver.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "agent/send/send_file.hpp"
#include "agent/send/tests/forwarding_conn.hpp"
#include "agent/sink/sink.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "tests/support/process.hpp"
#include "transport/frame.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Stands in for the end-of-transfer reports: it counts the record_transfer calls and drops the
// rest, so a test can tell that an offer of several files is recorded once and not once for each
// file.
struct NoReport final : TransferReport {
  int records = 0;
  ledger::Bottleneck report_bottleneck(ProgressMeter&, bool, double, std::string_view) override {
    return ledger::Bottleneck::None;
  }
  void nic_hint(ProgressMeter&, bool, bool) override {}
  void record_transfer(const LedgerRoute&, const ProgressMeter&, TransferSummary) override { ++records; }
};

// Fills a file from a seeded generator, so the same seed and size give the same bytes in every
// run. About a third of the bytes are noise and the others letters from 'a' to 'p', which leaves a
// compressor something to gain without making the data trivial. The 32-bit seed wraps on overflow
// by design.
void write_pattern(const fs::path& p, std::size_t size, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::vector<char> bytes(size);
  for (auto& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>((seed >> 24) % 3 == 0 ? seed >> 16 : 'a' + (seed >> 28));
  }
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The receiving side as a command-line receiver runs it: check the catalog, make its empty folders,
// select everything, then receive each file after its Hello (and chaining-value layer).
asio::awaitable<std::optional<std::string>> receive_offer(std::shared_ptr<const DataConn> conn,
                                                          std::shared_ptr<FolderSink> sink, std::size_t& stored) {
  // The result is the text of the first failure, or nullopt once every file of the catalog is
  // stored. The order of reads below must match the order in which the sender writes to this one
  // control stream.
  auto accepted = co_await conn->accept_bi();
  if (!accepted) co_return "accept: " + accepted.error().message;
  std::shared_ptr<DataRecvStream> recv(std::move(accepted->recv));
  // The sending half is shared because the selection goes out on it here and each run_receiver
  // call below is handed the same object.
  auto control = std::make_shared<SharedControlSend>();
  control->send = std::move(accepted->send);

  auto read_catalog = read_frame(*recv);
  auto first = co_await std::move(read_catalog);
  if (!first) co_return "read catalog: " + first.error().message;
  auto catalog = check_first_catalog(*first);
  if (!catalog) co_return catalog.error().error;
  sink->reset();
  auto notices = sink->create_empty_dirs(catalog->empty_dirs);
  if (!notices.empty()) co_return "empty folders: " + notices.front();
  // The empty index list does not matter here, since the second field asks for everything. The
  // features are what this build advertises, so the sender may pick any mode that both ends know.
  const std::string select = encode_select(Select{{}, true, advertised_features()});
  auto wrote = co_await write_control_frame(*control, FRAME_SELECT, select);
  if (!wrote) co_return "write select: " + wrote.error().message;

  // Files are taken strictly one at a time: the next Hello is read only after run_receiver has
  // returned for the file before it, and the first failure ends the whole offer.
  for (std::size_t i = 0; i < catalog->files.size(); ++i) {
    auto read_hello = read_frame(*recv);
    auto frame = co_await std::move(read_hello);
    if (!frame || frame->kind != FRAME_HELLO) co_return "expected a Hello";
    auto hello = decode_hello(std::string_view(reinterpret_cast<const char*>(frame->body.data()), frame->body.size()));
    if (!hello) co_return "hello: " + hello.error().text();
    // Must be read before the next line, which moves the hello away.
    const bool layered = hello->cv_layer;
    auto params = derive_file_params(std::move(*hello), true);
    if (!params) co_return "hello refused: " + params.error().error;
    std::shared_ptr<const std::vector<Hash32>> layer;
    if (layered) {
      auto read_layer = read_frame(*recv);
      auto cvs = co_await std::move(read_layer);
      // A layer body has 8 leading bytes and then 32 bytes for each chunk. The size test comes
      // first because the subtraction below is unsigned and would wrap on a shorter body. For
      // three chunks the body is 8 + 96 = 104 bytes, which gives three values.
      if (!cvs || cvs->kind != FRAME_CV_LAYER || cvs->body.size() < 8) co_return "expected the layer";
      auto values = std::make_shared<std::vector<Hash32>>((cvs->body.size() - 8) / 32);
      for (std::size_t k = 0; k < values->size(); ++k)
        std::copy_n(cvs->body.begin() + 8 + static_cast<std::ptrdiff_t>(32 * k), 32, (*values)[k].begin());
      // The count is compared before the root is computed, so a layer for another number of chunks
      // gets its own error text. The root test then ties the values to the manifest: a layer that
      // passes was made for this very file.
      if (values->size() != params->hello.manifest.chunk_count) co_return "layer of the wrong length";
      if (root_from_cvs(*values) != params->hello.manifest.root_hash) co_return "layer does not give the root";
      layer = std::move(values);
    }
    ReceiverArgs r;
    r.conn = conn;
    r.control = control;
    r.sink = sink;
    r.manifest = params->hello.manifest;
    // A new meter for each file, so one file's progress does not run into the next.
    r.progress = std::make_shared<ProgressMeter>();
    r.streams = params->streams;
    r.nonce = params->nonce;
    r.codec = params->codec;
    r.cv = params->cv;
    r.fec = params->fec;
    // Stays null when the Hello announced no layer.
    r.cv_layer = layer;
    auto got = co_await run_receiver(std::move(r));
    if (!got) co_return "file " + std::to_string(i) + ": " + got.error().message;
    // Counted only after run_receiver succeeded, so after a failure this is the number of files
    // completed before it. It refers to the field in OfferRun, which has to outlive this
    // coroutine.
    ++stored;
  }
  co_return std::nullopt;
}

// Outcome of both ends. The starting values mean that an end never finished: `sent` is then empty
// and `received` still says "not run", while nullopt in `received` is success.
struct OfferRun {
  std::optional<Result<void>> sent;
  std::optional<std::string> received = "not run";
  std::size_t stored = 0;
};

using ConnWrap = std::function<std::shared_ptr<const DataConn>(std::shared_ptr<const DataConn>)>;

// One offer of `paths` from send_paths to receive_offer over a fresh loopback QUIC pair; `wrap`
// may stand in front of the sender's end.
OfferRun run_offer(std::vector<fs::path> paths, const fs::path& out, SendPathsOptions options, ConnWrap wrap = {}) {
  Runtime rt{4};
  Identities ids = Identities::make();
  OfferRun run;
  run_on(rt, [&]() -> asio::awaitable<void> {
    QuicPair pair = co_await connect_quic_pair(rt, ids);
    CO_ASSERT_TRUE(pair);
    EstablishedSession session;
    // With no `wrap` given the function object is empty and the sender gets the plain connection.
    session.conn = wrap ? wrap(pair.sender) : pair.sender;
    auto meter = std::make_shared<ProgressMeter>();
    // The promise is shared with the completion handler, so it still exists if the sender ends
    // only after the wait below has given up.
    auto sender_done = std::make_shared<std::promise<Result<void>>>();
    auto sender_future = sender_done->get_future();
    asio::co_spawn(rt.executor(),
                   send_paths(paths, session, meter, CompressionChoice{Codec::Zstd, CompressLevel::Fast}, options),
                   [sender_done](std::exception_ptr e, Result<void> r) {
                     // An exception is turned into an ordinary failure, so the future becomes
                     // ready either way and the wait below does not run to its limit.
                     sender_done->set_value(e ? Result<void>(fail(ErrorKind::Other, "exception")) : std::move(r));
                   });
    auto receiver_done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto receiver_future = receiver_done->get_future();
    auto sink = std::make_shared<FolderSink>(out);
    asio::co_spawn(rt.executor(), receive_offer(pair.receiver, sink, run.stored),
                   [receiver_done](std::exception_ptr e, std::optional<std::string> r) {
                     receiver_done->set_value(e ? std::optional<std::string>("exception") : std::move(r));
                   });
    // The two waits follow each other, each with its own limit of 120 s, and the connection is
    // closed only after both. Closing after the first would cut off an end that is still
    // finishing.
    const bool receiver_ended = co_await await_ready(receiver_future, 120s);
    const bool sender_ended = co_await await_ready(sender_future, 120s);
    pair.sender->close(0, bytes("test over"));
    pair.receiver->close(0, bytes("test over"));
    // The closes wake the receiver's stream tasks still waiting for a next frame; they end within a
    // few hand-offs. Stopping the runtime in between would strand them in their queues for good.
    asio::steady_timer settle(rt.executor(), 300ms);
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
    // Taken only when the wait saw the future become ready. Otherwise get() would block a runtime
    // thread, and the starting values of OfferRun report the end that hung.
    if (receiver_ended) run.received = receiver_future.get();
    if (sender_ended) run.sent = sender_future.get();
  }());
  return run;
}

TEST(SendPathsEndToEnd, FolderAndMultiChunkFileArriveVerified) {
  TempDir dir{"quarn-send-paths-e2e"};
  const fs::path src = fs::path(dir.path()) / "src";
  const fs::path out = fs::path(dir.path()) / "out";
  fs::create_directories(out);
  write_pattern(src / "album" / "one.txt", 1000, 1);
  write_pattern(src / "album" / "deep" / "two.txt", 70'000, 2);
  // No file lies below this folder, so it can reach the other side only through the catalog's list
  // of empty folders.
  fs::create_directories(src / "album" / "nothing" / "here");
  // 9,437,307 bytes: two full chunks of 4,194,304 and a last one of 1,048,699, so both full and
  // short chunks are covered.
  constexpr std::size_t BIG = 9 * 1024 * 1024 + 123;  // three 4 MiB chunks
  write_pattern(src / "big.bin", BIG, 3);

  auto report = std::make_shared<NoReport>();
  SendPathsOptions options;
  options.report = report;
  OfferRun run = run_offer({src / "album", src / "big.bin"}, out, options);

  // The message is evaluated only when the comparison fails, and then `received` holds a value. On
  // success the dereference is never reached.
  EXPECT_EQ(run.received, std::nullopt) << *run.received;
  ASSERT_TRUE(run.sent);
  EXPECT_TRUE(*run.sent) << run.sent->error().message;
  // Two files from the folder and the single big one. The empty folder is not counted.
  EXPECT_EQ(run.stored, 3u);
  EXPECT_EQ(report->records, 1);
  // An offered folder keeps its own name as the first part of the path, while an offered file
  // lands directly in the output folder.
  for (const fs::path& rel : {fs::path("album/one.txt"), fs::path("album/deep/two.txt"), fs::path("big.bin")}) {
    auto want = hash_file(src / rel);
    auto got = hash_file(out / rel);
    ASSERT_TRUE(want && got) << rel;
    EXPECT_EQ(*got, *want) << rel;
  }
  EXPECT_TRUE(fs::is_directory(out / "album" / "nothing" / "here"));
}

TEST(SendPathsEndToEnd, ChunkChangedAfterTheOfferWasHashedIsRefused) {
  // The sender takes chunk values from the layer it hashed for the offer; bytes that changed
  // since then must still never be stored as the offered file.
  TempDir dir{"quarn-send-paths-changed"};
  const fs::path src = fs::path(dir.path()) / "big.bin";
  const fs::path out = fs::path(dir.path()) / "out";
  fs::create_directories(out);
  write_pattern(src, 9 * 1024 * 1024 + 123, 4);

  SendPathsOptions options;
  options.report = std::make_shared<NoReport>();
  // This hook runs in place of the per-file sender, after the offer was hashed and selected. It
  // changes one byte and then hands over to the real sender, which puts the change between hashing
  // and sending.
  options.send_file = [src](FileSend f) -> asio::awaitable<Result<void>> {
    {
      // The inner scope closes the file before the sender starts, so the changed byte is written
      // out and not left in the stream's buffer.
      std::fstream file(src, std::ios::binary | std::ios::in | std::ios::out);
      // Chunk 1 covers 4 MiB up to 8 MiB, so an offset of 5 MiB lies well inside it.
      constexpr std::streamoff inside_chunk_1 = 5 * 1024 * 1024;
      file.seekg(inside_chunk_1);
      const char was = static_cast<char>(file.get());
      // The read moved the position on by one, and a file stream needs a seek between reading and
      // writing.
      file.seekp(inside_chunk_1);
      // The complement differs from the old byte whatever that was, so the chunk's hash has to
      // change.
      file.put(static_cast<char>(~was));
    }
    co_return co_await send_file_blocks(std::move(f));
  };
  OfferRun run = run_offer({src}, out, options);

  ASSERT_TRUE(run.received);
  // The prefix is added by receive_offer. The error names chunk 1 alone, as the bytes of chunks 0
  // and 2 are unchanged.
  EXPECT_EQ(*run.received, "file 0: hash_mismatch: chunk 1 hash mismatch");
  ASSERT_TRUE(run.sent);
  EXPECT_FALSE(*run.sent);
  EXPECT_EQ(run.stored, 0u);
  EXPECT_FALSE(fs::exists(out / "big.bin"));
}

// A bond's data streams all run on subflow 1, whose window is a single chunk until its rate is
// measured (the control stream keeps subflow 0).
class SecondSubflowConn final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  // Claims two subflows although one connection carries everything, so the sender treats it as a
  // bond.
  std::size_t subflow_count() const override { return 2; }
  asio::awaitable<Result<PlacedBiStream>> open_bi_any() const override {
    auto bi = co_await inner_->open_bi();
    if (!bi) co_return std::unexpected(std::move(bi.error()));
    // The stream is an ordinary one of the inner connection. Only the label 1 makes the sender
    // book it under the second subflow.
    co_return PlacedBiStream{std::move(bi->send), std::move(bi->recv), 1};
  }
};

// Idle polls never end; every other wait is real.
class EndlessIdleClock final : public PaceClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    // A wait is recognised as an idle poll by its exact length. 24 hours is far beyond the 120 s
    // that run_offer allows, so a worker woken only by polling shows up as a receiver that never
    // ended.
    asio::steady_timer timer(co_await asio::this_coro::executor, d == IDLE_POLL ? std::chrono::nanoseconds(24h) : d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

TEST(SendPathsEndToEnd, AnAcknowledgementRestartsWorkersWaitingForTheirLinkWindow) {
  // Each chunk after the first can only go once the one before it is acknowledged: the file
  // arrives only if the acknowledgements, not the polls, set the waiting workers going.
  TempDir dir{"quarn-send-paths-window"};
  const fs::path src = fs::path(dir.path()) / "windowed.bin";
  const fs::path out = fs::path(dir.path()) / "out";
  fs::create_directories(out);
  // 1,310,727 bytes in chunks of 65,536 make 20 full chunks and a last one of 7 bytes, so the
  // transfer has to be set going again many times.
  write_pattern(src, 20 * 65536 + 7, 5);
  // Has to be in place before run_offer, because the sender cuts the file into chunks while it
  // prepares the offer.
  EnvOverride env({{"QUARN_MC_CHUNK", "65536"}});

  auto clock = std::make_shared<EndlessIdleClock>();
  SendPathsOptions options;
  options.report = std::make_shared<NoReport>();
  options.send_file = [clock](FileSend f) -> asio::awaitable<Result<void>> {
    SendFileOptions o;
    // The option takes a plain pointer. The lambda's copy of the shared pointer and the one in the
    // test keep the clock alive while the sender uses it.
    o.clock = clock.get();
    co_return co_await send_file_blocks(std::move(f), std::move(o));
  };
  OfferRun run = run_offer({src}, out, options, [](std::shared_ptr<const DataConn> inner) {
    return std::make_shared<SecondSubflowConn>(std::move(inner));
  });
  env.restore("QUARN_MC_CHUNK");

  EXPECT_EQ(run.received, std::nullopt) << *run.received;
  ASSERT_TRUE(run.sent);
  EXPECT_TRUE(*run.sent) << run.sent->error().message;
  EXPECT_EQ(run.stored, 1u);
  auto want = hash_file(src);
  auto got = hash_file(out / "windowed.bin");
  ASSERT_TRUE(want && got);
  EXPECT_EQ(*got, *want);
}

}  // namespace
}  // namespace quarn

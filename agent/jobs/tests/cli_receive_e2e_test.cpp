// The command-line receive attempt against the engine's real sender over a loopback QUIC
// connection: a folder with an empty subfolder and a multi-chunk file with its chaining-value layer,
// stored, verified and listed in the delivery receipt; then the same file pulled from a local web
// seed once local seeds are allowed, and refused (sent by the peer instead) while they are not.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/catalog_offer.hpp"
#include "agent/jobs/cli_receive.hpp"
#include "agent/ledger/ledger.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "agent/send/send.hpp"
#include "agent/send/send_file.hpp"
#include "agent/webseed/tests/webseed_fixture.hpp"
#include "core/chunk_file.hpp"
#include "core/digest.hpp"
#include "core/integrity.hpp"
#include "tests/support/process.hpp"
#include "tests/support/range_server.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
using namespace std::chrono_literals;

constexpr std::uint64_t CHUNK = 65536;

// One file to send, with what the sides need: the entry for the sender's catalog, the chaining
// values its hook hands on, and the content to compare the stored file with.
struct Source {
  fs::path path;
  std::string content;
  HashedEntry entry;
  std::vector<Hash32> cvs;
};

// Runs whole attempts with real sender and receiver code in one process. `printed` and `done` are
// filled by callbacks on the runtime's threads, so the callbacks take `mu`; tests look at `done`
// only after transfer() has returned.
class CliReceiveEndToEnd : public ::testing::Test {
 protected:
  Runtime rt{4};
  Identities ids = Identities::make();
  TempDir dir{"quarn-cli-e2e"};
  fs::path src = fs::path(dir.path()) / "src";
  fs::path out = fs::path(dir.path()) / "in";
  fs::path receipts = fs::path(dir.path()) / "receipts";
  std::mutex mu;
  std::vector<std::string> printed;
  std::vector<jobs::FileDone> done;  // as the attempts reported them
  WebSeedTable seeds;                // the offer's

  void SetUp() override {
    // The launcher drops the flush job it is given, so ledger rows stay in pending_rows(), where a
    // test can count them.
    set_ledger_flush_launcher([](std::function<void()>) {});
    fs::create_directories(src);
  }
  void TearDown() override {
    // The launcher is shared by the whole process, so the stub must not outlive the test.
    set_ledger_flush_launcher(nullptr);
  }

  // Writes the content to `src` under `name` alone. The relative path goes only into the manifest,
  // so "dir/inner.txt" is read from src/inner.txt and gets its folder on the receiving side.
  Source source(std::uint64_t key, std::string name, std::string rel_path, std::size_t size, std::uint32_t seed) {
    Source s;
    s.path = src / name;
    s.content = seed_content(size, seed);
    // The stream is a temporary, closed at the end of this statement, so every byte is in the file
    // before the reader opens it.
    std::ofstream(s.path, std::ios::binary) << s.content;
    FileManifest m = seed_manifest(s.content, CHUNK, name);
    m.rel_path = std::move(rel_path);
    auto reader = open_chunk_reader(s.path, m);
    EXPECT_TRUE(reader);
    s.entry = HashedEntry{key, std::make_shared<const ChunkReader>(std::move(*reader)), m};
    s.cvs = seed_layer(s.content, CHUNK);
    return s;
  }

  // Both fields start as failures, so a side that never ended cannot pass for a success. A
  // `sender` of nullopt means it ended without an error. Inside the fixture this type hides the
  // library's Result, hence the quarn:: prefix.
  struct Result {
    quarn::Result<std::vector<std::string>> received = fail(ErrorKind::Other, "not run");
    std::optional<std::string> sender = "not run";
  };

  // `finished`: the receive's map of stored files, when it is to outlive this attempt.
  Result transfer(const std::vector<Source>& sources, std::shared_ptr<FinishedFiles> finished = nullptr) {
    auto shared = new_shared_catalog();
    set_catalog_web_seeds(*shared, seeds);
    // Keyed by file name, so the sources of one transfer need distinct names. The hook holds its
    // own copy.
    std::map<std::string, std::vector<Hash32>> layers;
    for (const Source& s : sources) {
      std::lock_guard lock(shared->entries_mutex);
      shared->catalog_entries.push_back(s.entry);
      layers[s.entry.manifest.name] = s.cvs;
    }
    {
      std::lock_guard lock(shared->dirs_mutex);
      // Offered in each transfer. No file lies in it, so it can reach the receiver only through
      // the catalog's list of empty folders.
      shared->empty_dirs.push_back("dir/empty");
    }
    Result result;
    // The lambda captures locals by reference, which holds because run_on returns only once the
    // coroutine has ended.
    run_on(rt, [&]() -> asio::awaitable<void> {
      QuicPair pair = co_await connect_quic_pair(rt, ids);
      CO_ASSERT_TRUE(pair);
      SenderArgs sa;
      sa.session.conn = pair.sender;
      sa.session.sas = "12345678";
      // Each side is given the other's fingerprint: the receiver is the QUIC server here, so the
      // sender expects the server's and the receiver below the client's. The SAS is the same on
      // both.
      sa.session.peer_fingerprint = ids.server.fingerprint;
      sa.catalog = shared;
      sa.progress = std::make_shared<ProgressMeter>();
      sa.room_code = "room-1";
      // The command-line sender hands the engine each file's chaining values.
      sa.hooks.send_file = [layers](FileSend f) -> asio::awaitable<quarn::Result<void>> {
        // Must be set before `f` is moved into send_file_blocks on the next line.
        f.chunk_cvs = std::make_shared<const std::vector<Hash32>>(layers.at(f.manifest.name));
        auto sending = send_file_blocks(std::move(f));
        co_return co_await std::move(sending);
      };
      // Shared with the completion handler, so the promise still exists if the sender ends after
      // the wait below has run out.
      auto sent = std::make_shared<std::promise<std::optional<std::string>>>();
      auto sent_fut = sent->get_future();
      asio::co_spawn(rt.executor(), run_sender(std::move(sa)), [sent](std::exception_ptr e, quarn::Result<void> r) {
        if (e) sent->set_value(std::optional<std::string>("exception"));
        else sent->set_value(r ? std::nullopt : std::optional<std::string>(r.error().message));
      });

      CliReceiveSession session;
      session.conn = pair.receiver;
      session.sas = "12345678";
      session.peer_fingerprint = ids.client.fingerprint;
      session.transport = 1;
      session.route.label = "quic-direct";
      session.route.receiving = true;
      CliReceiveOptions options;
      options.print = [this](std::string_view line) {
        std::lock_guard lock(mu);
        printed.emplace_back(line);
      };
      options.on_file_done = [this](const jobs::FileDone& file) {
        std::lock_guard lock(mu);
        done.push_back(file);
      };
      // The same map goes to the selection step and to the loop: what the loop stores, a later
      // selection leaves out. Without a map from the caller each attempt starts with an empty one
      // and receives everything again.
      if (!finished) finished = std::make_shared<FinishedFiles>();
      auto select = all_files_select_step(std::make_shared<SavedSelection>(), finished);
      auto received = std::make_shared<std::promise<quarn::Result<std::vector<std::string>>>>();
      auto received_fut = received->get_future();
      auto loop = cli_receive_loop(session, std::make_shared<FolderSink>(out), std::move(select), finished,
                                   std::make_shared<ProgressMeter>(), std::move(options));
      asio::co_spawn(rt.executor(), std::move(loop),
                     [received](std::exception_ptr e, quarn::Result<std::vector<std::string>> r) {
                       using Paths = quarn::Result<std::vector<std::string>>;
                       // The alias gives both arms of the conditional the same type; fail() alone
                       // returns something else than `r`.
                       received->set_value(e ? Paths(fail(ErrorKind::Other, "exception")) : std::move(r));
                     });
      const bool receiver_ended = co_await await_ready(received_fut, 120s);
      EXPECT_TRUE(receiver_ended);
      // get() is called only on a future known to be ready, since it would otherwise block a
      // runtime thread.
      if (receiver_ended) result.received = received_fut.get();
      const bool sender_ended = co_await await_ready(sent_fut, 120s);
      EXPECT_TRUE(sender_ended);
      if (sender_ended) result.sender = sent_fut.get();
      // Closed only after both sides were waited for. An earlier close would cut off the end of
      // the exchange and turn a good transfer into an error.
      pair.sender->close(0, bytes("test over"));
      pair.receiver->close(0, bytes("test over"));
    }());
    return result;
  }

  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Returns a copy made under the lock, so the caller can go through it while a callback adds
  // lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return printed;
  }
};

TEST_F(CliReceiveEndToEnd, FolderAndMultiChunkFileWithTheirReceipt) {
  // Has to be in place before the transfer, as the receipt is written at the end of the attempt.
  ScopedEnv receipt_env("QUARN_RECEIPT_DIR", receipts.c_str());
  const std::vector<Source> sources = {source(1, "inner.txt", "dir/inner.txt", 1000, 1),
                                       source(2, "big.bin", "", 5 * CHUNK + 123, 2)};
  Result r = transfer(sources);
  ASSERT_TRUE(r.received) << r.received.error().message;
  EXPECT_EQ(r.sender, std::nullopt);
  EXPECT_EQ(*r.received, (std::vector<std::string>{(out / "dir" / "inner.txt").string(), (out / "big.bin").string()}));
  EXPECT_EQ(slurp(out / "dir" / "inner.txt"), sources[0].content);
  EXPECT_EQ(slurp(out / "big.bin"), sources[1].content);
  EXPECT_TRUE(fs::is_directory(out / "dir" / "empty"));
  // One ledger row for the attempt, not one for each of the two files.
  EXPECT_EQ(pending_rows().size(), 1u);

  std::vector<fs::path> written;
  for (const auto& e : fs::directory_iterator(receipts)) written.push_back(e.path());
  // The receipt too is written once per attempt and lists both files.
  ASSERT_EQ(written.size(), 1u);
  const std::string text = slurp(written[0]);
  EXPECT_NE(text.find("\"relPath\": \"dir/inner.txt\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"rootHash\": \"" + digest_hex(sources[1].entry.manifest.root_hash) + "\""), std::string::npos);
  EXPECT_NE(text.find("\"transport\": \"quic\""), std::string::npos);
  EXPECT_NE(text.find("\"sas\": \"12345678\""), std::string::npos);
  const auto out_lines = lines();
  ASSERT_FALSE(out_lines.empty());
  EXPECT_EQ(out_lines.back(), "[receipt] wrote delivery receipt: " + written[0].string());
}

// Each file is reported as it is stored, in receive order, with where it went and its size: an
// empty one and one in a folder too. A later attempt of the same receive reports none of them again.
TEST_F(CliReceiveEndToEnd, EachStoredFileIsReportedOnceAsItLands) {
  const std::vector<Source> sources = {source(1, "empty.bin", "", 0, 4), source(2, "inner.txt", "dir/inner.txt", 1000, 5),
                                       source(3, "big.bin", "", 3 * CHUNK + 7, 6)};
  // Kept by the test so that the second transfer knows what the first one stored.
  auto finished = std::make_shared<FinishedFiles>();
  Result r = transfer(sources, finished);
  ASSERT_TRUE(r.received) << r.received.error().message;
  const std::vector<jobs::FileDone> want = {
      {"empty.bin", (out / "empty.bin").string(), 0},
      {"dir/inner.txt", (out / "dir" / "inner.txt").string(), 1000},
      {"big.bin", (out / "big.bin").string(), 3 * CHUNK + 7},
  };
  // Turns the reports into one text with a line per file, so a single comparison covers names,
  // paths, sizes, order and count.
  const auto as_text = [](const std::vector<jobs::FileDone>& files) {
    std::string text;
    for (const auto& f : files) text += f.name + " " + f.path + " " + std::to_string(f.bytes) + "\n";
    return text;
  };
  EXPECT_EQ(as_text(done), as_text(want));
  // The attempt's own list names the same files in the same order.
  std::vector<std::string> paths;
  for (const auto& f : want) paths.push_back(f.path);
  EXPECT_EQ(*r.received, paths);

  // A new connection and a new catalog, but all three files are already in `finished`. Nothing is
  // left to select, so the attempt succeeds with an empty list and `done` does not grow.
  Result again = transfer(sources, finished);
  ASSERT_TRUE(again.received) << again.received.error().message;
  EXPECT_TRUE(again.received->empty());
  EXPECT_EQ(as_text(done), as_text(want));
}

TEST_F(CliReceiveEndToEnd, LocalWebSeedOnlyWhenAllowed) {
  // 7 * 65536 + 5 = 458757 bytes, which is eight chunks with a last one of 5 bytes.
  const std::vector<Source> sources = {source(1, "big.bin", "", 7 * CHUNK + 5, 3)};
  RangeServer server(sources[0].content);
  ASSERT_TRUE(server.ok());
  // The path and the query carry what must not be printed; the notice checked below ends after the
  // host, without even the port.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin?sig=secret";
  seeds = {{"big.bin", url}};

  // Not allowed: the notice names the scheme and host only, and the peer sends every chunk.
  {
    // Unsets the variable for this block, so a value from the surrounding environment cannot allow
    // the seed.
    ScopedEnv env("QUARN_WEBSEED_ALLOW_LOCAL", nullptr);
    Result r = transfer(sources);
    ASSERT_TRUE(r.received) << r.received.error().message;
    EXPECT_EQ(slurp(out / "big.bin"), sources[0].content);
    // The URL is dropped before any request is made, so the server sees no traffic at all, not
    // even a probe.
    EXPECT_TRUE(server.requests().empty());
    const auto out_lines = lines();
    EXPECT_NE(std::find(out_lines.begin(), out_lines.end(),
                        "[receiver] ignoring web-seed URL (blocked target): http://127.0.0.1"),
              out_lines.end());
  }
  // Removes the first copy, so the comparison below can only succeed with bytes from the second
  // transfer.
  fs::remove_all(out);
  // Allowed: the seed is checked against the proved chaining values and serves the chunks.
  {
    ScopedEnv env("QUARN_WEBSEED_ALLOW_LOCAL", "1");
    Result r = transfer(sources);
    ASSERT_TRUE(r.received) << r.received.error().message;
    EXPECT_EQ(slurp(out / "big.bin"), sources[0].content);
    // Shows that the seed was asked, not that it served every chunk; the content check above holds
    // whichever source a chunk came from.
    EXPECT_FALSE(server.requests().empty());
  }
}

}  // namespace
}  // namespace quarn

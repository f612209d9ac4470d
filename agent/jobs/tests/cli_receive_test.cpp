// One command-line receive attempt over a loopback QUIC connection against a scripted sender: the
// control exchange, selection, per-file Hello handling, the chaining-value layer, the end of the
// attempt (ledger row, drain, receipt) and the web-seed choice.

#include "agent/jobs/cli_receive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "agent/control/control_records.hpp"
#include "agent/ledger/ledger.hpp"
#include "agent/receive/receive.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/receive/tests/control_script.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "agent/send/send_file.hpp"
#include "agent/webseed/tests/webseed_fixture.hpp"
#include "agent/webseed/webseed.hpp"
#include "core/async/queue.hpp"
#include "core/error_class.hpp"
#include "core/integrity.hpp"
#include "signal/message.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
using namespace std::chrono_literals;

using Outcome = Result<std::vector<std::string>>;

// The real connection, counting accept_bi calls: the control stream is the first, a running stream
// acceptor makes the second.
class CountingConn final : public DataConn {
 public:
  explicit CountingConn(std::shared_ptr<QuicConn> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<BiStream>> open_bi() const override { return inner_->open_bi(); }
  asio::awaitable<Result<BiStream>> accept_bi() const override {
    accepts++;
    return inner_->accept_bi();
  }
  asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override { return inner_->open_uni(); }
  asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> accept_uni() const override { return inner_->accept_uni(); }
  asio::awaitable<void> closed() const override { return inner_->closed(); }
  void close(std::uint32_t code, ByteView reason) const override { inner_->close(code, reason); }
  std::optional<std::string> peer_fingerprint() const override { return inner_->peer_fingerprint(); }
  Result<SasKeyingMaterial> sas_keying_material() const override { return inner_->sas_keying_material(); }
  std::shared_ptr<QuicConnection> quic_connection() const override {
    int expected = -1;
    accepts_at_first_quic_query.compare_exchange_strong(expected, accepts.load());
    return inner_->quic_connection();
  }

  mutable std::atomic<int> accepts{0};
  // The accept count when the first Hello was checked (the check asks for the QUIC connection).
  mutable std::atomic<int> accepts_at_first_quic_query{-1};

 private:
  std::shared_ptr<QuicConn> inner_;
};

using Script = std::function<asio::awaitable<void>(Ctl&)>;

class CliReceiveTest : public ::testing::Test {
 protected:
  Runtime rt{4};
  Identities ids = Identities::make();
  TempDir dir{"quarn-cli-recv"};
  fs::path root = fs::path(dir.path()) / "in";
  std::shared_ptr<FinishedFiles> finished = std::make_shared<FinishedFiles>();
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::vector<std::uint32_t> choice;  // what the selection step answers
  int select_calls = 0;
  std::mutex mu;
  std::vector<std::string> printed;
  std::vector<std::chrono::milliseconds> drain_sleeps;
  std::optional<Outcome> result;
  std::shared_ptr<CountingConn> counted;
  // Set: every wait for a Hello runs out once something is pushed here, and never before.
  std::shared_ptr<detail::AsyncQueue<bool>> hellos_overdue;
  std::vector<std::chrono::milliseconds> hello_waits;

  void SetUp() override {
    // Rows stay queued where the test can count them.
    set_ledger_flush_launcher([](std::function<void()>) {});
    pending_rows().clear();
  }
  void TearDown() override { set_ledger_flush_launcher(nullptr); }

  CliReceiveOptions options() {
    CliReceiveOptions o;
    o.web_seeds = std::make_shared<HttpWebSeeds>(WebSeedOptions{.resolver = table_resolver({})});
    o.print = [this](std::string_view line) {
      std::lock_guard lock(mu);
      printed.emplace_back(line);
    };
    o.drain_sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(mu);
      drain_sleeps.push_back(d);
      co_return;
    };
    if (hellos_overdue)
      o.hello_sleep = [this, due = hellos_overdue](std::chrono::milliseconds d) -> asio::awaitable<void> {
        {
          std::lock_guard lock(mu);
          hello_waits.push_back(d);
        }
        co_await due->wait();
      };
    return o;
  }

  SelectStep step() {
    return [this](std::vector<FileManifest>) -> asio::awaitable<std::vector<std::uint32_t>> {
      ++select_calls;
      co_return choice;
    };
  }

  // Opens the control stream with `first`, runs the attempt beside the script; both must end.
  void run(std::uint8_t first_kind, std::string first, Script script) {
    run_on(rt, attempt(first_kind, std::move(first), std::move(script)));
  }
  void run(const Catalog& c, Script script) { run(FRAME_CATALOG, encode_catalog(c), std::move(script)); }

  asio::awaitable<void> attempt(std::uint8_t first_kind, std::string first, Script script) {
    QuicPair pair = co_await connect_quic_pair(rt, ids);
    CO_ASSERT_TRUE(pair);
    counted = std::make_shared<CountingConn>(pair.receiver);
    auto ctl = co_await pair.sender->open_bi();
    CO_ASSERT_TRUE(ctl);
    CO_ASSERT_TRUE(co_await write_frame(*ctl->send, first_kind, bytes(first)));
    auto out = std::make_shared<std::promise<Outcome>>();
    auto out_fut = out->get_future();
    CliReceiveSession session;
    session.conn = counted;
    session.sas = "123456";
    session.peer_fingerprint = ids.client.fingerprint;
    session.transport = 1;
    session.route.label = "quic-direct";
    session.route.receiving = true;
    auto loop = cli_receive_loop(session, std::make_shared<FolderSink>(root), step(), finished, meter, options());
    asio::co_spawn(rt.executor(), std::move(loop), [out](std::exception_ptr e, Outcome r) {
      out->set_value(e ? Outcome(fail(ErrorKind::Other, "exception")) : std::move(r));
    });
    auto ctl_state = std::make_shared<Ctl>(Ctl{std::move(*ctl), pair.sender});
    auto finished_script = std::make_shared<std::promise<void>>();
    auto script_fut = finished_script->get_future();
    auto run_script = [](Script script, std::shared_ptr<Ctl> c,
                         std::shared_ptr<std::promise<void>> f) -> asio::awaitable<void> {
      co_await script(*c);
      f->set_value();
    };
    asio::co_spawn(rt.executor(), run_script(std::move(script), ctl_state, finished_script), asio::detached);
    const bool ended = co_await await_ready(out_fut);
    EXPECT_TRUE(ended) << "the attempt did not end";
    if (ended) result = out_fut.get();
    EXPECT_TRUE(co_await await_ready(script_fut)) << "the script did not end";
    pair.sender->close(0, bytes("test over"));
    pair.receiver->close(0, bytes("test over"));
    if (!ended) co_await await_ready(out_fut);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return printed;
  }
};

TEST_F(CliReceiveTest, AddressNoteBeforeTheCatalogIsRefused) {
  std::optional<ControlFrame> answer;
  run(FRAME_PEER_INFO, encode_pub_ip("198.51.100.7"),
      [&](Ctl& c) -> asio::awaitable<void> { answer = co_await c.next(); });
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "expected Catalog");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, FRAME_PROTO_ERROR);
  EXPECT_EQ(decode_proto_error(body(*answer)), (ProtoError{"bad_frame", "expected catalog"}));
  EXPECT_EQ(select_calls, 0);
}

TEST_F(CliReceiveTest, PeerErrorInsteadOfTheCatalogAnswersNothing) {
  std::optional<ControlFrame> answer;
  run(FRAME_PROTO_ERROR, encode_proto_error(ProtoError{"io_error", "disk\x07 full"}),
      [&](Ctl& c) -> asio::awaitable<void> { answer = co_await c.next(); });
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message, "peer error: io_error disk full");
  EXPECT_FALSE(answer);
}

TEST_F(CliReceiveTest, UndecodableCatalogIsRefusedWithTheDecoderMessage) {
  std::optional<ControlFrame> answer;
  run(FRAME_CATALOG, "{\"files\":", [&](Ctl& c) -> asio::awaitable<void> { answer = co_await c.next(); });
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().message.starts_with("bad catalog: ")) << result->error().message;
  EXPECT_NE(result->error().message.find("line 1 column"), std::string::npos) << result->error().message;
  // The sender learns it was refused instead of seeing the stream end.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, FRAME_PROTO_ERROR);
  EXPECT_EQ(decode_proto_error(body(*answer)), (ProtoError{"bad_catalog", "catalog rejected"}));
}

TEST_F(CliReceiveTest, SelectionIsSentSortedAndExplicitAndFilesArriveInThatOrder) {
  const Catalog c = catalog_of(5, {}, "tid-1");
  choice = {3, 1, 3, 99};
  std::optional<Select> sent;
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    sent = co_await ctl.next_select();
    // Address notes before a Hello are skipped without a reply.
    co_await ctl.send(FRAME_PEER_INFO, encode_pub_ip("198.51.100.7"));
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 1));
    co_await ctl.send(FRAME_PEER_INFO, encode_pub_ip("198.51.100.7"));
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 3));
    EXPECT_FALSE(co_await ctl.next());  // the receiver finishes its side
  });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->indices, (std::vector<std::int64_t>{1, 3}));
  EXPECT_FALSE(sent->all);
  std::vector<std::string> words = advertised_features();
  words.emplace_back("skip-changed");
  EXPECT_EQ(sent->features, words);
  ASSERT_TRUE(result && *result) << (result ? result->error().message : "");
  EXPECT_EQ(**result, (std::vector<std::string>{(root / "f1").string(), (root / "f3").string()}));
  EXPECT_EQ(finished->paths, (std::map<std::uint32_t, std::string>{{1, (root / "f1").string()},
                                                                   {3, (root / "f3").string()}}));
  EXPECT_EQ(drain_sleeps, (std::vector<std::chrono::milliseconds>{5000ms}));
  EXPECT_EQ(pending_rows().size(), 1u);
  // Without "redial" no acceptor runs before the file's own receiver.
  EXPECT_EQ(counted->accepts_at_first_quic_query.load(), 1);
}

// A host passes over a selected file it no longer offers or could not hash in time and sends
// nothing for it: a later selected file's Hello shows it at once, the bounded Hello wait shows it for
// the last one. The files that came are stored; then the attempt fails naming the missing ones, and
// the sender sees this side finish.
TEST_F(CliReceiveTest, SelectedFilesTheHostPassesOverFailTheAttemptOnceTheRestAreIn) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> chosen;
    std::vector<std::uint32_t> sent;  // the files whose Hello the host sends, in order
    std::string error;
  };
  // Each is still in the host's offer, so it may be ready on a new connection: the failure is one
  // the reconnect ladder retries.
  const std::string why = " (no longer offered, or not ready in time)";
  const Case cases[] = {
      {"the last one", {1, 3}, {1}, "the sender did not send \"f3\"" + why},
      {"a middle one", {0, 1, 2}, {0, 2}, "the sender did not send \"f1\"" + why},
      {"the first and the last", {0, 1, 2, 3}, {1, 2}, "the sender did not send 2 selected files: \"f0\", \"f3\"" + why},
      {"every one", {0, 1}, {}, "the sender did not send 2 selected files: \"f0\", \"f1\"" + why},
      {"seven, five named", {0, 1, 2, 3, 4, 5, 6}, {},
       "the sender did not send 7 selected files: \"f0\", \"f1\", \"f2\", \"f3\", \"f4\" and 2 more" + why},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Catalog c = catalog_of(7, {}, "tid-1");
    choice = k.chosen;
    result.reset();
    finished->paths.clear();
    hello_waits.clear();
    hellos_overdue = detail::AsyncQueue<bool>::create();
    bool sender_saw_the_end = false;
    run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
      if (!co_await ctl.next_select()) co_return;
      for (std::uint32_t i : k.sent) EXPECT_TRUE(co_await ctl.empty_file_round(c, i));
      hellos_overdue->push(true);
      sender_saw_the_end = !co_await ctl.next();
    });
    ASSERT_TRUE(result) << "the attempt still waits for a Hello";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, k.error);
    EXPECT_EQ(result->error().kind, ErrorKind::Timeout);
    EXPECT_TRUE(is_connection_failure(result->error()));
    std::map<std::uint32_t, std::string> stored;
    for (std::uint32_t i : k.sent) stored.emplace(i, (root / ("f" + std::to_string(i))).string());
    EXPECT_EQ(finished->paths, stored);
    EXPECT_TRUE(sender_saw_the_end);
    EXPECT_EQ(pending_rows().size(), 0u);
    EXPECT_TRUE(drain_sleeps.empty());
    // Each wait is bounded, the first by the whole 45 s.
    ASSERT_FALSE(hello_waits.empty());
    EXPECT_GT(hello_waits.front(), 44s);
    EXPECT_LE(hello_waits.front(), 45s);
    fs::remove_all(root);
  }
}

// The host's catalog updates arrive on streams of their own. One that leaves none of the files
// still awaited ends the wait at once (the Hello wait never runs out here); one that still holds
// an awaited file where the host will look keeps it. Only a file still offered in place makes the
// failure worth another connection.
TEST_F(CliReceiveTest, CatalogUpdatesTellWhetherAnAwaitedFileCanStillCome) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> chosen;
    std::vector<std::uint32_t> before;        // files sent before the update
    std::vector<std::string> update;          // the names the host then offers
    std::vector<std::uint32_t> after;         // files sent after it, by their first catalog's index
    std::string error;                        // empty: the attempt succeeds
    ErrorKind kind = ErrorKind::NotFound;
  };
  const std::string why = " (no longer offered, or not ready in time)";
  const Case cases[] = {
      {"the last selected file removed", {0, 1}, {0}, {"f0"}, {}, "the sender did not send \"f1\"" + why},
      {"every selected file removed before any came", {1, 2}, {}, {"f0"}, {},
       "the sender did not send 2 selected files: \"f1\", \"f2\"" + why},
      {"the offer emptied", {0, 1, 2}, {0}, {}, {}, "the sender did not send 2 selected files: \"f1\", \"f2\"" + why},
      // The host finds f2 at index 1 now and sends it; f1 is not coming and would not on a new
      // connection either.
      {"a middle one removed, the next moved down", {0, 1, 2}, {0}, {"f0", "f2"}, {2},
       "the sender did not send \"f1\"" + why},
      {"a file added", {0, 1}, {0}, {"f0", "f1", "f9"}, {1}, ""},
      {"an unselected file removed after the selected ones", {0, 1}, {}, {"f0", "f1"}, {0, 1}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Catalog c = catalog_of(3, {}, "tid-1");
    Catalog update;
    update.transfer_id = c.transfer_id;
    for (const std::string& name : k.update) update.files.push_back(empty_file(name));
    choice = k.chosen;
    result.reset();
    finished->paths.clear();
    hello_waits.clear();
    hellos_overdue = detail::AsyncQueue<bool>::create();  // never rung
    run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
      if (!co_await ctl.next_select()) co_return;
      for (std::uint32_t i : k.before) EXPECT_TRUE(co_await ctl.empty_file_round(c, i));
      auto stream = co_await ctl.conn->open_uni();
      CO_ASSERT_TRUE(stream);
      EXPECT_TRUE(co_await write_frame(**stream, FRAME_CATALOG, bytes(encode_catalog(update))));
      (void)co_await (*stream)->finish();
      for (std::uint32_t i : k.after) EXPECT_TRUE(co_await ctl.empty_file_round(c, i));
      while (co_await ctl.next()) {
      }
    });
    ASSERT_TRUE(result) << "the attempt still waits for a Hello";
    if (k.error.empty()) {
      EXPECT_TRUE(*result) << result->error().message;
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message, k.error);
      EXPECT_EQ(result->error().kind, k.kind);
    }
    std::set<std::uint32_t> stored;
    for (const auto& [i, path] : finished->paths) stored.insert(i);
    std::set<std::uint32_t> sent(k.before.begin(), k.before.end());
    sent.insert(k.after.begin(), k.after.end());
    EXPECT_EQ(stored, sent);
    fs::remove_all(root);
  }
}

// A Hello for no file still awaited (one not selected, one already received) is refused against the
// file that was next, as before.
TEST_F(CliReceiveTest, HelloForAFileNotAwaitedIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> sent;  // full rounds first, then the Hello that is refused
    std::uint32_t refused;
    std::string error;
  };
  const Case cases[] = {
      {"not selected", {}, 0, "bad manifest: the sender's Hello for \"f1\" differs from its catalog entry (name)"},
      {"already received", {1}, 1, "bad manifest: the sender's Hello for \"f2\" differs from its catalog entry (name)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Catalog c = catalog_of(3, {}, "tid-1");
    choice = {1, 2};
    result.reset();
    std::optional<ControlFrame> answer;
    run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
      if (!co_await ctl.next_select()) co_return;
      for (std::uint32_t i : k.sent) EXPECT_TRUE(co_await ctl.empty_file_round(c, i));
      co_await ctl.send(FRAME_HELLO, encode_hello(hello_of(c, k.refused)));
      answer = co_await ctl.next();
    });
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message, k.error);
    ASSERT_TRUE(answer);
    EXPECT_EQ(decode_proto_error(body(*answer)), (ProtoError{"bad_manifest", "hello does not match catalog"}));
    fs::remove_all(root);
  }
}

TEST_F(CliReceiveTest, RedialStartsTheStreamAcceptorBeforeTheFirstHello) {
  const Catalog c = catalog_of(1, {"redial"}, "tid-1");
  choice = {0};
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ctl.next_select());
    EXPECT_TRUE(co_await await_condition([&] { return counted->accepts.load() >= 2; }));
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 0));
  });
  ASSERT_TRUE(result && *result) << (result ? result->error().message : "");
}

TEST_F(CliReceiveTest, OtherFrameInsteadOfAHelloIsRefused) {
  const Catalog c = catalog_of(2, {}, "tid-1");
  choice = {0, 1};
  std::optional<ControlFrame> answer;
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ctl.next_select());
    co_await ctl.send(FRAME_SPEED_TEST, "{}");
    answer = co_await ctl.next();
  });
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message, "expected Hello");
  ASSERT_TRUE(answer);
  EXPECT_EQ(decode_proto_error(body(*answer)), (ProtoError{"bad_frame", "expected hello"}));
}

TEST_F(CliReceiveTest, EmptySelectionStillSendsSelectAndMakesTheFolders) {
  Catalog c = catalog_of(2, {}, "tid-1");
  c.empty_dirs = {"e/f", "g"};
  choice = {};
  std::optional<Select> sent;
  bool ended = false;
  ScopedEnv receipts("QUARN_RECEIPT_DIR", (dir.path() + "/receipts").c_str());
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    sent = co_await ctl.next_select();
    ended = !co_await ctl.next();
  });
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->indices.empty());
  EXPECT_FALSE(sent->all);
  EXPECT_TRUE(ended);
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->empty());
  EXPECT_TRUE(fs::is_directory(root / "e" / "f"));
  EXPECT_TRUE(fs::is_directory(root / "g"));
  EXPECT_EQ(pending_rows().size(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() + "/receipts"));
  EXPECT_TRUE(drain_sleeps.empty());
}

// A file whose bytes do not give the announced root: with "skip-changed" the receiver reports it with
// the Done record alone and waits for the sender's answer; "source_changed" skips the file with a
// note and the next file follows. Any other answer, or a sender without the word (which gets the
// mismatch report too), leaves the mismatch as the attempt's failure.
TEST_F(CliReceiveTest, AMismatchTheSenderAnswersAsAChangedSourceSkipsTheFile) {
  struct Case {
    const char* what;
    std::vector<std::string> features;
    std::optional<ProtoError> answer;  // none: the sender closes its side
    bool skipped;
  };
  const ProtoError changed{"source_changed", "f0 changed while it was being sent"};
  const Case cases[] = {
      {"the sender says the source changed", {"skip-changed"}, changed, true},
      {"the sender answers otherwise", {"skip-changed"}, ProtoError{"io_error", "disk"}, false},
      {"the sender ends instead", {"skip-changed"}, std::nullopt, false},
      {"a sender without the word", {}, std::nullopt, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Catalog c = catalog_of(2, k.features, "tid-1");
    c.files[0].root_hash[0] ^= 1;  // no bytes give this root
    choice = {0, 1};
    result.reset();
    take_notices(*meter);
    std::vector<std::uint8_t> reported;  // the kinds of the receiver's frames after its ResumeState
    bool second_arrived = false;
    run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await ctl.next_select());
      CO_ASSERT_TRUE(co_await ctl.send(FRAME_HELLO, encode_hello(hello_of(c, 0))));
      auto resume = co_await ctl.next();
      CO_ASSERT_TRUE(resume && resume->kind == FRAME_RESUME_STATE);
      auto done = co_await ctl.next();
      CO_ASSERT_TRUE(done && done->kind == FRAME_DONE);
      EXPECT_FALSE(decode_done(body(*done))->ok);
      reported.push_back(done->kind);
      if (k.features.empty()) {
        auto more = co_await ctl.next();
        if (more) reported.push_back(more->kind);
        co_return;
      }
      if (!k.answer) {
        auto finishing = ctl.s.send->finish();
        (void)co_await std::move(finishing);
        co_return;
      }
      CO_ASSERT_TRUE(co_await ctl.send(FRAME_PROTO_ERROR, encode_proto_error(*k.answer)));
      if (k.skipped) second_arrived = co_await ctl.empty_file_round(c, 1);
    });
    ASSERT_TRUE(result);
    if (k.skipped) {
      ASSERT_TRUE(*result) << result->error().message;
      EXPECT_EQ(**result, std::vector<std::string>{(root / "f1").string()});
      EXPECT_TRUE(second_arrived);
      EXPECT_EQ(take_notices(*meter), std::vector<std::string>{"skipped by the sender: f0 (changed while it was being sent)"});
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message, "whole-file root hash mismatch");
      EXPECT_TRUE(take_notices(*meter).empty());
    }
    // The Done record, and the separate report only for a sender that does not answer it.
    EXPECT_EQ(reported, k.features.empty() ? (std::vector<std::uint8_t>{FRAME_DONE, FRAME_PROTO_ERROR})
                                           : std::vector<std::uint8_t>{FRAME_DONE});
    EXPECT_FALSE(fs::exists(root / "f0"));
    EXPECT_FALSE(fs::exists(root / "f0.quarn"));
    EXPECT_FALSE(fs::exists(root / "f0.quarn-resume"));
    fs::remove_all(root);
  }
}

TEST_F(CliReceiveTest, FailedSecondFileKeepsTheFirstAndWritesNoSummary) {
  Catalog c = catalog_of(2, {}, "tid-1");
  c.files[1].size = 100;
  c.files[1].chunk_size = 65536;
  c.files[1].chunk_count = 1;
  choice = {0, 1};
  ScopedEnv receipts("QUARN_RECEIPT_DIR", (dir.path() + "/receipts").c_str());
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ctl.next_select());
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 0));
    // The second file's data never comes: the connection goes after its ResumeState.
    std::string second = encode_hello(hello_of(c, 1));
    co_await ctl.send(FRAME_HELLO, std::move(second));
    auto resume = co_await ctl.next();
    EXPECT_TRUE(resume && resume->kind == FRAME_RESUME_STATE);
    ctl.conn->close(0, bytes("gone"));
  });
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(finished->paths, (std::map<std::uint32_t, std::string>{{0, (root / "f0").string()}}));
  EXPECT_EQ(pending_rows().size(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() + "/receipts"));
  EXPECT_TRUE(drain_sleeps.empty());
}

TEST_F(CliReceiveTest, DrainEndsAfterFiveSecondsAndTheReceiptIsWritten) {
  const Catalog c = catalog_of(1, {}, "tid-1");
  choice = {0};
  const std::string receipts = dir.path() + "/out/receipts";
  ScopedEnv env("QUARN_RECEIPT_DIR", (" " + receipts + " ").c_str());
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ctl.next_select());
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 0));
    // The sender never finishes its side; the receiver's virtual wait ends the drain.
  });
  ASSERT_TRUE(result && *result) << (result ? result->error().message : "");
  EXPECT_EQ(drain_sleeps, (std::vector<std::chrono::milliseconds>{5000ms}));
  const fs::path receipt = fs::path(receipts) / "quarn-receipt-tid-1.json";
  ASSERT_TRUE(fs::exists(receipt));
  EXPECT_EQ(lines(), (std::vector<std::string>{"[receipt] wrote delivery receipt: " + receipt.string()}));
}

TEST_F(CliReceiveTest, ReceiptFailureIsPrintedAndTheResultStands) {
  const Catalog c = catalog_of(1, {}, "tid-1");
  choice = {0};
  const fs::path plain = fs::path(dir.path()) / "plain";
  std::ofstream(plain) << "x";
  ScopedEnv env("QUARN_RECEIPT_DIR", plain.c_str());
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ctl.next_select());
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 0));
  });
  ASSERT_TRUE(result && *result) << (result ? result->error().message : "");
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("[receipt] could not write receipt: ", 0), 0u) << out[0];
}

// A file that announces a chaining-value layer.
asio::awaitable<void> send_layered_hello(Ctl& ctl, const Catalog& c) {
  Hello h = hello_of(c, 0);
  h.cv_layer = true;
  std::string text = encode_hello(h);
  co_await ctl.send(FRAME_HELLO, std::move(text));
}

Catalog layered_catalog() {
  Catalog c;
  c.transfer_id = "tid-2";
  FileManifest m;
  m.name = "big.bin";
  m.size = 3 * 65536;
  m.chunk_size = 65536;
  m.chunk_count = 3;
  c.files.push_back(m);
  return c;
}

TEST_F(CliReceiveTest, CvLayerPeerErrorAnswersNothing) {
  const Catalog c = layered_catalog();
  choice = {0};
  std::optional<ControlFrame> answer;
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ctl.next_select());
    co_await send_layered_hello(ctl, c);
    const ProtoError gone{"io_error", "gone"};
    std::string error_body = encode_proto_error(gone);
    co_await ctl.send(FRAME_PROTO_ERROR, std::move(error_body));
    answer = co_await ctl.next();
  });
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message, "peer error: io_error gone");
  EXPECT_FALSE(answer);
}

TEST_F(CliReceiveTest, CvLayerRefusals) {
  struct Case {
    std::uint8_t kind;
    std::vector<std::uint8_t> body;
    ProtoError sent;
    std::string error;
  };
  const Catalog c = layered_catalog();
  const std::vector<Case> cases = {
      {FRAME_HELLO, {}, {"bad_frame", "expected cv layer"}, "expected CvLayer frame after a cv_layer Hello"},
      {FRAME_CV_LAYER, {0, 0, 0}, {"bad_manifest", "malformed cv layer"}, "cv layer: short header"},
      {FRAME_CV_LAYER, encode_cv_layer(0, std::vector<Hash32>(3)),
       {"bad_manifest", "cv layer does not match manifest root"}, "cv layer failed root authentication"},
  };
  for (const Case& k : cases) {
    result.reset();
    choice = {0};
    std::optional<ControlFrame> answer;
    run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await ctl.next_select());
      co_await send_layered_hello(ctl, c);
      co_await ctl.send_bytes(k.kind, k.body);
      answer = co_await ctl.next();
    });
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message, k.error);
    ASSERT_TRUE(answer) << k.error;
    EXPECT_EQ(decode_proto_error(body(*answer)), k.sent);
  }
}

// --- The web-seed choice.

class WebSeedChoiceTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  HttpWebSeeds gate{WebSeedOptions{.resolver = table_resolver({{"seed.example", {"203.0.113.5"}},
                                                               {"other.example", {"203.0.113.6"}},
                                                               {"loop.example", {"127.0.0.1"}}})}};
  std::vector<std::string> printed;

  std::optional<std::string> choose(const Catalog& c, std::uint32_t index, std::size_t selected,
                                    std::optional<std::string> override_url) {
    std::optional<std::string> out;
    run_on(rt, [&]() -> asio::awaitable<void> {
      std::function<void(std::string_view)> print = [this](std::string_view l) { printed.emplace_back(l); };
      auto op = web_seed_for_file(c, index, selected, override_url, gate, print);
      out = co_await std::move(op);
    }());
    return out;
  }
};

TEST_F(WebSeedChoiceTest, CatalogUrlTrimmedWinsOverTheOverride) {
  Catalog c = catalog_of(1, {}, "tid-1");
  c.web_seeds = {"  https://seed.example/a.bin \t"};
  EXPECT_EQ(choose(c, 0, 1, "https://other.example/x"), "https://seed.example/a.bin");
  EXPECT_TRUE(printed.empty());
}

TEST_F(WebSeedChoiceTest, OverrideOnlyForASingleSelectedFile) {
  Catalog c = catalog_of(3, {}, "tid-1");
  c.web_seeds = {"https://seed.example/a", "  "};  // shorter than the file list
  EXPECT_EQ(choose(c, 1, 1, "https://other.example/x"), "https://other.example/x");
  EXPECT_EQ(choose(c, 2, 1, "https://other.example/x"), "https://other.example/x");
  EXPECT_EQ(choose(c, 2, 2, "https://other.example/x"), std::nullopt);
  EXPECT_EQ(choose(c, 2, 1, std::nullopt), std::nullopt);
  EXPECT_TRUE(printed.empty());
}

TEST_F(WebSeedChoiceTest, BlockedTargetsAreDroppedNamingOnlySchemeAndHost) {
  Catalog c = catalog_of(2, {}, "tid-1");
  c.web_seeds = {"https://user:pw@loop.example:8443/bucket/a?X-Amz-Signature=secret", "ftp://seed.example/a"};
  EXPECT_EQ(choose(c, 0, 2, std::nullopt), std::nullopt);
  EXPECT_EQ(choose(c, 1, 2, std::nullopt), std::nullopt);
  EXPECT_EQ(printed, (std::vector<std::string>{"[receiver] ignoring web-seed URL (blocked target): https://loop.example",
                                               "[receiver] ignoring web-seed URL (blocked target): ftp://seed.example"}));
}

TEST(SeedNoticeTarget, Forms) {
  EXPECT_EQ(seed_notice_target("http://[::1]:80/x"), "http://[::1]");
  EXPECT_EQ(seed_notice_target("https://h\x1b[31m.example/?q"), "https://h\\u{1b}[31m.example");
  EXPECT_EQ(seed_notice_target("no scheme here"), "(not a URL)");
}

}  // namespace
}  // namespace quarn

// run_receive_session over a loopback QUIC pair: a scripted sender for the control exchange, and the
// real sender session for whole transfers.

#include "agent/receive/receive_session.hpp"
#include "agent/receive/stream_acceptor.hpp"
#include "agent/webseed/tests/webseed_fixture.hpp"
#include "agent/webseed/webseed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/catalog_offer.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/receive/tests/control_script.hpp"
#include "agent/receive/tests/receiver_rig.hpp"
#include "agent/send/send.hpp"
#include "agent/session/sas.hpp"
#include "core/digest.hpp"
#include "core/local_file.hpp"
#include "signal/limits.hpp"
#include "tests/support/process.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace quarn::testing;
using namespace std::chrono_literals;

std::optional<std::string> failure_text(const Result<void>& r) {
  if (r) return std::nullopt;
  return r.error().message;
}

struct RecordHooks final : ReceiveHooks {
  std::mutex mu;
  std::vector<std::vector<FileManifest>> catalogs;
  std::vector<fs::path> ready;
  void on_catalog(const std::vector<FileManifest>& files) override {
    std::lock_guard lock(mu);
    catalogs.push_back(files);
  }
  void on_file_ready(const fs::path& p) override {
    std::lock_guard lock(mu);
    ready.push_back(p);
  }
  std::size_t catalog_count() {
    std::lock_guard lock(mu);
    return catalogs.size();
  }
};

// Passes the catalog and ready calls on to the recording hooks and keeps the settled indices.
struct SettleHooks final : ReceiveHooks {
  explicit SettleHooks(std::shared_ptr<RecordHooks> record) : record(std::move(record)) {}
  std::shared_ptr<RecordHooks> record;
  std::mutex mu;
  std::vector<std::uint32_t> settled;
  void on_catalog(const std::vector<FileManifest>& files) override { record->on_catalog(files); }
  void on_file_ready(const fs::path& p) override { record->on_file_ready(p); }
  void on_file_settled(std::uint32_t index) override {
    std::lock_guard lock(mu);
    settled.push_back(index);
  }
  std::vector<std::uint32_t> settled_indices() {
    std::lock_guard lock(mu);
    return settled;
  }
};

// The real sender session's per-file step for a catalog of SourceFiles: the Hello, then every
// chunk on three routed streams.
std::function<asio::awaitable<Result<void>>(FileSend)> file_sender(std::vector<SourceFile> sources,
                                                                    std::shared_ptr<std::vector<FileSendLog>> logs,
                                                                    std::shared_ptr<HeldStreams> held) {
  return [sources = std::move(sources), logs, held](FileSend f) -> asio::awaitable<Result<void>> {
    StreamTag tag{};
    tag.fill(static_cast<std::uint8_t>(0x10 + f.index));
    Hello h;
    h.version = 1;
    h.transfer_id = f.transfer_id;
    h.manifest = f.manifest;
    h.streams = 3;
    h.file_nonce = hex_encode(tag);
    std::string hello = encode_hello(h);
    if (!co_await write_frame(*f.control_send, FRAME_HELLO, bytes(hello)))
      co_return fail(ErrorKind::ConnectionLost, "hello write failed");
    SendPlan plan{.streams = 3, .tag = tag};
    const auto source = std::find_if(sources.begin(), sources.end(),
                                     [&](const SourceFile& s) { return s.manifest.name == f.manifest.name; });
    if (source == sources.end()) co_return fail(ErrorKind::Other, "no such source: " + f.manifest.name);
    FileSendLog log = co_await send_file_chunks(*f.conn, *f.control_recv, *source, plan, held);
    logs->push_back(log);
    if (log.done && log.done->ok) co_return Result<void>{};
    co_return fail(ErrorKind::Other, "file failed: " + log.problem);
  };
}

using Script = std::function<asio::awaitable<void>(Ctl&)>;

class ReceiveSessionTest : public ::testing::Test {
 protected:
  Runtime rt{4};
  Identities ids = Identities::make();
  TempDir dir{"quarn-session"};
  fs::path root = fs::path(dir.path()) / "in";
  std::shared_ptr<RecordHooks> hooks = std::make_shared<RecordHooks>();
  std::shared_ptr<SelectionQueue> selections = std::make_shared<SelectionQueue>(SESSION_QUEUE_DEPTH);
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::atomic<int> speed_tests{0};
  std::optional<std::string> result;
  std::shared_ptr<QuicConn> sender_conn;
  // Let the script end before the test closes the connections (for scripts that end by themselves).
  bool script_ends_first = false;
  // Applied to the session's arguments of `run`.
  std::function<void(ReceiveSessionArgs&)> adjust_session;

  ReceiveSessionArgs args(std::shared_ptr<QuicConn> receiver) {
    ReceiveSessionArgs a;
    a.conn = receiver;
    a.sink = std::make_shared<FolderSink>(root);
    a.hooks = hooks;
    a.selections = selections;
    a.pauses = PauseQueue::create();
    a.progress = meter;
    a.speed_test = [this](std::shared_ptr<const DataConn>, std::uint64_t size, std::uint64_t streams,
                          std::shared_ptr<ProgressMeter>) -> asio::awaitable<void> {
      EXPECT_EQ(size, 134217728u);
      EXPECT_EQ(streams, 8u);
      speed_tests++;
      co_return;
    };
    return a;
  }

  // The real sender on `pair`'s sender end, offering `catalog` and sending `sources` through
  // file_sender; its end's failure text, if any, goes to `outcome`.
  static void spawn_sender(Runtime& rt, const QuicPair& pair, const Identities& ids,
                           std::shared_ptr<SharedCatalog> catalog, std::shared_ptr<ProgressMeter> progress,
                           std::function<asio::awaitable<Result<void>>(FileSend)> send_file,
                           std::shared_ptr<std::promise<std::optional<std::string>>> outcome,
                           const std::function<void(SenderArgs&)>& adjust = {}) {
    SenderArgs sa;
    sa.session.conn = pair.sender;
    sa.session.sas = "12345678";
    sa.session.peer_fingerprint = ids.server.fingerprint;
    sa.catalog = std::move(catalog);
    sa.progress = std::move(progress);
    sa.room_code = "room-1";
    sa.hooks.send_file = std::move(send_file);
    if (adjust) adjust(sa);
    asio::co_spawn(rt.executor(), run_sender(std::move(sa)), [outcome](std::exception_ptr e, Result<void> r) {
      outcome->set_value(e ? std::optional<std::string>("exception") : failure_text(r));
    });
  }

  // The real sender (offering `catalog` through `send_file`, `adjust_sender` applied) and the
  // receive session (`adjust_receiver` applied to its arguments) on a loopback pair; `body` runs
  // beside them, then the selections end and both sides must end. The session's failure text goes
  // to `result`; gives the sender's, or "did not end".
  std::optional<std::string> with_real_sender(std::shared_ptr<SharedCatalog> catalog,
                                              std::shared_ptr<ProgressMeter> sender_meter,
                                              std::function<asio::awaitable<Result<void>>(FileSend)> send_file,
                                              const std::function<void(SenderArgs&)>& adjust_sender,
                                              const std::function<void(ReceiveSessionArgs&)>& adjust_receiver,
                                              std::function<asio::awaitable<void>(const QuicPair&)> body) {
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto outcome_fut = outcome->get_future();
    run_on(rt, [&]() -> asio::awaitable<void> {
      QuicPair pair = co_await connect_quic_pair(rt, ids);
      CO_ASSERT_TRUE(pair);
      spawn_sender(rt, pair, ids, catalog, sender_meter, send_file, outcome, adjust_sender);
      auto a = args(pair.receiver);
      if (adjust_receiver) adjust_receiver(a);
      auto session_out = std::make_shared<std::promise<std::optional<std::string>>>();
      auto session_fut = session_out->get_future();
      asio::co_spawn(rt.executor(), run_receive_session(std::move(a)),
                     [session_out](std::exception_ptr e, Result<void> r) {
                       session_out->set_value(e ? std::optional<std::string>("exception") : failure_text(r));
                     });
      co_await body(pair);
      selections->close_producer();
      const bool ended = co_await await_ready(session_fut);
      EXPECT_TRUE(ended);
      if (ended) result = session_fut.get();
      EXPECT_TRUE(co_await await_ready(outcome_fut));
      pair.sender->close(0, bytes("test over"));
      pair.receiver->close(0, bytes("test over"));
    }());
    if (outcome_fut.wait_for(0s) != std::future_status::ready) return "did not end";
    return outcome_fut.get();
  }

  // Opens the control stream with `first` (a catalog unless the test says otherwise), then runs the
  // script beside the session; the session must end within a minute.
  void run(std::uint8_t first_kind, std::string first, Script script) {
    run_on(rt, session(first_kind, std::move(first), std::move(script)));
  }
  void run(const Catalog& c, Script script) { run(FRAME_CATALOG, encode_catalog(c), std::move(script)); }

  asio::awaitable<void> session(std::uint8_t first_kind, std::string first, Script script) {
    QuicPair pair = co_await connect_quic_pair(rt, ids);
    CO_ASSERT_TRUE(pair);
    sender_conn = pair.sender;
    auto ctl = co_await pair.sender->open_bi();
    CO_ASSERT_TRUE(ctl);
    CO_ASSERT_TRUE(co_await write_frame(*ctl->send, first_kind, bytes(first)));
    auto out = std::make_shared<std::promise<std::optional<std::string>>>();
    auto out_fut = out->get_future();
    auto session_args = args(pair.receiver);
    if (adjust_session) adjust_session(session_args);
    asio::co_spawn(rt.executor(), run_receive_session(std::move(session_args)),
                   [out](std::exception_ptr e, Result<void> r) {
                     out->set_value(e ? std::optional<std::string>("exception") : failure_text(r));
                   });
    auto ctl_state = std::make_shared<Ctl>(Ctl{std::move(*ctl), pair.sender, {}});
    auto finished = std::make_shared<std::promise<void>>();
    auto finished_fut = finished->get_future();
    auto run_script = [](Script script, std::shared_ptr<Ctl> c, std::shared_ptr<std::promise<void>> f) -> asio::awaitable<void> {
      co_await script(*c);
      f->set_value();
    };
    asio::co_spawn(rt.executor(), run_script(std::move(script), ctl_state, finished), asio::detached);
    const bool ended = co_await await_ready(out_fut);
    EXPECT_TRUE(ended) << "the session did not end";
    if (ended) result = out_fut.get();
    if (script_ends_first) {
      EXPECT_TRUE(co_await await_ready(finished_fut)) << "the script did not end";
    }
    pair.sender->close(0, bytes("test over"));
    pair.receiver->close(0, bytes("test over"));
    EXPECT_TRUE(co_await await_ready(finished_fut)) << "the script did not end";
    if (!ended) co_await await_ready(out_fut);
  }
};

TEST_F(ReceiveSessionTest, FirstFrameOfAnotherKindIsRefused) {
  std::optional<ControlFrame> answer;
  script_ends_first = true;
  run(FRAME_HELLO, "{}", [&](Ctl& c) -> asio::awaitable<void> { answer = co_await c.next(); });
  EXPECT_EQ(result, "expected Catalog");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, FRAME_PROTO_ERROR);
  EXPECT_EQ(decode_proto_error(body(*answer)), (ProtoError{"bad_frame", "expected catalog"}));
}

TEST_F(ReceiveSessionTest, UndecodableCatalogIsRefused) {
  std::optional<ControlFrame> answer;
  // The refusal is written just before the session ends: the script reads it before the test closes
  // the connections, or a loaded machine can close them first and lose it.
  script_ends_first = true;
  run(FRAME_CATALOG, "{\"files\":", [&](Ctl& c) -> asio::awaitable<void> { answer = co_await c.next(); });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("bad catalog: ")) << *result;
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, FRAME_PROTO_ERROR);
  EXPECT_EQ(decode_proto_error(body(*answer)), (ProtoError{"bad_catalog", "catalog rejected"}));
  EXPECT_EQ(hooks->catalog_count(), 0u);
}

TEST_F(ReceiveSessionTest, SelectionsAreDedupedSortedAndOneIsInFlight) {
  const Catalog c = catalog_of(10);
  std::vector<std::int64_t> asked;
  std::optional<std::string> reason;
  script_ends_first = true;
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    selections->offer({5, 2, 5, 99});
    auto s = co_await ctl.next_select();
    if (!s) co_return;
    asked.push_back(s->indices.at(0));
    selections->offer({3, 2});  // 2 is in flight: queued again behind 5
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 2));
    for (int i = 0; i < 3; ++i) {
      s = co_await ctl.next_select();
      if (!s) co_return;
      asked.push_back(s->indices.at(0));
      EXPECT_TRUE(co_await ctl.empty_file_round(c, static_cast<std::size_t>(s->indices.at(0))));
    }
    selections->close_producer();
    EXPECT_FALSE(co_await ctl.next());  // the orderly end: the stream finishes
    co_await ctl.conn->closed();
    reason = ctl.conn->quic_connection()->close_reason();
  });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{2, 5, 2, 3}));
  EXPECT_EQ(hooks->ready.size(), 4u);
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("bye"), std::string::npos) << "[" << *reason << "]";
}

TEST_F(ReceiveSessionTest, SpeedTestOnlyWhenIdle) {
  const Catalog c = catalog_of(2);
  int in_flight_tests = -1;
  std::optional<ControlFrame> request;
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    selections->offer({0});
    if (!co_await ctl.next_select()) co_return;
    selections->offer({SPEED_TEST_SELECTION});  // in flight (before the Hello): ignored
    EXPECT_TRUE(co_await await_condition([&] { return selections->size() == 0; }));
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 0));
    in_flight_tests = speed_tests.load();
    selections->offer({SPEED_TEST_SELECTION});
    request = co_await ctl.next();
    selections->close_producer();
    while (co_await ctl.next()) {
    }
  });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(in_flight_tests, 0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, FRAME_SPEED_TEST);
  EXPECT_EQ(decode_speed_test(body(*request)), (SpeedTest{134217728, 8}));
  EXPECT_EQ(speed_tests.load(), 1);
}

TEST_F(ReceiveSessionTest, InvitationSendsEmptySelectThenAddressOnceKnown) {
  const Catalog c = catalog_of(1, {"st-invite"});
  std::optional<Select> first;
  std::optional<ControlFrame> note;
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    first = co_await ctl.next_select();
    co_await ctl.send(FRAME_PEER_INFO, encode_pub_ip("198.51.100.7"));
    EXPECT_TRUE(co_await await_condition([&] { return peer_pub_ip(*meter).has_value(); }));
    set_own_pub_ip(*meter, "203.0.113.9");
    note = co_await ctl.next();
    co_await ctl.s.send->finish();  // the sender goes: success
    while (co_await ctl.next()) {
    }
  });
  EXPECT_EQ(result, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->indices.empty());
  EXPECT_FALSE(first->all);
  EXPECT_EQ(peer_pub_ip(*meter), "198.51.100.7");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, FRAME_PEER_INFO);
  EXPECT_EQ(decode_pub_ip(body(*note))->pub_ip, "203.0.113.9");
}

TEST_F(ReceiveSessionTest, SenderFinishingMidQueueIsSuccess) {
  const Catalog c = catalog_of(3);
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    selections->offer({1, 2});
    EXPECT_TRUE(co_await ctl.next_select());
    co_await ctl.s.send->finish();
    while (co_await ctl.next()) {
    }
  });
  EXPECT_EQ(result, std::nullopt);
}

TEST_F(ReceiveSessionTest, LostConnectionWithAFileInFlightIsAnError) {
  const Catalog c = catalog_of(3);
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    selections->offer({1});
    EXPECT_TRUE(co_await ctl.next_select());
    ctl.conn->close(7, bytes("gone"));
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind("control closed: ", 0), 0u) << *result;
}

// A receiver clock on which no time passes: a file's waits for its data streams never run out.
ReceiverClock stopped_receiver_clock() {
  return ReceiverClock{[](std::chrono::milliseconds) -> asio::awaitable<void> {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }};
}

// The sender's side of the control stream broken while a file arrives and none of its data
// streams came: the session closes the connection at once and ends with the file's own failure,
// where it used to wait out the wait for data streams (a relay that died under both leaves the
// carrier nothing else to fail on). Time stands still here, so only the break can end the file.
TEST_F(ReceiveSessionTest, ControlStreamBrokenMidFileEndsTheFileAtOnceAsIncomplete) {
  Catalog c = catalog_of(1);
  c.files[0].size = 8u << 20;
  c.files[0].chunk_count = 2;
  adjust_session = [](ReceiveSessionArgs& a) { a.clock = stopped_receiver_clock(); };
  std::optional<bool> connection_closed;
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    selections->offer({0});
    EXPECT_TRUE(co_await ctl.next_select());
    Hello h = hello_of(c, 0);
    EXPECT_TRUE(co_await ctl.send(FRAME_HELLO, encode_hello(h)));
    auto resume = co_await ctl.next();
    EXPECT_TRUE(resume && resume->kind == FRAME_RESUME_STATE);
    auto* quic = dynamic_cast<QuicSendStream*>(ctl.s.send.get());
    CO_ASSERT_TRUE(quic);
    quic->reset(9);
    co_await ctl.conn->closed();
    connection_closed = true;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "incomplete transfer");
  EXPECT_EQ(connection_closed, true);
}

// The control reader tells the sender's finish (a read of nothing) from a stream that failed,
// an unexpected end included: a TLS stream cut off with the relay under it reads as one.
struct ScriptedControlRecv final : DataRecvStream {
  std::optional<IoError> end;  // none: a read of nothing
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t>) override {
    if (end) co_return std::unexpected(*end);
    co_return std::size_t{0};
  }
};

TEST(ControlFrameReader, KeepsABreakButNotTheSendersFinish) {
  struct Case {
    const char* what;
    std::optional<IoError> end;
    bool broke;
  };
  const Case cases[] = {
      {"the sender's finish", std::nullopt, false},
      {"a cut TLS stream", IoError{IoErrorKind::UnexpectedEof, "tls: unexpected end of stream"}, true},
      {"a reset", IoError{IoErrorKind::ConnectionReset, "reset by peer"}, true},
  };
  for (const Case& c : cases) {
    Runtime rt{1};
    auto stream = std::make_shared<ScriptedControlRecv>();
    stream->end = c.end;
    auto frames = std::make_shared<BoundedQueue<ControlFrame>>(4);
    auto ended = std::make_shared<ReaderEnd>();
    run_on(rt, control_frame_reader(stream, frames, ended));
    EXPECT_TRUE(frames->finished()) << c.what;
    std::lock_guard lock(ended->mu);
    EXPECT_EQ(ended->error.has_value(), c.broke) << c.what;
    if (c.broke && ended->error) {
      EXPECT_EQ(ended->error->message, c.end->message) << c.what;
    }
  }
}

TEST_F(ReceiveSessionTest, FailedControlWriteEndsWithTheError) {
  const Catalog c = catalog_of(3);
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    // The sender stops reading; once that reaches the receiver, its next write fails. Speed-test
    // requests are written each time the receiver is idle, so keep asking until the session is gone.
    ctl.s.recv.reset();
    for (int i = 0; i < 3000 && selections->offer({SPEED_TEST_SELECTION}); ++i) co_await sleep_for(10ms);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind("control stream write: ", 0), 0u) << *result;
}

TEST_F(ReceiveSessionTest, CatalogUpdatesRefusedSilentlyAndShrinkDropsQueuedIndices) {
  const Catalog c = catalog_of(10);
  run(c, [&](Ctl& ctl) -> asio::awaitable<void> {
    selections->offer({0, 7});
    if (!co_await ctl.next_select()) co_return;
    auto push_update = [&](Catalog u) -> asio::awaitable<void> {
      auto s = co_await ctl.conn->open_uni();
      if (!s) co_return;
      co_await write_frame(**s, FRAME_CATALOG, bytes(encode_catalog(u)));
      co_await (*s)->finish();
    };
    Catalog bad = catalog_of(2);
    bad.empty_dirs = {"../x"};
    co_await push_update(bad);
    co_await push_update(catalog_of(3));
    EXPECT_TRUE(co_await await_condition([&] { return hooks->catalog_count() == 2; }));
    EXPECT_TRUE(co_await ctl.empty_file_round(c, 0));
    selections->close_producer();
    auto after = co_await ctl.next();  // no Select for 7: the stream just ends
    EXPECT_FALSE(after) << int(after->kind);
  });
  EXPECT_EQ(result, std::nullopt);
  ASSERT_EQ(hooks->catalogs.size(), 2u);
  EXPECT_EQ(hooks->catalogs[0].size(), 10u);
  EXPECT_EQ(hooks->catalogs[1].size(), 3u);
}

// Two files from the real sender session, each on three routed streams; the second file gets all
// of its streams although the first file's router has stopped. The web seed named in the catalog is
// refused (its host resolves to nothing), so the sender delivers every chunk.
TEST_F(ReceiveSessionTest, RealSenderTwoRoutedFilesAndARefusedWebSeed) {
  auto shared = new_shared_catalog();
  std::vector<SourceFile> sources = {source_file("a.bin", 5 * 65536 + 11, 65536, 1),
                                     source_file("b.bin", 4 * 65536, 65536, 2)};
  for (auto& src : sources) {
    std::lock_guard lock(shared->entries_mutex);
    shared->catalog_entries.push_back(HashedEntry{shared->next_key++, nullptr, src.manifest});
  }
  set_catalog_web_seeds(*shared, {{"a.bin", "https://seed.example/a.bin"}});
  auto logs = std::make_shared<std::vector<FileSendLog>>();
  auto held = std::make_shared<HeldStreams>();
  selections->offer({0, 1});
  const auto sender_end = with_real_sender(
      shared, std::make_shared<ProgressMeter>(), file_sender(sources, logs, held),
      [](SenderArgs& sa) { sa.codec_preference = 0; },
      [](ReceiveSessionArgs& a) {
        a.web_seeds = std::make_shared<HttpWebSeeds>(WebSeedOptions{.resolver = table_resolver({})});
      },
      [&](const QuicPair&) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await await_condition([&] {
          std::lock_guard lock(hooks->mu);
          return hooks->ready.size() == 2;
        }));
      });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(sender_end, std::nullopt);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].sent.size(), sources[0].manifest.chunk_count);
  EXPECT_EQ((*logs)[1].sent.size(), sources[1].manifest.chunk_count);
  for (std::size_t i = 0; i < 2; ++i) {
    std::ifstream in(root / sources[i].manifest.name, std::ios::binary);
    std::vector<std::uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(got, sources[i].data) << sources[i].manifest.name;
  }
}

// A speed test stopped before its run began, or once its bytes flow, then a second one and a file,
// all with the real sender and test sizes (eight streams, each as large as a stream's window): the
// stopped run stores no result, yet none of its streams is left for the second run or the file to
// take for its own, holding the connection's window with its unread bytes; the second run
// measures, the file arrives whole and the sender's runs have ended.
TEST_F(ReceiveSessionTest, RealSenderAfterAStoppedSpeedTestTheNextRunAndAFileGoThrough) {
  enum class Stop { BeforeTheRun, OnceBytesFlow };
  for (const Stop when : {Stop::BeforeTheRun, Stop::OnceBytesFlow}) {
    SCOPED_TRACE(when == Stop::BeforeTheRun ? "stopped before the run" : "stopped once bytes flow");
    auto shared = new_shared_catalog();
    std::vector<SourceFile> sources = {source_file("a.bin", 5 * 65536 + 11, 65536, 4)};
    {
      std::lock_guard lock(shared->entries_mutex);
      shared->catalog_entries.push_back(HashedEntry{shared->next_key++, nullptr, sources[0].manifest});
    }
    auto logs = std::make_shared<std::vector<FileSendLog>>();
    auto held = std::make_shared<HeldStreams>();
    auto sender_meter = std::make_shared<ProgressMeter>();
    hooks = std::make_shared<RecordHooks>();
    selections = std::make_shared<SelectionQueue>(SESSION_QUEUE_DEPTH);
    meter = std::make_shared<ProgressMeter>();
    meter->speedtest_bps.store(-7);
    std::int64_t after_stop = 0;

    const auto sender_end = with_real_sender(
        shared, sender_meter, file_sender(sources, logs, held), [](SenderArgs& sa) { sa.codec_preference = 0; },
        [](ReceiveSessionArgs& a) { a.speed_test = {}; },  // the real phase
        [&](const QuicPair& pair) -> asio::awaitable<void> {
          // As the daemon's routes do: a start lowers the stop and asks; a stop raises it.
          selections->offer({SPEED_TEST_SELECTION});
          if (when == Stop::OnceBytesFlow) {
            EXPECT_TRUE(co_await await_condition([&] { return meter->transferred_bytes.load() > 0; }));
          }
          meter->speedtest_cancel.store(true);
          // The stopped phase has ended once it has spent the stop.
          EXPECT_TRUE(co_await await_condition([&] { return !meter->speedtest_cancel.load(); }));
          after_stop = meter->speedtest_bps.load();
          meter->speedtest_cancel.store(false);
          selections->offer({SPEED_TEST_SELECTION});
          EXPECT_TRUE(co_await await_condition([&] { return meter->speedtest_bps.load() > 0; }))
              << "the second run never measured";
          // Every stream of both runs was taken: none waits for the file to take it.
          EXPECT_EQ(StreamAcceptor::for_connection(rt.executor(), pair.receiver)->parked_count(), 0u);
          selections->offer({0});
          EXPECT_TRUE(co_await await_condition([&] {
            std::lock_guard lock(hooks->mu);
            return hooks->ready.size() == 1;
          })) << "the file never arrived";
          EXPECT_TRUE(co_await await_condition([&] { return !sender_meter->speedtest_running.load(); }))
              << "the sender's run never ended";
        });
    EXPECT_EQ(sender_end, std::nullopt);
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(after_stop, -7) << "the stopped run stored a result";
    std::ifstream in(root / sources[0].manifest.name, std::ios::binary);
    std::vector<std::uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(got, sources[0].data);
    fs::remove_all(root);
  }
}

// How the host comes to pass over the selected file b.bin, which it is still hashing.
enum class PassOver {
  Removed,    // the host takes it out of its offer: its catalog update is all the receiver hears
  NotReady,   // its hashing does not end within the host's ready wait: the receiver hears nothing
};

// The real sender passes over the requested file without a word; the receiver settles it as not
// received and goes on with the next selection instead of waiting for its Hello for ever.
class ReceiveSessionPassOverTest : public ReceiveSessionTest, public ::testing::WithParamInterface<PassOver> {};

TEST_P(ReceiveSessionPassOverTest, RealSenderPassingOverTheRequestedFileMovesOnToTheNext) {
  const PassOver how = GetParam();
  auto shared = new_shared_catalog();
  std::vector<SourceFile> sources = {source_file("a.bin", 3 * 65536 + 5, 65536, 3)};
  const std::uint64_t pending_size = 7 * 65536;
  {
    std::lock_guard lock(shared->entries_mutex);
    shared->catalog_entries.push_back(HashedEntry{shared->next_key++, nullptr, sources[0].manifest});
    PendingEntry pending;
    pending.key = shared->next_key++;
    pending.name = "b.bin";
    pending.size = pending_size;
    pending.hash_eta_ms = std::make_shared<std::atomic<std::int64_t>>(-1);
    shared->catalog_entries.push_back(std::move(pending));
  }
  auto settled = std::make_shared<SettleHooks>(hooks);
  auto logs = std::make_shared<std::vector<FileSendLog>>();
  auto held = std::make_shared<HeldStreams>();
  auto sender_meter = std::make_shared<ProgressMeter>();
  const auto sender_end = with_real_sender(
      shared, sender_meter, file_sender(sources, logs, held),
      [how](SenderArgs& sa) {
        sa.hooks.catalog_updates = [](std::string id, std::shared_ptr<const DataConn> conn,
                                      std::shared_ptr<SharedCatalog> catalog) {
          return catalog_update_pusher(std::move(id), std::move(conn), std::move(catalog));
        };
        if (how == PassOver::NotReady) sa.ready_wait = 300ms;
      },
      [&](ReceiveSessionArgs& a) {
        a.hooks = settled;
        // Removed: the default wait, far beyond the bound below, so only the catalog update can help.
        if (how == PassOver::NotReady) a.hello_wait = 2s;
      },
      [&](const QuicPair&) -> asio::awaitable<void> {
        selections->offer({1});
        // The host's batch for b.bin has begun: it waits for the hashing.
        EXPECT_TRUE(co_await await_condition([&] { return sender_meter->total_bytes.load() == pending_size; }));
        if (how == PassOver::Removed) {
          {
            std::lock_guard lock(shared->entries_mutex);
            shared->catalog_entries.erase(shared->catalog_entries.begin() + 1);
          }
          shared->change_signal.bump();
        }
        selections->offer({0});
        EXPECT_TRUE(co_await await_condition(
            [&] {
              std::lock_guard lock(hooks->mu);
              return hooks->ready.size() == 1;
            },
            30s))
            << "the receiver still waits for b.bin";
      });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(sender_end, std::nullopt);
  EXPECT_EQ(settled->settled_indices(), (std::vector<std::uint32_t>{1, 0}));
  ASSERT_EQ(hooks->catalogs.size(), how == PassOver::Removed ? 2u : 1u);
  EXPECT_EQ(hooks->catalogs.back().size(), how == PassOver::Removed ? 1u : 2u);
  std::ifstream in(root / "a.bin", std::ios::binary);
  std::vector<std::uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(got, sources[0].data);
  EXPECT_FALSE(fs::exists(root / "b.bin"));
}

INSTANTIATE_TEST_SUITE_P(HostPassesOver, ReceiveSessionPassOverTest,
                         ::testing::Values(PassOver::Removed, PassOver::NotReady),
                         [](const ::testing::TestParamInfo<PassOver>& info) {
                           return info.param == PassOver::Removed ? std::string("Removed") : std::string("NotReady");
                         });

}  // namespace
}  // namespace quarn

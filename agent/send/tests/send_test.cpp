// run_sender over a real loopback QUIC pair, with a scripted receiver and fake per-file hooks.

#include "agent/send/send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/catalog/catalog_offer.hpp"
#include "agent/catalog/peer_records.hpp"
#include "agent/control/control_records.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "agent/send/tests/forwarding_conn.hpp"
#include "agent/session/sas.hpp"
#include "core/env.hpp"
#include "signal/limits.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"
#include "transport/quic_conn.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;

// Runs the sender against a scripted peer and checks the frames it writes, the files it asks the
// hook to send, its counters and its final result. Most tests fill the catalog, set fixture fields
// and call run, which has session connect the two ends, spawn run_sender on one and play the
// script on the first stream the other accepts. The fake hooks record into Seen, while Outcome
// carries the sender's failure text and the frames the script read. Fixture fields are handed over
// when session builds its arguments, so they must be set before run. Some tests use the connection
// pair or the pure planning functions directly.
ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Waits on a timer instead of sleeping, so the runtime thread stays free for the sender and the
// connection.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The count rounds up in 1024-byte chunks: 10 bytes give 1, 3000 give 4023 / 1024 = 3, and 0 bytes
// give 0.
FileManifest manifest(std::string name, std::uint64_t size) {
  FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = 1024;
  m.chunk_count = (size + 1023) / 1024;
  return m;
}

// Does not bump change_signal, unlike finish_hashing, so it suits filling the catalog before the
// session starts.
void add_hashed(SharedCatalog& c, std::string name, std::uint64_t size) {
  std::lock_guard lock(c.entries_mutex);
  c.catalog_entries.push_back(HashedEntry{c.next_key++, nullptr, manifest(std::move(name), size)});
}

void add_pending(SharedCatalog& c, std::string name, std::uint64_t size) {
  std::lock_guard lock(c.entries_mutex);
  PendingEntry p;
  p.key = c.next_key++;
  p.name = std::move(name);
  p.size = size;
  p.hash_eta_ms = std::make_shared<std::atomic<std::int64_t>>(-1);
  c.catalog_entries.push_back(std::move(p));
}

// Swaps the entry in place, keeping its key and position, so an index the peer already selected
// still means the same file. The entry must still be pending, or std::get throws.
void finish_hashing(SharedCatalog& c, std::size_t index) {
  {
    std::lock_guard lock(c.entries_mutex);
    auto& p = std::get<PendingEntry>(c.catalog_entries[index]);
    // The new entry is built in full before the assignment destroys the object `p` refers to; `p`
    // must not be used after this line.
    c.catalog_entries[index] = HashedEntry{p.key, nullptr, manifest(p.name, p.size)};
  }
  // Bumped after the lock's scope ends, so a waiter that wakes does not find the mutex still held
  // here.
  c.change_signal.bump();
}

// What the fakes saw.
struct Seen {
  // Taken by the hooks, which may run on different runtime threads. The tests touch the fields
  // only before run or after it returns, without locking.
  std::mutex mu;
  // Catalog indices in call order; a file whose send is made to fail is listed too, because it is
  // recorded before the failure is looked up.
  std::vector<std::uint64_t> sent;
  std::vector<FileSend> calls;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> totals;  // the meter's bytes and chunks at each file
  std::vector<std::uint64_t> shares;
  std::map<std::uint64_t, Error> failures;  // index -> failure of send_file
};

struct Outcome {
  // Empty means success. It also stays empty if an assertion ends session early, but then the test
  // has already failed.
  std::optional<std::string> sender;  // the text of the sender's failure
  std::vector<ControlFrame> frames;  // what the receiver read before the script ended
};

// The receiver's side: takes the control stream, then runs the script with both halves.
using Script = std::function<asio::awaitable<void>(BiStream&, std::vector<ControlFrame>&)>;

class SenderSessionTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after `live` has let go of the connections that run on
  // it.
  Runtime rt{4};
  Identities ids = Identities::make();
  std::shared_ptr<SharedCatalog> catalog = new_shared_catalog();
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  std::shared_ptr<SenderFlags> flags = std::make_shared<SenderFlags>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  bool mobile = false;
  bool relayed = false;
  std::uint8_t codec = 1;
  // How long a batch waits for files that are still pending; tests that want them skipped at once
  // set 0ms.
  std::chrono::milliseconds ready_wait = 2s;
  // If set, wraps the sender's end only; the receiver keeps the plain connection.
  std::function<std::shared_ptr<const DataConn>(std::shared_ptr<const DataConn>)> wrap_conn;
  EnvOverride env;

  SasHandler confirm;  // the job's security-code step; none: nobody to ask
  // The hub plan is set through a call that takes no session or catalog, so it would otherwise
  // carry over into the next test.
  void TearDown() override { clear_hub_plan(); }

  // The hooks capture their own reference to `seen`, not the fixture.
  SenderHooks hooks() {
    SenderHooks h;
    h.send_file = [seen = seen](FileSend f) -> asio::awaitable<Result<void>> {
      // Nothing in this body suspends, so the lock is released on the thread that took it. Adding
      // a co_await below would break that.
      std::lock_guard lock(seen->mu);
      seen->sent.push_back(f.index);
      // Read at the moment of the call, so each entry shows the totals of the selection being
      // served, before a later one changes them.
      seen->totals.emplace_back(f.progress->total_bytes.load(), f.progress->total_chunks.load());
      seen->calls.push_back(f);
      if (auto it = seen->failures.find(f.index); it != seen->failures.end()) co_return std::unexpected(it->second);
      co_return Result<void>{};
    };
    h.speed_test_writer = [seen = seen](BiStream s, std::uint64_t share,
                                        std::shared_ptr<ProgressMeter>) -> asio::awaitable<void> {
      {
        // Held in its own block so that it is released before the co_await below, which may resume
        // on another thread.
        std::lock_guard lock(seen->mu);
        seen->shares.push_back(share);
      }
      // Ends the stream without a payload; these tests check how the size is split, not the
      // transfer.
      co_await s.send->finish();
    };
    return h;
  }

  // A session that does not end within a minute is a failure, not a hang: the watchdog closes both
  // connections, which ends every read and write on them.
  Outcome run(Script script) {
    Outcome out;
    std::promise<void> finished;
    auto finished_future = finished.get_future();
    std::thread watchdog([this, &finished_future] {
      if (finished_future.wait_for(60s) == std::future_status::ready) return;
      ADD_FAILURE() << "the session did not end within 60 s";
      // session fills `live` on a runtime thread while this runs on the watchdog's own thread.
      std::lock_guard lock(live_mu);
      for (auto& c : live) c->close(0, bytes("watchdog"));
    });
    run_on(rt, session(std::move(script), out));
    // Must come before the join; otherwise the watchdog would wait out its 60 s and report a
    // failure for a good run.
    finished.set_value();
    watchdog.join();
    return out;
  }

  std::mutex live_mu;
  std::vector<std::shared_ptr<QuicConn>> live;

  // A pinned loopback QUIC pair: the dialer (sender) first, the listener second; null on failure.
  asio::awaitable<std::pair<std::shared_ptr<QuicConn>, std::shared_ptr<QuicConn>>> connect_pair() {
    QuicPair p = co_await connect_quic_pair(rt, ids);
    co_return std::pair{std::move(p.sender), std::move(p.receiver)};
  }

  // Plays one whole session and stores its result in `out`, which must outlive the coroutine; run
  // sees to that by blocking in run_on.
  asio::awaitable<void> session(Script script, Outcome& out) {
    auto [client, receiver_conn] = co_await connect_pair();
    CO_ASSERT_TRUE(client && receiver_conn);
    {
      std::lock_guard lock(live_mu);
      // The unwrapped ends are kept, so the watchdog closes the real connections even when
      // wrap_conn is set.
      live = {client, receiver_conn};
    }
    std::shared_ptr<const DataConn> sender_conn = client;
    if (wrap_conn) sender_conn = wrap_conn(sender_conn);

    SenderArgs args;
    args.session.conn = sender_conn;
    args.session.sas = "12345678";
    args.session.peer_fingerprint = ids.server.fingerprint;
    args.session.peer_mobile = mobile;
    args.session.relayed = relayed;
    args.catalog = catalog;
    args.progress = meter;
    args.flags = flags;
    args.room_code = "room-1";
    args.codec_preference = codec;
    args.hooks = hooks();
    args.ready_wait = ready_wait;
    args.confirm = confirm;

    // Shared with the completion handler, so the promise still exists if the sender ends after the
    // wait below has given up.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    // Spawned rather than awaited, because the sender needs the script's frames to make progress;
    // awaiting it here would keep the script from starting.
    asio::co_spawn(rt.executor(), run_sender(std::move(args)), [done](std::exception_ptr e, Result<void> r) {
      // An exception is kept apart from an ordinary failure: fut.get() rethrows it, while a failed
      // Result becomes its message text.
      if (e) done->set_exception(e);
      else done->set_value(r ? std::nullopt : std::optional<std::string>(r.error().message));
    });
    // Accepting fails when the sender closes without opening a stream. The script is then skipped
    // and the frames stay empty, but the sender's result is still collected.
    auto accepted = co_await receiver_conn->accept_bi();
    if (accepted) co_await script(*accepted, out.frames);
    // The sender's result comes through a future; poll it without blocking the runtime's threads.
    auto fut = done->get_future();
    // At most 3000 pauses of 5 ms, so about 15 s, which normally ends well before the 60 s
    // watchdog.
    for (int i = 0; i < 3000 && fut.wait_for(0s) != std::future_status::ready; ++i) co_await pause_for(5ms);
    CO_ASSERT_TRUE(fut.wait_for(0s) == std::future_status::ready);
    out.sender = fut.get();
    // Closed only once the result is in, since an earlier close could itself become the sender's
    // failure.
    receiver_conn->close(0, bytes("bye"));
  }
};

// The body is taken by value so that it lives in the coroutine frame; the view passed to
// write_frame points into it until the write is done.
asio::awaitable<bool> send(BiStream& s, std::uint8_t kind, std::string body) {
  auto r = co_await write_frame(*s.send, kind, bytes(body));
  co_return r.has_value();
}

// Reads frames until one of `kind` (kept in `frames`), or the end.
asio::awaitable<std::optional<ControlFrame>> read_until(BiStream& s, std::vector<ControlFrame>& frames,
                                                        std::uint8_t kind) {
  for (;;) {
    auto f = co_await read_frame(*s.recv);
    // A finished stream and a read error look the same to the caller.
    if (!f) co_return std::nullopt;
    // Frames of other kinds are kept as well, so tests can count everything the peer received.
    frames.push_back(*f);
    if (f->kind == kind) co_return *f;
  }
}

// The usual opening: read the catalog, then send `frames` and close the stream.
Script send_then_close(std::vector<std::pair<std::uint8_t, std::string>> to_send) {
  // The captured list lives in the closure, which session holds as its by-value `script` for as
  // long as this coroutine runs.
  return [to_send](BiStream& s, std::vector<ControlFrame>& frames) -> asio::awaitable<void> {
    auto cat = co_await read_until(s, frames, FRAME_CATALOG);
    EXPECT_TRUE(cat);
    for (const auto& [kind, body] : to_send) {
      // Captures are const in this lambda, so each body is copied before it can be moved.
      std::string copy = body;
      EXPECT_TRUE(co_await send(s, kind, std::move(copy)));
    }
    // Closes only the request half. The sender may still be writing, so the loop below keeps
    // reading until read_until returns nothing; a frame of kind 0 would merely start another
    // round.
    co_await s.send->finish();
    // Drain until the sender finishes its half.
    while (co_await read_until(s, frames, 0)) {
    }
  };
}

std::string select(std::vector<std::int64_t> indices, bool all, std::vector<std::string> features = {}) {
  return encode_select(Select{std::move(indices), all, std::move(features)});
}

// A confirmation step whose prompt always answers no.
SasHandler paranoid_refusal() {
  return sas_step(SecurityOptions{SecurityProfile::Paranoid, false},
                  [](SasPrompt) -> asio::awaitable<bool> { co_return false; });
}

}  // namespace

TEST_F(SenderSessionTest, RefusedCodeClosesBeforeAnyStream) {
  confirm = paranoid_refusal();
  add_hashed(*catalog, "a", 10);
  Outcome out = run([&](BiStream&, std::vector<ControlFrame>&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(out.sender);
  EXPECT_EQ(*out.sender, sas_abort_message(SAS_ROLE_SENDER, true));
  // The check above compares against the function that builds the message; this one pins the
  // wording itself.
  EXPECT_NE(out.sender->find("aborted send: the security code (SAS) was not confirmed"), std::string::npos);
  EXPECT_TRUE(out.frames.empty());
}

// Calls run_sender directly, because session drops the error that accept_bi gives the receiver,
// and that error carries the close reason.
TEST_F(SenderSessionTest, ClosedConnectionReasonIsSasNotConfirmed) {
  std::string reason;
  // The closure is a temporary that lasts only to the end of this statement, so run_on has to
  // block until the coroutine is done.
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto [client, receiver] = co_await connect_pair();
    CO_ASSERT_TRUE(client && receiver);
    SenderArgs args;
    args.session.conn = client;
    args.catalog = catalog;
    args.progress = meter;
    args.room_code = "r";
    args.confirm = paranoid_refusal();
    auto r = co_await run_sender(std::move(args));
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message, sas_abort_message(SAS_ROLE_SENDER, true));
    auto accepted = co_await receiver->accept_bi();
    CO_ASSERT_TRUE(!accepted);
    reason = accepted.error().message;
  }());
  EXPECT_EQ(reason, "closed by peer: 0: SAS not confirmed");
}

TEST_F(SenderSessionTest, FirstFrameIsTheCatalogAndAnEarlyCloseIsSuccess) {
  add_hashed(*catalog, "a", 10);
  Outcome out = run(send_then_close({}));
  ASSERT_FALSE(out.frames.empty());
  EXPECT_EQ(out.frames[0].kind, FRAME_CATALOG);
  auto cat = decode_catalog(text(out.frames[0].body));
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->transfer_id.size(), 32u);
  ASSERT_EQ(cat->files.size(), 1u);
  EXPECT_EQ(out.sender, std::nullopt);
}

TEST_F(SenderSessionTest, PlanLimitRemovesLargeFilesWithOneNotice) {
  add_hashed(*catalog, "small", 1000);
  add_hashed(*catalog, "big", 3 * 1024 * 1024 + 512 * 1024);
  set_hub_limits("free", 2 * 1024 * 1024);
  Outcome out = run(send_then_close({}));
  auto cat = decode_catalog(text(out.frames.at(0).body));
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->files.size(), 1u);
  EXPECT_EQ(cat->files[0].name, "small");
  const auto notices = take_notices(*meter);
  ASSERT_EQ(notices.size(), 1u);
  // Sizes are shown in decimal megabytes: 3 * 1024 * 1024 + 512 * 1024 is 3,670,016 bytes, so 3.7
  // MB, and the limit of 2,097,152 bytes is 2.1 MB.
  EXPECT_EQ(notices[0], "\"big\" (3.7 MB) exceeds your free plan limit (2.1 MB) — not shared. Upgrade at " +
                            std::string(QUARN_PLAN_PAGE_URL_FOR_TESTS));
}

// A limit of 0 means unlimited, so even a file of 5,000,000,000 bytes stays in the offer.
TEST_F(SenderSessionTest, NoLimitOrZeroLimitRemovesNothing) {
  add_hashed(*catalog, "big", 5'000'000'000ull);
  set_hub_limits("free", 0);
  Outcome out = run(send_then_close({}));
  auto cat = decode_catalog(text(out.frames.at(0).body));
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->files.size(), 1u);
  EXPECT_TRUE(take_notices(*meter).empty());
}

TEST_F(SenderSessionTest, SelectionsChooseFilesInOrder) {
  add_hashed(*catalog, "a", 10);
  add_hashed(*catalog, "b", 20);
  // In turn: `all` wins over the out-of-range 5 and sends 0, 1; {1, 0, 1} loses its duplicate and
  // goes in catalog order as 0, 1; {2} is out of range and sends nothing; "{}" selects nothing;
  // {1} sends 1.
  Outcome out = run(send_then_close({{FRAME_SELECT, select({5}, true)},
                                     {FRAME_SELECT, select({1, 0, 1}, false)},
                                     {FRAME_SELECT, select({2}, false)},
                                     {FRAME_SELECT, "{}"},
                                     {FRAME_SELECT, select({1}, false)}}));
  EXPECT_EQ(out.sender, std::nullopt);
  EXPECT_EQ(seen->sent, (std::vector<std::uint64_t>{0, 1, 0, 1, 1}));
  // The two batches covering the whole catalog count; the subset does not.
  EXPECT_EQ(flags->catalog_sends.load(), 2u);
}

TEST_F(SenderSessionTest, EachSelectionTotalsOnlyItsOwnFiles) {
  add_hashed(*catalog, "a", 10);    // one chunk
  add_hashed(*catalog, "b", 3000);  // three
  const std::uint64_t big = 5ull << 20;
  add_pending(*catalog, "c", big);  // counted as it will be chunked, and never hashed here
  // No waiting, so the pending file is passed over at once while its size still counts in the
  // totals.
  ready_wait = 0ms;
  Outcome out = run(send_then_close({{FRAME_SELECT, select({1}, false)},
                                     {FRAME_SELECT, select({0, 1}, false)},
                                     {FRAME_SELECT, select({}, true)}}));
  EXPECT_EQ(out.sender, std::nullopt);
  EXPECT_EQ(seen->sent, (std::vector<std::uint64_t>{1, 0, 1, 0, 1}));
  using Totals = std::pair<std::uint64_t, std::uint64_t>;
  // Sums per selection: b alone is 3000 bytes in 3 chunks, a and b are 3010 in 4, and the whole
  // offer adds c's size and its computed chunk count.
  const Totals one{3000, 3}, two{3010, 4}, all{3010 + big, 4 + chunk_count_for(big, chunk_size_for(big))};
  EXPECT_EQ(seen->totals, (std::vector<Totals>{one, two, two, all, all}));
  // The whole offer was asked for once, but its pending file never came.
  EXPECT_EQ(flags->catalog_sends.load(), 0u);
  // The first two selections finished in full; the third skipped c and does not count.
  EXPECT_EQ(flags->selections_done.load(), 2u);
}

TEST_F(SenderSessionTest, UndecodableSelectEndsTheCall) {
  add_hashed(*catalog, "a", 10);
  // Written by hand with a repeated key, which must fail to decode. This differs from "{}", which
  // decodes and selects nothing.
  Outcome out = run(send_then_close({{FRAME_SELECT, R"({"all":true,"all":true})"}}));
  ASSERT_TRUE(out.sender);
  EXPECT_NE(out.sender->find("`all`"), std::string::npos) << *out.sender;
}

TEST_F(SenderSessionTest, NegotiatesOptionsPerSelection) {
  add_hashed(*catalog, "a", 10);
  // The second selection below is still expected to get fec, so this value does not turn the
  // switch off.
  env.set("QUARN_FEC", "no");
  codec = 2;
  // With codec 2 preferred, a peer listing only "zstd" gets 0, and one listing "lz4" gets 2.
  // Options belong to a selection and are not carried over from the one before.
  Outcome out = run(send_then_close({{FRAME_SELECT, select({0}, false, {"zstd"})},
                                     {FRAME_SELECT, select({0}, false, {"lz4", "fec", "redial", "cv"})}}));
  ASSERT_EQ(seen->calls.size(), 2u);
  EXPECT_EQ(seen->calls[0].codec, 0);
  EXPECT_FALSE(seen->calls[0].fec);
  EXPECT_EQ(seen->calls[1].codec, 2);
  EXPECT_TRUE(seen->calls[1].fec);
  EXPECT_TRUE(seen->calls[1].redial);
  EXPECT_TRUE(seen->calls[1].cv);
  EXPECT_EQ(seen->calls[1].transfer_id.size(), 32u);
}

// Columns are features, preference, fec switch, relayed, then the expected codec and fec. Codec 1
// needs "zstd" and 2 needs "lz4"; without a match the result is 0, never the other codec. Fec
// needs the feature, the switch and a connection that is not relayed.
TEST(Negotiation, CodecAndFecTable) {
  struct Case {
    std::vector<std::string> features;
    std::uint8_t pref;
    bool fec_switch;
    bool relayed;
    std::uint8_t codec;
    bool fec;
  } cases[] = {
      {{"zstd"}, 2, false, false, 0, false},   {{"zstd"}, 1, false, false, 1, false},
      {{"lz4"}, 1, false, false, 0, false},    {{"lz4"}, 2, false, false, 2, false},
      {{"zstd", "lz4"}, 0, false, false, 0, false}, {{"fec"}, 0, true, false, 0, true},
      {{"fec"}, 0, true, true, 0, false},      {{"fec"}, 0, false, false, 0, false},
      {{}, 0, true, false, 0, false},
  };
  for (const auto& c : cases) {
    auto o = negotiate_options(c.features, c.pref, c.fec_switch, c.relayed);
    EXPECT_EQ(o.codec, c.codec);
    EXPECT_EQ(o.fec, c.fec);
  }
  // Names match by exact case: "fec" is dropped, while "ZSTD" leaves "zstd" in place.
  EXPECT_EQ(drop_disabled_caps({"zstd", "fec", "lz4"}, {"fec", "ZSTD"}), (std::vector<std::string>{"zstd", "lz4"}));
  auto o = negotiate_options(drop_disabled_caps({"zstd"}, {"zstd"}), 1, false, false);
  EXPECT_EQ(o.codec, 0);
}

TEST_F(SenderSessionTest, PauseStopsTheBatchAndTheSessionGoesOn) {
  add_hashed(*catalog, "a", 10);
  add_hashed(*catalog, "b", 20);
  // File 0 is paused, so the first batch never reaches file 1; the 1 in `sent` comes from the
  // second selection. Had the batch gone on, the list would be 0, 1, 1.
  seen->failures[0] = Error(ErrorKind::Paused, "paused by client");
  Outcome out = run(send_then_close({{FRAME_SELECT, select({}, true)}, {FRAME_SELECT, select({1}, false)}}));
  EXPECT_EQ(out.sender, std::nullopt);
  EXPECT_EQ(seen->sent, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(flags->catalog_sends.load(), 0u);
}

TEST_F(SenderSessionTest, ConnectionFailureStopsTheBatchOnlyForAMobilePeer) {
  add_hashed(*catalog, "a", 10);
  add_hashed(*catalog, "b", 20);
  seen->failures[0] = Error(ErrorKind::ConnectionLost, "connection lost");
  // The flag decides the outcome: with it a lost connection ends the batch but not the call, and
  // without it, as in OtherFailuresEndTheCall, the same error is returned.
  mobile = true;
  Outcome out = run(send_then_close({{FRAME_SELECT, select({}, true)}}));
  EXPECT_EQ(out.sender, std::nullopt);
  EXPECT_EQ(seen->sent, (std::vector<std::uint64_t>{0}));
}

TEST_F(SenderSessionTest, OtherFailuresEndTheCall) {
  add_hashed(*catalog, "a", 10);
  add_hashed(*catalog, "b", 20);
  seen->failures[0] = Error(ErrorKind::ConnectionLost, "connection lost");
  Outcome out = run(send_then_close({{FRAME_SELECT, select({}, true)}}));
  EXPECT_EQ(out.sender, "connection lost");
  EXPECT_EQ(seen->sent, (std::vector<std::uint64_t>{0}));
}

TEST_F(SenderSessionTest, WaitsForHashingWithinTheLimit) {
  add_pending(*catalog, "a", 10);
  add_pending(*catalog, "b", 10);
  ready_wait = 5s;  // the second entry is never hashed: the batch skips it after this wait
  std::thread finisher([c = catalog] {
    // The delay is meant to let the selection arrive while both files are still pending, so that
    // the batch really has to wait.
    std::this_thread::sleep_for(300ms);
    finish_hashing(*c, 0);
  });
  Outcome out = run(send_then_close({{FRAME_SELECT, select({}, true)}}));
  finisher.join();
  EXPECT_EQ(seen->sent, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(flags->catalog_sends.load(), 0u);
}

TEST_F(SenderSessionTest, SpeedTestSharesAndInvalidRequestsIgnored) {
  // 10 bytes over 3 streams give 3, 3, 4. The second request lacks its stream count and is
  // ignored, and {-5, 0} becomes one stream with a share of 0.
  Outcome out = run(send_then_close({{FRAME_SPEED_TEST, encode_speed_test({10, 3})},
                                     {FRAME_SPEED_TEST, R"({"size":1})"},
                                     {FRAME_SPEED_TEST, encode_speed_test({-5, 0})}}));
  EXPECT_EQ(out.sender, std::nullopt);
  EXPECT_EQ(seen->shares, (std::vector<std::uint64_t>{3, 3, 4, 0}));
  EXPECT_FALSE(meter->speedtest_running.load());
}

TEST(SpeedTestPlan, ClampsAndSplits) {
  // The size is capped at 2^30 and the streams at 16, so each share is 2^30 / 16 = 64 MiB. In the
  // cases below, a negative size becomes 0, zero streams become one, and the last stream takes the
  // remainder.
  auto p = plan_speed_test(5'000'000'000, 40);
  EXPECT_EQ(p.size, 1ull << 30);
  ASSERT_EQ(p.shares.size(), 16u);
  for (auto s : p.shares) EXPECT_EQ(s, 64ull << 20);
  p = plan_speed_test(-5, 0);
  EXPECT_EQ(p.shares, (std::vector<std::uint64_t>{0}));
  p = plan_speed_test(10, 3);
  EXPECT_EQ(p.shares, (std::vector<std::uint64_t>{3, 3, 4}));
}

// A connection whose streams after the first `allowed` cannot be opened.
class LimitedConn final : public ForwardingConn {
 public:
  LimitedConn(std::shared_ptr<const DataConn> inner, int allowed) : ForwardingConn(std::move(inner)), left_(allowed) {}
  asio::awaitable<Result<BiStream>> open_bi() const override {
    // The old value is tested: starting from 2, the first two calls see 2 and 1 and pass, the
    // third sees 0 and fails, and so does every later one.
    if (left_-- <= 0) co_return fail(ErrorKind::Other, "stream limit");
    co_return co_await inner_->open_bi();
  }

 private:
  // Mutable because open_bi is const, and atomic because streams may be opened from different
  // runtime threads.
  mutable std::atomic<int> left_;
};

TEST_F(SenderSessionTest, NoRateStoredWhenAStreamCannotOpen) {
  // A marker value no measurement would leave behind, so any store to the rate shows up.
  meter->speedtest_bps.store(-7);
  // Two streams cover the control stream and one share; the second of the three test streams fails
  // to open, which leaves one recorded share.
  wrap_conn = [](std::shared_ptr<const DataConn> c) { return std::make_shared<LimitedConn>(std::move(c), 2); };
  Outcome out = run(send_then_close({{FRAME_SPEED_TEST, encode_speed_test({1000, 3})}}));
  EXPECT_EQ(out.sender, std::nullopt);
  EXPECT_EQ(meter->speedtest_bps.load(), -7);
  EXPECT_EQ(seen->shares.size(), 1u);
}

TEST_F(SenderSessionTest, ProtoErrorPausedIsIgnoredOthersEnd) {
  Outcome out = run(send_then_close({{FRAME_PROTO_ERROR, encode_proto_error({"paused", "paused by client"})},
                                     {FRAME_PROTO_ERROR, encode_proto_error({"bad_frame", "unexpected"})}}));
  EXPECT_EQ(out.sender, "peer error: bad_frame unexpected");
}

TEST_F(SenderSessionTest, PeerInfoStoredOnlyForABareAddress) {
  // An address with a port, one in brackets and an undecodable body are passed over without ending
  // the session, so the last frame is still handled and stored.
  Outcome out = run(send_then_close({{FRAME_PEER_INFO, encode_pub_ip("1.2.3.4:80")},
                                     {FRAME_PEER_INFO, encode_pub_ip("[::1]")},
                                     {FRAME_PEER_INFO, "{"},
                                     {FRAME_PEER_INFO, encode_pub_ip("2001:db8::7")}}));
  EXPECT_EQ(out.sender, std::nullopt);
  EXPECT_EQ(peer_pub_ip(*meter), "2001:db8::7");
}

TEST(BareIp, Texts) {
  EXPECT_TRUE(is_bare_ip("1.2.3.4"));
  EXPECT_TRUE(is_bare_ip("::1"));
  for (std::string_view bad : {"", "1.2.3.4:5", "[::1]", " 1.2.3.4", "host", "1.2.3"}) EXPECT_FALSE(is_bare_ip(bad));
}

TEST_F(SenderSessionTest, InvitationOnlyWhenListedAndAddressNoteOnce) {
  add_hashed(*catalog, "a", 10);
  set_own_pub_ip(*meter, "5.6.7.8");
  flags->invite_requested = true;
  auto shared_flags = flags;
  Outcome out = run([shared_flags](BiStream& s, std::vector<ControlFrame>& frames) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await read_until(s, frames, FRAME_CATALOG));
    // Selects no files; the frame is there only to announce the feature.
    std::string body = select({}, false, {"st-invite"});
    EXPECT_TRUE(co_await send(s, FRAME_SELECT, std::move(body)));
    auto note = co_await read_until(s, frames, FRAME_PEER_INFO);
    EXPECT_TRUE(note);
    if (note) {
      const std::string want = "5.6.7.8";
      EXPECT_EQ(decode_pub_ip(text(note->body))->pub_ip, want);
    }
    // The sender looks at its flags before it reads the selection, so the request made before
    // "st-invite" was listed is used up by now, without a frame.
    EXPECT_FALSE(shared_flags->invite_requested.load());
    // Requested again now that the peer has listed the feature, so this time a frame follows.
    shared_flags->invite_requested = true;
    auto invite = co_await read_until(s, frames, FRAME_ST_INVITE);
    EXPECT_TRUE(invite);
    if (invite) {
      const std::string want = "{}";
      EXPECT_EQ(text(invite->body), want);
    }
    co_await s.send->finish();
    while (co_await read_until(s, frames, 0)) {
    }
  });
  EXPECT_EQ(out.sender, std::nullopt);
  int notes = 0, invites = 0;
  // `frames` also holds what the final drain read, so a repeated note or invitation would be
  // counted.
  for (const auto& f : out.frames) {
    notes += f.kind == FRAME_PEER_INFO;
    invites += f.kind == FRAME_ST_INVITE;
  }
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(invites, 1);
}

TEST_F(SenderSessionTest, ProtoErrorWriterSendsOneFrame) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto [a, b] = co_await connect_pair();
    CO_ASSERT_TRUE(a && b);
    auto bi = co_await a->open_bi();
    CO_ASSERT_TRUE(bi);
    auto control = std::make_shared<SharedControlSend>();
    control->send = std::move(bi->send);
    std::string code = "bad_frame", message = "oops";
    co_await send_proto_error(control, std::move(code), std::move(message));
    co_await control->send->finish();
    // Accepted only after the write, because a QUIC peer learns of a new stream when the first
    // data on it arrives.
    auto in = co_await b->accept_bi();
    CO_ASSERT_TRUE(in);
    auto f = co_await read_frame(*in->recv);
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FRAME_PROTO_ERROR);
    const ProtoError want{std::string("bad_frame"), std::string("oops")};
    auto got = decode_proto_error(text(f->body));
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }());
}

}  // namespace quarn

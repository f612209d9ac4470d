// HttpsConn in both roles with real pinned TLS on loopback: the parked control stream, stream
// indexes on the wire, each side's refusals, lanes and their counters, the security-code material,
// closing, and the warm pool.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

#include "transport/https/dial.hpp"
#include "transport/https/https_conn.hpp"
#include "transport/tests/https_fixture.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
namespace asio = boost::asio;

// Port 0 leaves the local port to the system. The parse result is dereferenced unchecked, so ip
// must be a valid address literal.
LocalInterface loopback_lane(const char* ip, std::optional<std::string> label) {
  return LocalInterface{std::nullopt, std::move(label), *SocketAddress::parse(ip, 0)};
}

class HttpsConnTest : public ::testing::Test {
 protected:
  void SetUp() override { peers_ = Peers::make(); }

  std::shared_ptr<HttpsConn> dial(SocketAddress target, std::vector<LocalInterface> lanes = {},
                                  HttpsDialOptions options = {}) {
    // The arguments are coroutine parameters taken by value, so the coroutine frame owns them.
    // Captures would live in the lambda object instead and would dangle if the coroutine outlived
    // it. The accept and dial lambdas further down follow the same rule.
    auto go = [](std::vector<LocalInterface> l, SocketAddress t, TlsIdentity id, std::string fp, PairingToken tok,
                 HttpsDialOptions o) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
      co_return co_await https_connect(std::move(l), t, id, std::move(fp), tok, false, std::move(o));
    };
    auto r = run_sync(rt_, go(std::move(lanes), target, peers_.dialer, peers_.listener.fingerprint, token_,
                              std::move(options)));
    // A failed dial is recorded here and comes back as null, so callers assert on the pointer
    // before they use it.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : nullptr;
  }

  // A listener (accept loop on loopback) and a dialer connected to it.
  std::pair<std::shared_ptr<HttpsConn>, std::shared_ptr<HttpsConn>> connected(std::vector<LocalInterface> lanes = {},
                                                                              HttpsTimings timings = {}) {
    // The order matters: the listener has to be accepting before the dial, which blocks this
    // thread until it is done. Each call replaces rig_, so afterwards loopback() and the log
    // belong to the newest listener only.
    rig_ = ListenerRig::make(rt_, peers_, token_, timings);
    rig_->start_accept_loop(rt_);
    auto accept = [](ListenerRig* rig, std::string fp) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
      // The receiving ends are moved out of the rig, so a rig can serve one accept only. The raw
      // pointer is valid because rig_ outlives the wait for the result below.
      co_return co_await https_accept_control(std::move(rig->control), std::move(rig->bi), std::move(rig->uni),
                                              std::move(rig->tasks), std::move(fp), true, rig->ctx->counters);
    };
    std::promise<Result<std::shared_ptr<HttpsConn>>> listener;
    // Accepting runs in the background because it can finish only once the dialer has connected.
    // The callback writes to a promise on this stack frame, so the function must not return before
    // it has taken the future's value.
    asio::co_spawn(rt_.executor(), accept(rig_.get(), peers_.dialer.fingerprint),
                   [&listener](std::exception_ptr, Result<std::shared_ptr<HttpsConn>> r) { listener.set_value(r); });
    HttpsDialOptions options;
    options.timings = timings;
    auto dialer = dial(rig_->loopback(), std::move(lanes), options);
    auto l = listener.get_future().get();
    EXPECT_TRUE(l.has_value());
    return {dialer, l ? *l : nullptr};
  }

  template <class T>
  Result<T> await(asio::awaitable<Result<T>> op) {
    return run_sync(rt_, std::move(op));
  }

  Runtime rt_{4};
  Peers peers_;
  PairingToken token_ = token_of(3);
  // Declared last and therefore destroyed first, while the runtime whose executor runs its tasks
  // still exists.
  std::unique_ptr<ListenerRig> rig_;
};

TEST_F(HttpsConnTest, ControlStreamFirstThenIndexedConnections) {
  PreambleRecorder recorder(rt_, peers_);
  auto conn = dial(recorder.address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.preambles()[0], encode_preamble(0, 0, token_));

  // The first open hands out the control stream that the dial already set up: slot 0 and still one
  // preamble on the wire. Only the next open dials, and it takes index 1 because the control
  // stream used index 0.
  auto control = await(conn->open_bi_any());
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->slot, 0u);
  EXPECT_EQ(recorder.preambles().size(), 1u);  // no network activity

  auto next = await(conn->open_bi_any());
  ASSERT_TRUE(next.has_value());
  auto uni0 = await(conn->open_uni());
  auto uni1 = await(conn->open_uni());
  ASSERT_TRUE(uni0.has_value() && uni1.has_value());
  ASSERT_TRUE(recorder.wait_for(4));
  const auto seen = recorder.preambles();
  // Unidirectional streams count from 0 on their own, so the expected pairs are (0,0), (0,1),
  // (1,0) and (1,1). Both lists are sorted because separate connections may reach the recorder in
  // a different order from the one in which they were opened.
  std::vector<Preamble> want{encode_preamble(0, 0, token_), encode_preamble(0, 1, token_),
                             encode_preamble(1, 0, token_), encode_preamble(1, 1, token_)};
  std::sort(want.begin(), want.end());
  auto sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, want);
}

TEST_F(HttpsConnTest, BothEndsShareTheControlStreamAndTheSecurityCodeMaterial) {
  auto [dialer, listener] = connected();
  ASSERT_TRUE(dialer && listener);
  EXPECT_EQ(dialer->sas_keying_material().value(), listener->sas_keying_material().value());
  // Asking twice must give the same material, otherwise the two people comparing codes could see
  // different ones depending on how often each side asked.
  EXPECT_EQ(listener->sas_keying_material().value(), listener->sas_keying_material().value());
  EXPECT_EQ(dialer->peer_fingerprint(), peers_.listener.fingerprint);
  EXPECT_EQ(listener->peer_fingerprint(), peers_.dialer.fingerprint);
  ASSERT_TRUE(listener->peer_addr());
  EXPECT_EQ(dialer->peer_addr(), rig_->loopback());

  auto d = await(dialer->open_bi());
  auto l = await(listener->accept_bi());
  ASSERT_TRUE(d.has_value() && l.has_value());
  const std::array<std::uint8_t, 4> ping{'p', 'i', 'n', 'g'};
  ASSERT_TRUE(run_sync(rt_, d->send->write(ByteView(ping))).has_value());
  std::array<std::uint8_t, 4> got{};
  ASSERT_EQ(run_sync(rt_, l->recv->read(got)).value_or(0), 4u);
  EXPECT_EQ(got, ping);
  ASSERT_TRUE(run_sync(rt_, d->send->finish()).has_value());
  // A finished stream reads as 0 bytes. The fallback of 99 keeps a read error from passing for
  // that clean end.
  EXPECT_EQ(run_sync(rt_, l->recv->read(got)).value_or(99), 0u);

  // A data stream and a unidirectional stream.
  auto d2 = await(dialer->open_bi_any());
  auto l2 = await(listener->accept_bi());
  ASSERT_TRUE(d2.has_value() && l2.has_value());
  ASSERT_TRUE(run_sync(rt_, l2->send->write(ByteView(ping))).has_value());
  ASSERT_EQ(run_sync(rt_, d2->recv->read(got)).value_or(0), 4u);
  auto u = await(dialer->open_uni());
  auto lu = await(listener->accept_uni());
  ASSERT_TRUE(u.has_value() && lu.has_value());
  ASSERT_TRUE(run_sync(rt_, (*u)->write(ByteView(ping))).has_value());
  ASSERT_EQ(run_sync(rt_, (*lu)->read(got)).value_or(0), 4u);
}

// Each side counts what became of its stream connections, for the line of a transfer that gives
// a lane up: the dialer its dials, the listener every connection it accepted, the one that never
// finished a handshake among them.
TEST_F(HttpsConnTest, StreamCountersSayWhatBecameOfEachStreamConnection) {
  auto [dialer, listener] = connected();
  ASSERT_TRUE(dialer && listener);
  for (int i = 0; i < 2; ++i) {
    auto u = await(dialer->open_uni());
    // Accepting each stream before opening the next makes sure that the listener has admitted it
    // before the counters are compared.
    auto lu = await(listener->accept_uni());
    ASSERT_TRUE(u.has_value() && lu.has_value());
  }
  EXPECT_EQ(dialer->stream_counters(), "https dialer: 2 stream dials, 0 failed, 0 from the warm pool");
  // A connection that sends no TLS at all, then leaves.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const auto target = rig_->loopback();
  ASSERT_EQ(::connect(fd, target.data(), target.size()), 0);
  // Plain text is not a TLS record, so the handshake fails on the listener's side. The connection
  // still counts as accepted.
  const std::string_view junk = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(fd);
  // Four accepted are the control connection, the two streams and the junk one. The control
  // connection is not among the admitted data streams, just as the dialer leaves it out of its
  // stream dials.
  const std::string want =
      "https listener: 4 accepted, 2 data streams admitted; dropped: 0 at the admission cap, 1 failed handshakes, "
      "0 admissions timed out, 0 refused preambles, 0 at the live cap";
  // The failed handshake is counted by its admission task, a moment after the close.
  for (int i = 0; i < 2000 && listener->stream_counters() != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The polling gives up after 2000 waits of 10 ms, about 20 seconds. It does not fail by itself,
  // so this comparison reports the text that was actually reached.
  EXPECT_EQ(listener->stream_counters(), want);
}

TEST_F(HttpsConnTest, EachSideRefusesTheOtherSidesOperations) {
  auto [dialer, listener] = connected();
  ASSERT_TRUE(dialer && listener);
  // The parked control stream goes to the first taker, even an accept on the dialer.
  ASSERT_TRUE(await(dialer->accept_bi()).has_value());
  // The listener's own parked stream has to be taken as well. While it is still there, even
  // open_bi succeeds on the listener and the refusals below would not appear.
  ASSERT_TRUE(await(listener->open_bi()).has_value());

  const auto text = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().message; };
  EXPECT_EQ(text(await(listener->open_bi())), "https: open_bi is not supported on the listener (receiver) side");
  EXPECT_EQ(text(await(listener->open_bi_any())), "https: open_bi is not supported on the listener (receiver) side");
  EXPECT_EQ(text(await(listener->open_bi_on(0))),
            "https: open_bi_on is not supported on the listener (receiver) side");
  EXPECT_EQ(text(await(listener->open_uni())), "https: open_uni is not supported on the listener (receiver) side");
  EXPECT_EQ(text(await(dialer->accept_bi())), "https: accept_bi is not supported on the dialer (sender) side");
  EXPECT_EQ(text(await(dialer->accept_uni())), "https: accept_uni is not supported on the dialer (sender) side");
  // A dialer without lanes still reports one path, yet it has no slot to address, so even slot 0
  // is refused.
  EXPECT_EQ(text(await(dialer->open_bi_on(0))), "https: no bonded interface at slot 0");
  EXPECT_EQ(listener->subflow_count(), 1u);
  EXPECT_EQ(dialer->subflow_count(), 1u);
  EXPECT_TRUE(listener->subflows().empty());
  EXPECT_FALSE(dialer->quic_connection());
}

TEST_F(HttpsConnTest, LanesSlotsCountersAndSendBuffers) {
  // Three lanes on loopback addresses; two share a label, one has none (its address is its label).
  std::vector<LocalInterface> lanes{loopback_lane("127.0.0.1", "a"), loopback_lane("127.0.0.2", "a"),
                                    loopback_lane("127.0.0.3", std::nullopt)};
  PreambleRecorder recorder(rt_, peers_);
  std::mutex mu;
  std::vector<int> send_buffers;
  // The observer is called during dials that run on the runtime, hence the mutex. It holds
  // references to locals of this test, so it is cleared once the last dial of interest has been
  // checked.
  detail::set_tune_observer([&](int, int send) {
    std::lock_guard lock(mu);
    send_buffers.push_back(send);
  });
  auto conn = dial(recorder.address(), lanes);
  ASSERT_TRUE(conn);
  // Slots count lanes one by one, while subflows() merges lanes with equal labels. Three lanes
  // thus give two entries: "a" for slots 0 and 1, and the bare address for slot 2.
  EXPECT_EQ(conn->subflow_count(), 3u);
  auto subflows = conn->subflows();
  ASSERT_EQ(subflows.size(), 2u);
  EXPECT_EQ(subflows[0].label, "a");
  EXPECT_EQ(subflows[1].label, "127.0.0.3");

  const auto last_buffer = [&] {
    std::lock_guard lock(mu);
    return send_buffers.empty() ? 0 : send_buffers.back();
  };
  auto on2 = await(conn->open_bi_on(2));
  ASSERT_TRUE(on2.has_value()) << on2.error().message;
  EXPECT_EQ(on2->slot, 2u);
  // Only the last recorded size is compared, so what counts is the setting the newest socket ended
  // up with: the small buffer for the lane on slot 2, the full one for slot 0.
  EXPECT_EQ(last_buffer(), TCP_SMALL_SEND_BUFFER);
  auto on0 = await(conn->open_bi_on(0));
  ASSERT_TRUE(on0.has_value());
  EXPECT_EQ(last_buffer(), TCP_BUFFER);
  detail::set_tune_observer(nullptr);

  const std::array<std::uint8_t, 10> ten{};
  ASSERT_EQ(run_sync(rt_, on2->send->write(ByteView(ten))).value_or(0), 10u);
  // Slot 2 appears at index 1 because of the merged labels. Entry 0 stays at zero although a
  // stream was opened on slot 0, so opening alone does not count; only bytes written through the
  // stream do.
  EXPECT_EQ(conn->subflows()[1].bytes_sent, 10u);
  EXPECT_EQ(conn->subflows()[0].bytes_sent, 0u);

  EXPECT_EQ(await(conn->open_bi_on(3)).error().message, "https: no bonded interface at slot 3");

  // Fresh dials after the control stream go round robin from lane 1.
  ASSERT_TRUE(await(conn->open_bi_any()).has_value());  // the control stream
  std::vector<std::size_t> slots;
  for (int i = 0; i < 3; ++i) slots.push_back(await(conn->open_bi_any()).value().slot);
  // The rotation starts at lane 1 even though slots 2 and 0 were dialled explicitly before, so
  // open_bi_on does not move it. After lane 2 it wraps round to 0.
  EXPECT_EQ(slots, (std::vector<std::size_t>{1, 2, 0}));
}

TEST_F(HttpsConnTest, ClosedCompletesAfterCloseEitherWay) {
  auto [dialer, listener] = connected();
  ASSERT_TRUE(dialer && listener);
  // A waiter that was there first.
  std::promise<void> woke;
  // The callback refers to a promise in this test's frame; the wait on its future below keeps that
  // frame alive until the wake-up.
  asio::co_spawn(rt_.executor(), listener->closed(), [&woke](std::exception_ptr) { woke.set_value(); });
  listener->close(0, {});
  EXPECT_EQ(woke.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A close nobody waited for is remembered.
  dialer->close(7, {});
  // Here closed() starts only after close() has run. If the close merely woke current waiters
  // without leaving a mark, this call would hang.
  run_sync(rt_, dialer->closed());
  // Streams keep working after close.
  auto d = await(dialer->open_bi_any());
  EXPECT_TRUE(d.has_value());
}

// Returns a view and copies nothing, so the text must outlive its use. The callers pass string
// literals, which last for the whole program.
ByteView text_bytes(std::string_view text) { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

// Whether `conn`'s closed() completes within a bound that only a connection that never notices
// the peer's end runs out.
bool closes(Runtime& rt, const HttpsConn& conn) {
  // Shared with the callback because the wait may run out first. The coroutine could then still
  // complete after this function has returned, when a promise on its stack would be gone.
  auto woke = std::make_shared<std::promise<void>>();
  asio::co_spawn(rt.executor(), conn.closed(), [woke](std::exception_ptr) { woke->set_value(); });
  return woke->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// A side that reads nothing (its control stream still parked, as while a security code is asked)
// learns of the peer's end: the peer's close with its code and reason, or the peer gone.
TEST_F(HttpsConnTest, PeerEndReachesASideThatReadsNothing) {
  struct Row {
    const char* name;
    bool dialer_ends;
    bool closes_with_reason;  // else the peer's connection object is dropped, its sockets closed
    std::string_view error;
    std::optional<WireErrorKind> wire;
  };
  const Row rows[] = {
      {"dialer closes", true, true, "closed by peer: 3: SAS not confirmed", WireErrorKind::SasRejected},
      {"listener closes", false, true, "closed by peer: 3: SAS not confirmed", WireErrorKind::SasRejected},
      {"dialer dropped", true, false, "connection closed by peer", std::nullopt},
      {"listener dropped", false, false, "connection closed by peer", std::nullopt},
  };
  for (const Row& row : rows) {
    auto [dialer, listener] = connected();
    ASSERT_TRUE(dialer && listener) << row.name;
    std::shared_ptr<HttpsConn> ending = row.dialer_ends ? dialer : listener;
    std::shared_ptr<HttpsConn> waiting = row.dialer_ends ? listener : dialer;
    // Both originals are dropped so that ending and waiting are the test's only references.
    // Otherwise ending.reset() would leave the connection alive and the peer would have nothing to
    // notice.
    dialer.reset();
    listener.reset();
    EXPECT_EQ(waiting->close_error(), std::nullopt) << row.name;
    if (row.closes_with_reason) {
      ending->close(3, text_bytes("SAS not confirmed"));
      // close_error() speaks only of an end that came from the peer, so the side that closed by
      // itself still reports none.
      EXPECT_EQ(ending->close_error(), std::nullopt) << row.name;  // closed here, not by the peer
    } else {
      ending.reset();
    }
    // The reason is read only after closed() has completed; before that the peer's end may not
    // have arrived yet and close_error() could still be empty.
    ASSERT_TRUE(closes(rt_, *waiting)) << row.name;
    const auto why = waiting->close_error();
    ASSERT_TRUE(why) << row.name;
    EXPECT_EQ(why->kind, ErrorKind::Closed) << row.name;
    EXPECT_EQ(why->message, row.error) << row.name;
    EXPECT_EQ(why->wire, row.wire) << row.name;
  }
}

// Once a side has taken its control stream, the peer's close before it used its own arrives as
// that stream's read error, with the reason. Bytes the peer sent before this side took its stream
// are all there for the reader, whether the peer is still there or left after sending them.
TEST_F(HttpsConnTest, ControlStreamReadsThePeersCloseAndKeepsItsBytes) {
  {
    auto [dialer, listener] = connected();
    ASSERT_TRUE(dialer && listener);
    auto d = await(dialer->open_bi());
    ASSERT_TRUE(d.has_value());
    listener->close(0, text_bytes("SAS not confirmed"));
    std::array<std::uint8_t, 64> got{};
    const auto read = run_sync(rt_, d->recv->read(got));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "closed by peer: 0: SAS not confirmed");
    // The code is 0 here and 3 in the test above, yet both give SasRejected with the same reason
    // text, so the code alone does not decide the classification.
    EXPECT_EQ(read.error().wire, WireErrorKind::SasRejected);
    EXPECT_FALSE(run_sync(rt_, d->recv->read(got)).has_value());  // and so it stays
    // The read has already delivered the error, but closed() and close_error() must report the
    // same end for parts of the program that do not read this stream.
    ASSERT_TRUE(closes(rt_, *dialer));
    ASSERT_TRUE(dialer->close_error());
    EXPECT_EQ(dialer->close_error()->wire, WireErrorKind::SasRejected);
  }
  {
    auto [dialer, listener] = connected();
    ASSERT_TRUE(dialer && listener);
    auto d = await(dialer->open_bi());
    ASSERT_TRUE(d.has_value());
    const std::array<std::uint8_t, 4> ping{1, 'p', 'n', 'g'};
    ASSERT_TRUE(run_sync(rt_, d->send->write(ByteView(ping))).has_value());
    auto l = await(listener->accept_bi());
    ASSERT_TRUE(l.has_value());
    std::array<std::uint8_t, 4> got{};
    ASSERT_EQ(run_sync(rt_, l->recv->read(got)).value_or(0), 4u);
    EXPECT_EQ(got, ping);
    // Bytes that arrive early are kept for the reader and must not be mistaken for the peer's end.
    EXPECT_EQ(listener->close_error(), std::nullopt);
  }
  {
    auto [dialer, listener] = connected();
    ASSERT_TRUE(dialer && listener);
    auto d = await(dialer->open_bi());
    ASSERT_TRUE(d.has_value());
    const std::array<std::uint8_t, 4> ping{2, 'p', 'n', 'g'};
    ASSERT_TRUE(run_sync(rt_, d->send->write(ByteView(ping))).has_value());
    // Assigning a failure destroys the stream that d held. Together with the reset of dialer, the
    // test then holds nothing of that end any more, so its sockets can close.
    d = fail(ErrorKind::Closed, "dropped");
    dialer.reset();
    ASSERT_TRUE(closes(rt_, *listener));
    ASSERT_TRUE(listener->close_error());
    EXPECT_EQ(listener->close_error()->message, "connection closed by peer");
    // The listener has already noticed the end at this point, so its watch on the parked stream
    // has run its course. The four bytes sent before it must still come out of the stream taken
    // only now.
    auto l = await(listener->accept_bi());
    ASSERT_TRUE(l.has_value());
    std::array<std::uint8_t, 4> got{};
    ASSERT_EQ(run_sync(rt_, l->recv->read(got)).value_or(0), 4u);
    EXPECT_EQ(got, ping);
  }
}

TEST_F(HttpsConnTest, ListenerQueuesWithoutProducersReportClosed) {
  auto [control_tx, control_rx] = make_channel<ControlHandOver>(4);
  auto [bi_tx, bi_rx] = make_channel<BiStream>(4);
  auto [uni_tx, uni_rx] = make_channel<UniHandOver>(4);
  ASSERT_TRUE(run_sync(rt_, control_tx.send(ControlHandOver{})));
  // With all senders gone the queues are closed rather than just empty, so a later accept returns
  // an error instead of waiting. The control hand-over queued beforehand is still delivered.
  control_tx.reset();
  bi_tx.reset();
  uni_tx.reset();
  auto conn = await(https_accept_control(std::move(control_rx), std::move(bi_rx), std::move(uni_rx), {}, "fp", false));
  ASSERT_TRUE(conn.has_value());
  // A default hand-over carries no address, and the connection reports that as an empty peer
  // address.
  EXPECT_FALSE((*conn)->peer_addr());
  ASSERT_TRUE(await((*conn)->accept_bi()).has_value());  // the control stream
  EXPECT_EQ(await((*conn)->accept_bi()).error().message, "https: connection closed");
  EXPECT_EQ(await((*conn)->accept_uni()).error().message, "https: connection closed");

  auto [none_tx, none_rx] = make_channel<ControlHandOver>(4);
  // Only the control sender is dropped; the other two stay alive. The failure therefore comes from
  // the control channel alone, which closed without ever carrying a connection.
  none_tx.reset();
  auto [b2_tx, b2_rx] = make_channel<BiStream>(4);
  auto [u2_tx, u2_rx] = make_channel<UniHandOver>(4);
  EXPECT_EQ(await(https_accept_control(std::move(none_rx), std::move(b2_rx), std::move(u2_rx), {}, "fp", false))
                .error()
                .message,
            "https: control connection never arrived");
}

TEST_F(HttpsConnTest, RelayModeHasOnePathAndNoSlots) {
  StubRelay relay(rt_);
  auto rig = ListenerRig::make(rt_, peers_, token_);
  // The listener parks at the relay instead of accepting on loopback, so the dialer connects to
  // the relay's address and the relay joins the two.
  rig->start_park(rt_, relay.address());
  auto accept = [](ListenerRig* r, std::string fp) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
    co_return co_await https_accept_control(std::move(r->control), std::move(r->bi), std::move(r->uni),
                                            std::move(r->tasks), std::move(fp), false);
  };
  std::promise<Result<std::shared_ptr<HttpsConn>>> lp;
  asio::co_spawn(rt_.executor(), accept(rig.get(), peers_.dialer.fingerprint),
                 [&lp](std::exception_ptr, Result<std::shared_ptr<HttpsConn>> r) { lp.set_value(r); });
  auto go = [](SocketAddress t, TlsIdentity id, std::string fp, PairingToken tok,
               std::vector<LocalInterface> lanes) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
    co_return co_await https_connect(std::move(lanes), t, id, std::move(fp), tok, true);
  };
  // Two lanes are passed on purpose: relay mode must ignore them, which the single path and the
  // refused slot 1 below confirm.
  auto dialer = run_sync(rt_, go(relay.address(), peers_.dialer, peers_.listener.fingerprint, token_,
                                 {loopback_lane("127.0.0.1", "a"), loopback_lane("127.0.0.2", "b")}));
  ASSERT_TRUE(dialer.has_value()) << dialer.error().message;
  auto listener = lp.get_future().get();
  ASSERT_TRUE(listener.has_value());
  // Each side's socket ends at the relay, so neither end can name the other's address and both
  // report none.
  EXPECT_FALSE((*listener)->peer_addr());
  EXPECT_FALSE((*dialer)->peer_addr());
  EXPECT_EQ((*dialer)->subflow_count(), 1u);
  EXPECT_EQ(await((*dialer)->open_bi_on(1)).error().message, "https: no bonded interface at slot 1");
  // Nothing is dialled in advance through the relay, whatever number is asked for.
  EXPECT_EQ((*dialer)->top_up_warm_pool(8), 0u);
  EXPECT_EQ((*dialer)->sas_keying_material().value(), (*listener)->sas_keying_material().value());

  // Stream connections pair through the relay too; the listener parks again after each.
  ASSERT_TRUE(await((*dialer)->open_bi_any()).has_value());   // control
  ASSERT_TRUE(await((*listener)->accept_bi()).has_value());  // control
  // Several rounds are needed, because a listener that parked only once would pass the first and
  // leave the second dial without a partner.
  for (int i = 0; i < 3; ++i) {
    auto d = await((*dialer)->open_bi_any());
    ASSERT_TRUE(d.has_value()) << d.error().message;
    ASSERT_TRUE(await((*listener)->accept_bi()).has_value());
  }
  auto u = await((*dialer)->open_uni());
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_TRUE(await((*listener)->accept_uni()).has_value());
}

TEST_F(HttpsConnTest, SpeedTestDialRefusesABadServerNameBeforeSendingAnything) {
  // The socket was never connected, so any attempt to use it would fail with another error.
  // Getting the message about the name shows that the check comes before any traffic.
  auto r = await(tcp_tls_connect(TcpSocket(), "bad name", peers_.listener.fingerprint, CipherPolicy{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "bad SNI label 'bad name'");
}

// A peer whose TCP port takes the connection and then never answers (the TLS handshake gets no
// reply): every direct dial gives it up within the dial limit as a timeout, the control dial of the
// set-up and each later stream dial alike, instead of waiting for ever.
TEST_F(HttpsConnTest, DirectDialsToAPeerThatNeverAnswersGiveUpWithinTheirLimit) {
  PreambleRecorder recorder(rt_, peers_);
  HttpsDialOptions options;
  options.timings.direct_dial_limit = std::chrono::milliseconds(300);
  auto conn = dial(recorder.address(), {loopback_lane("127.0.0.1", "lo")}, options);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(await(conn->open_bi_any()).has_value());  // the control stream
  // The recorder turns silent only now, since the set-up above needs a peer that completes its
  // handshake.
  recorder.set_silent(true);

  // How a dial ended: within the outer bound or not, and with which failure.
  struct Ended {
    bool in_time = false;
    bool ok = false;
    ErrorKind kind = ErrorKind::Other;
    std::string message;
  };
  auto bounded = [](asio::awaitable<Ended> op) -> asio::awaitable<Ended> {
    // The outer limit is a hundred times the 300 ms under test, so it ends only a dial that hangs.
    // An empty result becomes a default Ended, whose in_time is false.
    auto got = co_await detail::with_limit(std::chrono::seconds(30), std::move(op));
    if (!got) co_return Ended{};
    got->in_time = true;
    co_return std::move(*got);
  };
  // Reduces results of different types to one, so that connections, bidirectional and
  // unidirectional streams can share a table. The operation is moved into the coroutine, which
  // then owns it.
  auto as_void = [](auto op) -> asio::awaitable<Ended> {
    auto r = co_await std::move(op);
    Ended e;
    e.ok = r.has_value();
    if (!r) {
      e.kind = r.error().kind;
      e.message = r.error().message;
    }
    co_return e;
  };
  struct Case {
    const char* name;
    // A factory and not an awaitable: an awaitable can be used only once, and creating it inside
    // the loop keeps each dial within its own case, after the accept count has been taken.
    std::function<asio::awaitable<Ended>()> dial;
  };
  const std::vector<Case> cases = {
      {"the set-up's control dial",
       [&] {
         auto go = [](SocketAddress t, TlsIdentity id, std::string fp, PairingToken tok,
                      HttpsDialOptions o) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
           co_return co_await https_connect({}, t, id, std::move(fp), tok, false, std::move(o));
         };
         return as_void(go(recorder.address(), peers_.dialer, peers_.listener.fingerprint, token_, options));
       }},
      {"a fresh bidirectional stream", [&] { return as_void(conn->open_bi_any()); }},
      {"a stream on a lane", [&] { return as_void(conn->open_bi_on(0)); }},
      {"a unidirectional stream", [&] { return as_void(conn->open_uni()); }},
  };
  const std::string timed_out = "https connect " + recorder.address().to_string() + ": no response (timed out)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t accepted = recorder.silent_accepts();
    const Ended outcome = run_sync(rt_, bounded(c.dial()));
    ASSERT_TRUE(outcome.in_time) << "still dialling a silent peer after 30 s";
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.kind, ErrorKind::Timeout);
    EXPECT_EQ(outcome.message, timed_out);
    // Exactly one more connection means that the dial reached the peer and was not quietly
    // repeated. The hang-up checked next shows that the timed-out socket is closed and not left
    // open.
    EXPECT_EQ(recorder.silent_accepts(), accepted + 1);  // the peer did take the connection
    EXPECT_TRUE(eventually([&] { return recorder.silent_hung_up() == accepted + 1; }));
  }
  // The warm pool's dials are bounded too: they close their connections and leave nothing pooled.
  EXPECT_EQ(conn->top_up_warm_pool(2), 2u);
  // The recorder's totals run on through the whole test: four cases with one connection each, plus
  // these two, make 6.
  EXPECT_TRUE(eventually([&] { return recorder.silent_accepts() == 6 && recorder.silent_hung_up() == 6; }));
  EXPECT_EQ(conn->warm_pool_size(), 0u);
}

// ---- warm pool ----

struct ManualClock {
  // Shared so that the function handed to the pool stays valid on its own and sees every advance,
  // and atomic because the runtime may read the time while the test moves it.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  WarmPool::Clock fn() const {
    return [m = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); };
  }
  void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

TEST_F(HttpsConnTest, WarmPoolTopUpCounts) {
  PreambleRecorder recorder(rt_, peers_);
  ManualClock clock;
  HttpsDialOptions options;
  options.clock = clock.fn();

  auto big = dial(recorder.address(), {}, options);
  // One call is capped at 32 connections, whatever is asked for.
  EXPECT_EQ(big->top_up_warm_pool(50), 32u);
  EXPECT_TRUE(eventually([&] { return big->warm_pool_size() == 32; }));

  auto five = dial(recorder.address(), {}, options);
  EXPECT_EQ(five->top_up_warm_pool(5), 5u);
  ASSERT_TRUE(eventually([&] { return five->warm_pool_size() == 5; }));
  // The argument is a target size, not an amount to add: 8 wanted and 5 present give 3 new dials,
  // and a target of 0 starts none.
  EXPECT_EQ(five->top_up_warm_pool(8), 3u);
  EXPECT_EQ(five->top_up_warm_pool(0), 0u);

  auto stale = dial(recorder.address(), {}, options);
  EXPECT_EQ(stale->top_up_warm_pool(2), 2u);
  // The clock may move only once both connections are in the pool, because their age counts from
  // the time they were given; advancing earlier could make them look younger than intended.
  ASSERT_TRUE(eventually([&] { return stale->warm_pool_size() == 2; }));
  clock.advance(std::chrono::seconds(5));
  // At 5 seconds both old connections still count, so 5 - 2 = 3 are dialled.
  EXPECT_EQ(stale->top_up_warm_pool(5), 3u);
  ASSERT_TRUE(eventually([&] { return stale->warm_pool_size() == 5; }));
  clock.advance(std::chrono::seconds(7));  // the first two are 12 s old now
  // The three later connections are 7 s old and still count, while the two at 12 s do not, so 8 -
  // 3 = 5 are dialled. The age limit thus lies between those two values.
  EXPECT_EQ(stale->top_up_warm_pool(8), 5u);
}

TEST_F(HttpsConnTest, PooledConnectionIsUsedAndADeadOneIsReplacedSilently) {
  HttpsTimings timings;
  // Shortened so that the listener drops an idle connection soon. The sleep of 2500 ms below
  // leaves a second beyond this limit for the drop to happen.
  timings.admission_limit = std::chrono::milliseconds(1500);
  auto [dialer, listener] = connected({}, timings);
  ASSERT_TRUE(dialer && listener);
  ASSERT_TRUE(await(dialer->open_bi_any()).has_value());  // control
  ASSERT_TRUE(await(listener->accept_bi()).has_value());

  // A pooled connection carries the next stream.
  EXPECT_EQ(dialer->top_up_warm_pool(1), 1u);
  ASSERT_TRUE(eventually([&] { return dialer->warm_pool_size() == 1; }));
  auto pooled = await(dialer->open_bi_any());
  ASSERT_TRUE(pooled.has_value());
  // An empty pool right after the open shows that the stream took the waiting connection and not a
  // new dial.
  EXPECT_EQ(dialer->warm_pool_size(), 0u);
  ASSERT_TRUE(await(listener->accept_bi()).has_value());

  // The listener drops a pooled connection whose preamble does not come in time; the next stream
  // then goes over a fresh dial without a word.
  EXPECT_EQ(dialer->top_up_warm_pool(1), 1u);
  ASSERT_TRUE(eventually([&] { return dialer->warm_pool_size() == 1; }));
  // This is real time, because the fixture installs no manual clock here. The dialer makes no call
  // meanwhile, so the open that follows is the first to meet the dead connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto fresh = await(dialer->open_bi_any());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  auto accepted = await(listener->accept_bi());
  ASSERT_TRUE(accepted.has_value());
  const std::array<std::uint8_t, 2> hi{'h', 'i'};
  // An open that merely succeeds would not prove much: the bytes have to come out of the stream
  // the listener accepted, which ties the fresh dial to it.
  ASSERT_TRUE(run_sync(rt_, fresh->send->write(ByteView(hi))).has_value());
  std::array<std::uint8_t, 2> got{};
  EXPECT_EQ(run_sync(rt_, accepted->recv->read(got)).value_or(0), 2u);
  // Any line in the listener's log fails the test, so dropping an unused pooled connection must
  // not be reported as trouble.
  for (const auto& line : rig_->log.all()) ADD_FAILURE() << "unexpected: " << line;
}

}  // namespace
}  // namespace quarn

// The signalling pumps and RelayLink against the two-peer stub hub, and the relay-only handshake
// with the test playing the peer through the hub.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/sas_hash.hpp"
#include "nat/relay.hpp"
#include "nat/tests/link_support.hpp"
#include "nat/tests/relay_support.hpp"
#include "signal/tests/client_support.hpp"
#include "tests/support/stub_hub.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace testing::relay;
using testing::Datagram;
using testing::eventually;
using testing::StubHub;

// Drives the signalling pump and RelayLink with frames injected through a stub hub. The pump reads
// a client's messages and sorts them into queues for offers, commitments, candidates and relayed
// datagrams; a RelayLink then receives from the datagram queue and sends through the client. Many
// checks rely on pop(), which waits for an item and returns nothing only once the queue is
// finished, so an empty pop proves the queue was closed and not merely idle. The link also takes
// over the pump's stop handle, which ties the pump's lifetime to its own.
struct RelayTest : HubFixture {
};

TEST_F(RelayTest, ConnectPumpRoutesFirstsQueuesAndEndsOnByeAfterRelayData) {
  auto r = room("pump-a");
  auto client = r.join(Role::Receiver);
  ASSERT_TRUE(hub.wait_for_joins(1));
  ::testing::internal::CaptureStderr();
  auto ends = start_signal_pump(rt.executor(), client, PumpVariant::Connect);
  Offer a, b;
  a.fingerprint = "first";
  b.fingerprint = "second";
  Hash32 c1{}, c2{};
  c1[0] = 1;
  c2[0] = 2;
  // Answers land in the same queue as offers. Only the first is kept: "second" must never appear,
  // and the queue finishes after "first". Commitments follow the same rule with c1 and c2.
  r.to(Role::Receiver, answer_frame(r.code, a));
  r.to(Role::Receiver, answer_frame(r.code, b));
  r.to(Role::Receiver, commit_frame(r.code, c1));
  r.to(Role::Receiver, commit_frame(r.code, c2));
  r.to(Role::Receiver, candidate_frame(r.code, "cand-1"));
  r.to(Role::Receiver, StubHub::bye_frame(r.code));  // before any relay data: ignored
  // Rate-limit errors must not end the pump; the datagrams sent after them still have to arrive.
  for (int i = 0; i < 10; ++i) r.to(Role::Receiver, StubHub::error_frame(r.code, "relay rate limit exceeded"));
  r.to(Role::Receiver, relay_frame(r.code, Datagram{1, 2, 3}));
  // An empty datagram is a real one and must be queued like any other.
  r.to(Role::Receiver, relay_frame(r.code, Datagram{}));
  r.to(Role::Receiver, StubHub::bye_frame(r.code));
  // Sent after the bye that ends the pump, so it must not show up behind "cand-1".
  r.to(Role::Receiver, candidate_frame(r.code, "after-the-end"));

  auto offer = pop(rt, ends.offer);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->fingerprint, "first");
  EXPECT_FALSE(pop(rt, ends.offer));
  auto commit = pop(rt, ends.commit);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->commit, c1);
  EXPECT_FALSE(pop(rt, ends.commit));
  EXPECT_EQ(pop(rt, ends.candidates), std::optional<std::string>("cand-1"));
  EXPECT_FALSE(pop(rt, ends.candidates));  // the pump ended on the second bye

  // The pump has already ended, but datagrams queued before that stay readable: the link yields 3
  // bytes, then 0 bytes, and only then the error.
  RelayLink link(client, ends.relay_data, std::move(ends.stop));
  std::vector<std::uint8_t> buf(16);
  auto n = testing::run(rt, link.recv(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  n = testing::run(rt, link.recv(buf));
  ASSERT_TRUE(n);
  // Zero here is the length of the empty datagram, not an end marker; the end is reported as
  // BrokenPipe by the next call.
  EXPECT_EQ(*n, 0u);
  n = testing::run(rt, link.recv(buf));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(n.error().message, "relay closed");

  EXPECT_TRUE(ends.relay_limited->load());
  // Without a line sink the rate limit's notice is dropped: the pump writes nothing itself.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RelayTest, RelayPumpIsSilentDropsCandidatesAndEndsOnOtherErrors) {
  // Two errors other than the rate limit, one with text and one without; each must end the pump.
  // The text's length keeps the rooms apart: "pump-b19" and "pump-b0".
  for (const std::string& text : {std::string("data relay disabled"), std::string()}) {
    auto r = room("pump-b" + std::to_string(text.size()));
    auto client = r.join(Role::Receiver);
    ::testing::internal::CaptureStderr();
    auto ends = start_signal_pump(rt.executor(), client, PumpVariant::Relay);
    // This variant has no candidate queue at all, so the pointer is null and must not be popped;
    // the candidate sent next has to be discarded without ending the pump.
    EXPECT_FALSE(ends.candidates);
    r.to(Role::Receiver, candidate_frame(r.code, "dropped"));
    for (int i = 0; i < 10; ++i) r.to(Role::Receiver, StubHub::error_frame(r.code, "relay rate limit exceeded"));
    // Sent ahead of the fatal error, so it must still be delivered although the pump ends right
    // after it.
    r.to(Role::Receiver, relay_frame(r.code, Datagram{7}));
    if (text.empty()) {
      // A payload the client cannot read arrives as an empty text.
      r.to(Role::Receiver, frame(MsgKind::Error, r.code, json::Value(std::string("not an object"))));
    } else {
      r.to(Role::Receiver, StubHub::error_frame(r.code, text));
    }
    EXPECT_EQ(pop(rt, ends.relay_data), std::optional<Datagram>(Datagram{7}));
    EXPECT_FALSE(pop(rt, ends.relay_data));
    // No commitment was ever sent, so this returns only because the ending pump finished this
    // queue too.
    EXPECT_FALSE(pop(rt, ends.commit));
    EXPECT_TRUE(ends.relay_limited->load());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[relay]"), std::string::npos);
  }
}

// A connect pump given a line sink tells it of the rate limit, once, and writes nothing itself.
TEST_F(RelayTest, ConnectPumpTellsItsSinkOfTheRateLimitOnce) {
  auto r = room("pump-d");
  auto client = r.join(Role::Receiver);
  ASSERT_TRUE(hub.wait_for_joins(1));
  // The sink runs on a runtime thread, hence the mutex. It holds both objects by shared pointer,
  // so they stay valid even if the pump outlives the test body.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  ::testing::internal::CaptureStderr();
  auto ends = start_signal_pump(rt.executor(), client, PumpVariant::Connect, [lines, mu](const std::string& line) {
    std::lock_guard lock(*mu);
    lines->push_back(line);
  });
  for (int i = 0; i < 3; ++i) r.to(Role::Receiver, StubHub::error_frame(r.code, "relay rate limit exceeded"));
  // Serves as a marker: frames are handled in order, so once this datagram is popped the three
  // errors before it have been processed and the line count is final.
  r.to(Role::Receiver, relay_frame(r.code, Datagram{5}));
  EXPECT_EQ(pop(rt, ends.relay_data), std::optional<Datagram>(Datagram{5}));
  EXPECT_TRUE(ends.relay_limited->load());
  ends.stop.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::lock_guard lock(*mu);
  // Three errors give one line, and the pump adds the newline to the notice.
  EXPECT_EQ(*lines, std::vector<std::string>{std::string(RELAY_THROTTLE_NOTICE) + "\n"});
  EXPECT_NE(lines->front().find("higher `--relay-bytes-per-sec` (0 = unlimited)."), std::string::npos);
}

TEST_F(RelayTest, DroppingTheLinkEndsASilentPump) {
  auto r = room("pump-c");
  auto client = r.join(Role::Receiver);
  auto ends = start_signal_pump(rt.executor(), client, PumpVariant::Relay);
  // One reference is the test's and one the pump's; the link created next adds a third.
  ASSERT_TRUE(eventually([&] { return client.use_count() == 2; }));  // the pump holds it
  auto link = std::make_unique<RelayLink>(client, ends.relay_data, std::move(ends.stop));
  EXPECT_EQ(client.use_count(), 3);
  // Destroying the link drops its own reference and stops the pump, which would otherwise wait on
  // a silent client. The pump lets go on its own task, so the count falls from 3 to 1 only after a
  // moment.
  link.reset();
  EXPECT_TRUE(eventually([&] { return client.use_count() == 1; }));
  EXPECT_FALSE(pop(rt, ends.offer));
}

TEST_F(RelayTest, RelayLinkSendsOneBinaryMessagePerDatagram) {
  auto r = room("link-a");
  auto sender = r.join(Role::Sender);
  auto receiver = r.join(Role::Receiver);
  ASSERT_TRUE(hub.wait_for_joins(2));
  auto ends = start_signal_pump(rt.executor(), receiver, PumpVariant::Relay);
  // This link only sends: its queue is a fresh one that nothing fills, and the default PumpStop
  // has no pump behind it.
  RelayLink link(sender, detail::AsyncQueue<RelayDatagram>::create(), PumpStop());
  const Datagram one{1, 2, 3};
  auto sent = testing::run(rt, link.send(one));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 3u);
  // An empty datagram must still cost one message, otherwise the receiver would lose a datagram
  // boundary; it appears below as the empty string in the hub's log.
  sent = testing::run(rt, link.send(Datagram{}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 0u);
  EXPECT_EQ(pop(rt, ends.relay_data), std::optional<Datagram>(one));
  EXPECT_EQ(pop(rt, ends.relay_data), std::optional<Datagram>(Datagram{}));
  std::vector<std::string> binaries;
  for (const auto& f : hub.frames())
    if (f.binary && f.role == "sender") binaries.push_back(f.data);
  EXPECT_EQ(binaries, (std::vector<std::string>{"\x01\x02\x03", ""}));

  ASSERT_TRUE(hub.close(r.code, "sender"));
  // The client learns of the close asynchronously, so early sends may still succeed. Retry until
  // one fails, then check the error on a further send.
  ASSERT_TRUE(eventually([&] { return !testing::run(rt, link.send(one)); }));
  auto refused = testing::run(rt, link.send(one));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::Other);
  EXPECT_EQ(refused.error().message, "signal: connection closed");
}

TEST_F(RelayTest, LongRelayedDatagramIsCutToThePacketSocketBuffer) {
  auto q = detail::AsyncQueue<RelayDatagram>::create();
  // No client is needed because this test only receives; sending on this link would have nothing
  // to send through.
  auto link = std::make_shared<RelayLink>(nullptr, q, PumpStop());
  auto sock = PacketSocket::create(rt.executor(), link);
  // Larger than the 65,536-byte buffer: the first 65,536 bytes must arrive unchanged and the
  // remaining 4,464 are dropped.
  Datagram big(70'000);
  random_bytes(big);
  q->push(big);
  auto got = testing::next_datagram(*sock, 100'000);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), 65'536u);
  EXPECT_TRUE(std::equal((*got)->begin(), (*got)->end(), big.begin()));
  // The socket shares ownership of the link, so both references have to go before the weak pointer
  // can expire; gone() allows for a task that releases it a little later.
  sock.reset();
  std::weak_ptr<RelayLink> watched = link;
  link.reset();
  EXPECT_TRUE(testing::gone(watched));
}

}  // namespace
}  // namespace quarn

// The rendezvous relay on a loopback listener, driven by plain TCP clients from several source
// addresses: handshake, pairing, piping and admission.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "signal-server/signalling/detail/relay_tcp.hpp"
#include "signal-server/tests/relay_client.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::hub::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ending = RelayClient::Ending;

// Long enough that a close seen by a test cannot be the time-out the test is not about.
constexpr auto NEVER = std::chrono::milliseconds(std::chrono::minutes(10));

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

using quarn::testing::eventually;

// A fixed seed gives the same bytes on each run, and two seeds give the two directions different
// data, so crossed streams would show.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Serves the relay on a runtime of its own and keeps the RelayShared it was started with. Tests
// act through real sockets and then look into that state to see who waits and which addresses are
// counted.
class Relay {
 public:
  explicit Relay(RelayOptions options, RelaySleeper sleeper = {}, const std::string& bind = "127.0.0.1:0") : rt_(4) {
    // An unset rate becomes 0, which turns the byte limit off. The throttle tests set their own
    // rate.
    if (!options.rate) options.rate = 0;
    auto listener = bind_tcp_listener(bind);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
    // Read before the listener is moved into the serving task below.
    port_ = listener->local_addr()->port;
    shared_ = std::make_shared<RelayShared>(std::move(options), std::move(sleeper));
    // The future becomes ready when the accept loop ends, which the accept failure test watches
    // for.
    done_ = asio::co_spawn(rt_.executor(), relay_tcp_serve(std::move(*listener), shared_), asio::use_future);
  }

  std::uint16_t port() const { return port_; }
  RelayShared& shared() { return *shared_; }
  std::future<void>& done() { return done_; }

  // A client that has sent its header and is parked (the test waits until the relay shows it).
  RelayClient park(std::uint8_t role, const RelayKeyBytes& key, const std::string& src = "127.0.0.1",
                   std::string_view extra = {}) {
    // Taken before connecting, because the key may already have waiters: the third client on a key
    // is parked when the count goes from 2 to 3. Waiting for that also fixes the order of arrival
    // between successive calls.
    const auto before = shared_->waiting_count(key, role);
    RelayClient c(port_, src);
    EXPECT_TRUE(c.send(relay_header(role, key) + std::string(extra)));
    EXPECT_TRUE(eventually([&] { return shared_->waiting_count(key, role) == before + 1; }));
    return c;
  }

  // Does not wait for anything in the relay, since a client that pairs at once may never appear in
  // the waiting count.
  RelayClient join(std::uint8_t role, const RelayKeyBytes& key, const std::string& src = "127.0.0.1") {
    RelayClient c(port_, src);
    EXPECT_TRUE(c.send(relay_header(role, key)));
    return c;
  }

  // An address without an entry counts as 0, the same as one whose connections have all ended.
  std::uint32_t active(const char* addr) {
    auto e = shared_->addrs->entry(ip(addr));
    return e ? e->active : 0;
  }

 private:
  Runtime rt_;
  std::uint16_t port_ = 0;
  std::shared_ptr<RelayShared> shared_;
  std::future<void> done_;
};

// Both limits are far beyond the 20 s a client reads by default. A test about one limit lowers
// that one and leaves the other out of play.
RelayOptions long_limits() {
  RelayOptions o;
  o.header_timeout = NEVER;
  o.park_timeout = NEVER;
  return o;
}

// Closed by the relay without having sent anything.
void expect_refused(RelayClient& c) {
  // Eof and Reset both count as closed: a socket closed with unread input can answer with a reset
  // instead of a normal end.
  const auto r = c.read_to_end();
  EXPECT_TRUE(r.closed());
  EXPECT_EQ(r.bytes, "");
}

void expect_open(RelayClient& c) {
  // Waits the full 200 ms when nothing happens, and fails on a stray byte as well as on a close.
  const auto r = c.read_to_end(200ms);
  EXPECT_EQ(r.ending, Ending::Open);
  EXPECT_EQ(r.bytes, "");
}

// Sends one tagged message each way. The tag differs from pair to pair, so a client joined to the
// wrong partner reads the wrong text; the 2 is the length of the "a>" or "b>" prefix.
void expect_link(RelayClient& a, RelayClient& b, const std::string& tag) {
  ASSERT_TRUE(a.send("a>" + tag));
  EXPECT_EQ(b.read(2 + tag.size()).bytes, "a>" + tag);
  ASSERT_TRUE(b.send("b>" + tag));
  EXPECT_EQ(a.read(2 + tag.size()).bytes, "b>" + tag);
}

TEST(RelayHandshake, BadHeadersAreClosedWithoutAByte) {
  Relay relay(long_limits());
  const auto key = relay_key(1);
  // Each header breaks one field: the magic (a wrong letter, then lower case), the version (0 and
  // 2 around the valid 1) and the role (2 and 255, where 0 and 1 are valid).
  const std::string bad[] = {relay_header(0, key, 1, "QRNX"), relay_header(0, key, 1, "qrnr"),
                             relay_header(0, key, 0), relay_header(0, key, 2), relay_header(2, key),
                             relay_header(255, key)};
  for (const auto& header : bad) {
    RelayClient c(relay.port());
    ASSERT_TRUE(c.send(header + "payload"));
    expect_refused(c);
  }
  EXPECT_EQ(relay.shared().waiting_keys(), 0u);
}

TEST(RelayHandshake, IncompleteHeaderIsClosedAtTheLimit) {
  RelayOptions o = long_limits();
  o.header_timeout = 300ms;
  Relay relay(o);
  RelayClient c(relay.port());
  // 37 of the 38 bytes, all valid so far, so it is the missing last byte that keeps the relay
  // waiting until the 300 ms run out.
  ASSERT_TRUE(c.send(relay_header(0, relay_key(2)).substr(0, 37)));
  expect_refused(c);
  EXPECT_EQ(relay.shared().waiting_keys(), 0u);
}

TEST(RelayHandshake, TheLimitCoversTheWholeHeaderNotEachRead) {
  RelayOptions o = long_limits();
  o.header_timeout = 1s;
  Relay relay(o);
  RelayClient c(relay.port());
  const auto header = relay_header(0, relay_key(3));
  // 38 bytes at 100 ms each take 3.8 s: every gap is short, the whole is not.
  for (char byte : header) {
    // The relay closes after about a second, while bytes are still being sent, so a failed send
    // here is expected and ends the loop.
    if (!c.send(std::string(1, byte))) break;
    std::this_thread::sleep_for(100ms);
  }
  expect_refused(c);
  EXPECT_EQ(relay.shared().waiting_keys(), 0u);
}

TEST(RelayPairing, OppositeRolesPairWhicheverComesFirst) {
  Relay relay(long_limits());
  for (std::uint8_t first : {0, 1}) {
    // Keys 10 and 11 keep the two rounds apart, so a leftover from the first could not pair in the
    // second.
    const auto key = relay_key(10 + first);
    auto a = relay.park(first, key, "127.0.0.2");
    auto b = relay.join(static_cast<std::uint8_t>(1 - first), key, "127.0.0.3");
    expect_link(a, b, "first-" + std::to_string(first));
    EXPECT_EQ(relay.shared().waiting_keys(), 0u);
  }
}

TEST(RelayPairing, SameRoleWaitsAndTheOldestIsTakenFirst) {
  Relay relay(long_limits());
  const auto key = relay_key(20);
  // park returns once this client is listed, which makes it older than the next one for certain.
  auto first = relay.park(0, key);
  auto second = relay.park(0, key);
  auto partner = relay.join(1, key);
  expect_link(first, partner, "one");
  // The second waiter must be neither paired nor closed by the first pairing.
  expect_open(second);
  EXPECT_EQ(relay.shared().waiting_count(key, 0), 1u);
  auto late = relay.join(1, key);
  expect_link(second, late, "two");
  EXPECT_EQ(relay.shared().waiting_keys(), 0u);
}

TEST(RelayPairing, AThirtyThirdWaiterIsClosedAndTheOthersKeepTheirOrder) {
  Relay relay(long_limits());
  const auto key = relay_key(30);
  std::vector<RelayClient> waiters;
  for (int i = 0; i < 32; ++i) waiters.push_back(relay.park(1, key, "127.0.1." + std::to_string(1 + i % 4)));
  RelayClient extra(relay.port(), "127.0.1.9");
  ASSERT_TRUE(extra.send(relay_header(1, key)));
  expect_refused(extra);
  EXPECT_EQ(relay.shared().waiting_count(key, 1), 32u);
  // The i-th partner must reach the i-th waiter, which also shows that the refused client took no
  // place in the queue.
  for (int i = 0; i < 32; ++i) {
    auto partner = relay.join(0, key, "127.0.2.1");
    expect_link(waiters[i], partner, std::to_string(i));
  }
  EXPECT_EQ(relay.shared().waiting_keys(), 0u);
}

TEST(RelayPairing, AFullTableRefusesNewKeysOnly) {
  RelayOptions o = long_limits();
  o.max_keys = 4;
  Relay relay(o);
  std::vector<RelayClient> parked;
  // Keys 40 to 43 fill the four places of the table.
  for (unsigned k = 0; k < 4; ++k) parked.push_back(relay.park(0, relay_key(40 + k)));
  RelayClient newcomer = relay.join(0, relay_key(99));
  expect_refused(newcomer);
  // A waiting key still parks another client and still pairs.
  auto second = relay.park(0, relay_key(41));
  EXPECT_EQ(relay.shared().waiting_count(relay_key(41), 0), 2u);
  auto partner = relay.join(1, relay_key(42));
  expect_link(parked[2], partner, "full");
  // Key 42 left with its single waiter, so 40, 41 and 43 remain. Key 41 counts once although two
  // clients wait on it.
  EXPECT_EQ(relay.shared().waiting_keys(), 3u);
}

TEST(RelayPairing, AWaiterAloneIsClosedAtTheParkLimitAndItsKeyLeaves) {
  RelayOptions o = long_limits();
  o.park_timeout = 300ms;
  Relay relay(o);
  const auto key = relay_key(50);
  // Connected by hand instead of through park: with a 300 ms limit the waiter could be gone before
  // its count was seen.
  RelayClient c(relay.port());
  ASSERT_TRUE(c.send(relay_header(1, key)));
  expect_refused(c);
  // The client can see the close a moment before the relay has dropped its records, so both counts
  // are polled.
  EXPECT_TRUE(eventually([&] { return relay.shared().waiting_keys() == 0; }));
  EXPECT_TRUE(eventually([&] { return relay.shared().addrs->size() == 0; }));
}

TEST(RelayPipe, BytesSentWhileParkedComeFirst) {
  Relay relay(long_limits());
  const auto key = relay_key(60);
  // The extra text goes out in the same send as the header, so the relay may read past the header
  // and must keep what follows it.
  auto early = relay.park(0, key, "127.0.0.2", "sent-while-parked|");
  ASSERT_TRUE(early.send("after-header|"));
  auto late = relay.join(1, key);
  // May reach the relay before or after the pairing is done. Either way it has to come after the
  // two earlier pieces.
  ASSERT_TRUE(early.send("after-pairing"));
  const std::string expected = "sent-while-parked|after-header|after-pairing";
  EXPECT_EQ(late.read(expected.size()).bytes, expected);
}

TEST(RelayPipe, SixteenMebibytesEachWayArriveIntact) {
  Relay relay(long_limits());
  const auto key = relay_key(61);
  auto a = relay.park(0, key, "127.0.0.2");
  auto b = relay.join(1, key, "127.0.0.3");
  const std::string to_b = random_bytes(16u << 20, 1), to_a = random_bytes(16u << 20, 2);
  // Both senders and both readers run at once. A blocking send stalls when the buffers on the way
  // are full, so sending 16 MiB before reading could leave the two sides waiting for each other.
  std::thread wa([&] {
    EXPECT_TRUE(a.send(to_b));
    a.shutdown_send();
  });
  std::thread wb([&] {
    EXPECT_TRUE(b.send(to_a));
    b.shutdown_send();
  });
  std::string at_b;
  std::thread rb([&] { at_b = b.read_to_end(60s).bytes; });
  const auto at_a = a.read_to_end(60s);
  wa.join();
  wb.join();
  // at_b is written by the reading thread and may be looked at only after this join.
  rb.join();
  EXPECT_EQ(at_a.ending, Ending::Eof);
  EXPECT_TRUE(at_a.bytes == to_a);
  EXPECT_TRUE(at_b == to_b);
}

TEST(RelayPipe, HalfCloseDeliversEverythingAndTheOtherWayGoesOn) {
  Relay relay(long_limits());
  const auto key = relay_key(62);
  auto a = relay.park(0, key);
  auto b = relay.join(1, key);
  ASSERT_TRUE(a.send("last words"));
  // Ends the direction from a to b alone. The relay must pass on the end of stream to b and keep
  // the other direction running.
  a.shutdown_send();
  const auto at_b = b.read_to_end();
  EXPECT_EQ(at_b.bytes, "last words");
  EXPECT_EQ(at_b.ending, Ending::Eof);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.send("reply " + std::to_string(i)));
    EXPECT_EQ(a.read(7).bytes, "reply " + std::to_string(i));
  }
  // With the second direction ended too, the pair is finished and its address entry must go.
  b.shutdown_send();
  const auto at_a = a.read_to_end();
  EXPECT_EQ(at_a.bytes, "");
  EXPECT_EQ(at_a.ending, Ending::Eof);
  EXPECT_TRUE(eventually([&] { return relay.shared().addrs->size() == 0; }));
}

TEST(RelayPipe, AResetClosesBothSides) {
  Relay relay(long_limits());
  const auto key = relay_key(63);
  auto a = relay.park(0, key);
  auto b = relay.join(1, key);
  // Proves that the pair is up first, so the reset hits a running pipe and not a waiting client.
  expect_link(a, b, "before");
  a.reset();
  EXPECT_TRUE(b.read_to_end().closed());
  // The relay dropped b's connection too, so b's sends soon fail instead of flowing nowhere.
  EXPECT_TRUE(eventually([&] { return !b.send("anyone?"); }));
  EXPECT_TRUE(eventually([&] { return relay.shared().addrs->size() == 0; }));
}

TEST(RelayAdmission, SixtyFifthConnectionOfAnAddressIsClosedUntilOneEnds) {
  Relay relay(long_limits());
  std::vector<RelayClient> held;
  // These clients send no header, so a connection takes its place in the count from admission on,
  // before any handshake.
  for (int i = 0; i < 64; ++i) held.emplace_back(relay.port(), "127.0.0.5");
  // Without this wait the next client could be admitted ahead of one of the 64 and the wrong one
  // would be refused.
  ASSERT_TRUE(eventually([&] { return relay.active("127.0.0.5") == 64; }));
  RelayClient over(relay.port(), "127.0.0.5");
  ASSERT_TRUE(over.send(relay_header(0, relay_key(70))));
  expect_refused(over);
  RelayClient elsewhere(relay.port(), "127.0.0.6");
  EXPECT_TRUE(eventually([&] { return relay.active("127.0.0.6") == 1; }));

  // Erasing the front moves each later client down one place. The first move assignment closes the
  // oldest socket and the others just change owner, so exactly one connection ends.
  held.erase(held.begin());
  ASSERT_TRUE(eventually([&] { return relay.active("127.0.0.5") == 63; }));
  auto again = relay.park(0, relay_key(71), "127.0.0.5");
  auto partner = relay.join(1, relay_key(71), "127.0.0.6");
  expect_link(again, partner, "readmitted");
}

TEST(RelayAdmission, ConnectionsBeyondThePoolAreClosed) {
  RelayOptions o = long_limits();
  o.permits = 2;
  Relay relay(o);
  std::vector<RelayClient> held;
  held.emplace_back(relay.port(), "127.0.0.2");
  held.emplace_back(relay.port(), "127.0.0.3");
  // Both permits must be taken before the next client connects, or it could get one of them.
  ASSERT_TRUE(eventually([&] { return relay.shared().pool->available() == 0; }));
  RelayClient over(relay.port(), "127.0.0.4");
  // The result is left unchecked because the relay may close the connection before these bytes are
  // sent.
  over.send(relay_header(0, relay_key(80)) + "data");
  expect_refused(over);
  // A connection turned away for want of a permit must not stay counted under its address.
  EXPECT_EQ(relay.active("127.0.0.4"), 0u);
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return relay.shared().pool->available() == 1; }));
  auto admitted = relay.park(0, relay_key(81), "127.0.0.4");
  expect_open(admitted);
}

TEST(RelayAdmission, AcceptFailuresInARowEndTheLoopAndASuccessResetsTheCount) {
  std::atomic<int> calls{0};
  RelayOptions o = long_limits();
  // Keeps the pauses after the 127 failing calls short.
  o.accept_pause = 1ms;
  // 63 failures, one real accept, then failures until the loop gives up.
  o.accept_fault = [&calls] { return ++calls != 64; };
  Relay relay(o);
  // Calls 1 to 63 fail and call 64 goes through to a real accept, which now waits for a client.
  ASSERT_TRUE(eventually([&] { return calls.load() == 64; }));
  // 63 failures in a row must not have ended the loop.
  EXPECT_EQ(relay.done().wait_for(0s), std::future_status::timeout);
  RelayClient one(relay.port());
  ASSERT_TRUE(one.connected());
  ASSERT_EQ(relay.done().wait_for(20s), std::future_status::ready);
  // The accepted client sets the count back to zero, so it takes 64 new failures, calls 65 to 128,
  // to end the loop. Without the reset, call 65 would have been the last.
  EXPECT_EQ(calls.load(), 64 + 64);
  // The listener must be closed once the loop has ended, so that new clients are refused instead
  // of left hanging in its queue.
  RelayClient refused(relay.port());
  EXPECT_FALSE(refused.connected());
}

TEST(RelayAdmission, MappedIpv4ClientsCountUnderTheirIpv4Address) {
  Relay relay(long_limits(), {}, ":0");
  RelayClient v4(relay.port(), "127.0.0.7");
  EXPECT_TRUE(eventually([&] { return relay.active("127.0.0.7") == 1; }));
  RelayClient v6(relay.port(), "::1");
  EXPECT_TRUE(eventually([&] { return relay.active("::1") == 1; }));
}

// A clock that only the sleeper moves, so that the buckets change only where a test says so.
struct FrozenTime {
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  // Atomic because relay tasks move and read it while the test runs on its own thread.
  std::atomic<std::int64_t> offset_ns{0};
  std::atomic<int> sleeps{0};

  // This function and the sleeper hold a pointer to the object, so it is declared before the Relay
  // in each test and outlives it.
  RelayClock clock() {
    return [this] { return base + std::chrono::nanoseconds(offset_ns.load()); };
  }
  RelaySleeper sleeper() {
    return [this](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      ++sleeps;
      // Moves the clock by the requested time and returns at once: a wait of 0.2 s costs no real
      // time but refills 200 bytes at a rate of 1000.
      offset_ns += d.count();
      co_return true;
    };
  }
};

TEST(RelayThrottle, AChunkBetweenConnectionsOfOneAddressIsChargedOnce) {
  FrozenTime time;
  RelayOptions o = long_limits();
  o.rate = 1000;
  o.clock = time.clock();
  Relay relay(o, time.sleeper());
  const auto key = relay_key(90);
  auto a = relay.park(0, key, "127.0.0.8");
  auto b = relay.join(1, key, "127.0.0.8");
  // Exactly the 1000 tokens a new address starts with. Charged once, it leaves 0 and needs no
  // sleep; charged for the sender and again for the receiver, it would have to wait.
  const std::string chunk(1000, 'x');
  ASSERT_TRUE(b.send(chunk));
  EXPECT_EQ(a.read(chunk.size()).bytes, chunk);
  const auto entry = relay.shared().addrs->entry(ip("127.0.0.8"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tokens, 0.0);
  EXPECT_EQ(time.sleeps.load(), 0);
}

TEST(RelayThrottle, OnlyTheLaterClientsAddressIsChargedAfterPairing) {
  FrozenTime time;
  RelayOptions o = long_limits();
  o.rate = 1000;
  o.clock = time.clock();
  Relay relay(o, time.sleeper());
  const auto key = relay_key(91);
  auto waiter = relay.park(0, key, "127.0.0.9");
  auto later = relay.join(1, key, "127.0.0.10");
  // The waiter's task ends at the hand-over, taking its address's entry along.
  ASSERT_TRUE(eventually([&] { return !relay.shared().addrs->entry(ip("127.0.0.9")); }));
  // 600 of the later client's 1000 tokens, which leaves the 400 checked below.
  const std::string chunk(600, 'y');
  ASSERT_TRUE(waiter.send(chunk));
  EXPECT_EQ(later.read(chunk.size()).bytes, chunk);
  // Data sent by the waiter must not bring back an entry for its address.
  EXPECT_FALSE(relay.shared().addrs->entry(ip("127.0.0.9")));
  EXPECT_EQ(relay.shared().addrs->entry(ip("127.0.0.10"))->tokens, 400.0);
  // The bucket is empty for a second chunk of 600: it waits 0.2 s of the frozen clock.
  ASSERT_TRUE(waiter.send(chunk));
  EXPECT_EQ(later.read(chunk.size()).bytes, chunk);
  // At least one, since the relay may read the chunk in several pieces and the number of waits
  // depends on how it is split.
  EXPECT_GE(time.sleeps.load(), 1);
}

}  // namespace
}  // namespace quarn::hub::testing

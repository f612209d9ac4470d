// Relay data, route intents and route reports over /ws against the in-process hub, two clients
// seated in one room, on a test clock that only moves when a test moves it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "signal-server/admin/admin.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/signalling/session.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub {
namespace {

using std::chrono::milliseconds;
using testing::RawWs;
using testing::WsFrame;
using testing::WsHub;
using testing::frames_until_handled;
using testing::seat_pair;

HubConfig relay_config(bool enabled, std::int64_t rate = 1048576) {
  HubConfig c;
  c.max_conns = 0;
  c.max_conns_per_ip = 0;
  c.enable_relay = enabled;
  c.relay_bytes_per_sec = rate;
  return c;
}

std::string relay_text(std::string_view code, std::string_view data) {
  return fmt::format(R"({{"type":"relayData","code":"{}","payload":{{"d":"{}"}}}})", code, data);
}

// `n` bytes that tell apart messages with different tags.
std::string block(std::size_t n, char tag) {
  std::string s(n, tag);
  for (std::size_t i = 0; i < n; i += 97) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

class RelayWs : public ::testing::Test {
 protected:
  void SetUp() override { set_app_clock(&clock_); }
  void TearDown() override {
    hub_.reset();
    set_app_clock(nullptr);
  }
  void start(HubConfig config) { hub_ = std::make_unique<WsHub>(std::move(config)); }
  std::uint16_t port() const { return hub_->port; }

  // The live entry seated in `role` of `code`.
  std::optional<LiveSession> entry_of(std::string_view code, std::string_view role) {
    std::lock_guard lock(hub_->state->live_sessions.mutex);
    for (const auto& [id, e] : hub_->state->live_sessions.map)
      if (e.code == code && e.role == role) return e;
    return std::nullopt;
  }

  testing::ManualClock clock_;
  std::unique_ptr<WsHub> hub_;
};

// The sender's frames before its next handled text: nothing but refusals of the given kind.
std::size_t refusals(RawWs& sender, std::string_view code, std::string_view message) {
  const auto frames = frames_until_handled(sender);
  for (const auto& f : frames) EXPECT_EQ(f.payload, error_frame(code, message));
  return frames.size();
}

// The next message at the receiver is a binary one of exactly these bytes.
void expect_binary(RawWs& receiver, const std::string& bytes) {
  auto f = receiver.read_data();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 2);
  EXPECT_TRUE(f->payload == bytes) << "a message of " << f->payload.size() << " bytes, " << bytes.size() << " sent";
}

// --- The relay switch

TEST_F(RelayWs, SwitchedOffTheFirstRelayMessageIsToldOnceAndNothingPasses) {
  start(relay_config(false));
  RawWs a(port());
  RawWs b(port());
  // Before the join a binary message is dropped unseen: it marks nothing.
  a.binary("early");
  EXPECT_TRUE(frames_until_handled(a).empty());
  ASSERT_TRUE(seat_pair(a, b, "off"));

  a.text(relay_text("off", "one"));
  a.text(relay_text("off", "two"));
  a.binary("three");
  EXPECT_EQ(refusals(a, "off", MSG_RELAY_DISABLED), 1u);
  EXPECT_TRUE(frames_until_handled(b).empty());
  b.binary("back");
  EXPECT_EQ(refusals(b, "off", MSG_RELAY_DISABLED), 1u);
  EXPECT_TRUE(frames_until_handled(a).empty());
  EXPECT_FALSE(entry_of("off", "sender")->transport);
  EXPECT_FALSE(entry_of("off", "receiver")->transport);
}

// --- The byte budget

TEST_F(RelayWs, BudgetRefillsAtTheRateUpToOneSecondAndARefusalTakesNothing) {
  start(relay_config(true));
  RawWs a(port());
  RawWs b(port());
  ASSERT_TRUE(seat_pair(a, b, "bud"));
  // A quarter of a second after the session started: 262,144 bytes, four of the largest messages.
  clock_.advance(milliseconds(250));
  for (char t : {'a', 'b', 'c', 'd'}) a.binary(block(65536, t));
  a.binary("x");
  EXPECT_EQ(refusals(a, "bud", MSG_RELAY_RATE), 1u);
  for (char t : {'a', 'b', 'c', 'd'}) expect_binary(b, block(65536, t));
  // 50 ms later 52,428.8 bytes: a refused message leaves them all to a smaller one.
  clock_.advance(milliseconds(50));
  a.binary(block(65536, 'e'));
  a.binary(block(50000, 'f'));
  a.binary(block(2429, 'g'));
  a.binary(block(2428, 'h'));
  EXPECT_EQ(refusals(a, "bud", MSG_RELAY_RATE), 2u);
  expect_binary(b, block(50000, 'f'));
  expect_binary(b, block(2428, 'h'));
  // Two seconds of silence fill the bucket to one second's worth and no more.
  clock_.advance(milliseconds(2000));
  for (int i = 0; i < 16; ++i) a.binary(block(65536, static_cast<char>('A' + i)));
  a.binary("y");
  EXPECT_EQ(refusals(a, "bud", MSG_RELAY_RATE), 1u);
  for (int i = 0; i < 16; ++i) expect_binary(b, block(65536, static_cast<char>('A' + i)));
  EXPECT_TRUE(frames_until_handled(b).empty());
  EXPECT_EQ(entry_of("bud", "sender")->transport, "ws-relay");
  EXPECT_FALSE(entry_of("bud", "receiver")->transport);
}

TEST_F(RelayWs, AMessageAboveTheRateIsRefusedHoweverLongItWaits) {
  start(relay_config(true, 1000));
  RawWs a(port());
  RawWs b(port());
  ASSERT_TRUE(seat_pair(a, b, "big"));
  clock_.advance(milliseconds(10'000));
  a.binary(block(1001, 'a'));
  EXPECT_EQ(refusals(a, "big", MSG_RELAY_RATE), 1u);
  // The refused first message still recorded the route.
  EXPECT_EQ(entry_of("big", "sender")->transport, "ws-relay");
  clock_.advance(milliseconds(3'600'000));
  a.binary(block(1001, 'b'));
  a.binary(block(1000, 'c'));
  EXPECT_EQ(refusals(a, "big", MSG_RELAY_RATE), 1u);
  expect_binary(b, block(1000, 'c'));
}

TEST_F(RelayWs, ARateOfZeroOrLessMeansNoBudgetButTheRouteIsStillRecorded) {
  for (const std::int64_t rate : {0, -1}) {
    SCOPED_TRACE(rate);
    start(relay_config(true, rate));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    RawWs a(port());
    RawWs b(port());
    ASSERT_TRUE(seat_pair(a, b, "free"));
    // The clock stands still, so any budget would be empty.
    for (char t : {'a', 'b', 'c'}) a.binary(block(65536, t));
    a.text(relay_text("free", "d"));
    EXPECT_TRUE(frames_until_handled(a).empty());
    auto out = ::testing::internal::GetCapturedStdout();
    out += ::testing::internal::GetCapturedStderr();
    for (char t : {'a', 'b', 'c'}) expect_binary(b, block(65536, t));
    auto text = b.read_data();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->payload, relay_text("free", "d"));
    const auto sender = entry_of("free", "sender");
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->transport, "ws-relay");
    const auto event =
        fmt::format(R"("event":"relay","session":{},"code_id":"{}")", sender->id, short_hash_hex("free"));
    const auto first = out.find(event);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(R"("event":"relay")", first + 1), std::string::npos) << out;
    hub_.reset();
  }
}

// The hub counts what it relays as it passes, so the live view shows a relayed session's bytes
// before the session ends or its client reports anything.
TEST_F(RelayWs, RelayedBytesShowInTheLiveSessionsWhileTheyRun) {
  start(relay_config(true, 0));
  RawWs a(port());
  RawWs b(port());
  ASSERT_TRUE(seat_pair(a, b, "live"));
  for (char t : {'a', 'b', 'c'}) a.binary(block(65536, t));
  const auto text = relay_text("live", "d");
  a.text(text);
  for (char t : {'a', 'b', 'c'}) expect_binary(b, block(65536, t));
  ASSERT_TRUE(b.read_data());
  b.binary(block(10, 'r'));
  expect_binary(a, block(10, 'r'));

  const auto sender = entry_of("live", "sender");
  const auto receiver = entry_of("live", "receiver");
  ASSERT_TRUE(sender && receiver);
  EXPECT_EQ(sender->relayed, 3 * 65536 + text.size());
  EXPECT_EQ(receiver->relayed, 10u);
  EXPECT_EQ(session_bytes(*sender), 3 * 65536 + text.size());
  const auto shown = sessions_reply(snapshot_live_sessions(*hub_->state));
  EXPECT_NE(shown.find(fmt::format(R"("bytes":{},)", 3 * 65536 + text.size())), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("bytes":10,)"), std::string::npos) << shown;
}

// --- Delivery

TEST_F(RelayWs, RelayDataArrivesByteForByteInOrderAndKeepsItsKind) {
  start(relay_config(true, 0));
  RawWs a(port());
  RawWs b(port());
  ASSERT_TRUE(seat_pair(a, b, "order"));
  std::string every_byte;
  for (int i = 0; i < 512; ++i) every_byte += static_cast<char>(i & 0xFF);
  // Kept exactly as sent: spacing, member order and the code written inside play no part.
  const std::string odd_text = R"( {"payload":[1, 2],"code":"elsewhere" , "type":"relayData"} )";
  a.binary(every_byte);
  a.text(odd_text);
  a.binary("");
  a.text(relay_text("order", "é"));
  expect_binary(b, every_byte);
  auto f = b.read_data();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_text());
  EXPECT_EQ(f->payload, odd_text);
  expect_binary(b, "");
  f = b.read_data();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, relay_text("order", "é"));
  // And the other way.
  b.binary(every_byte);
  expect_binary(a, every_byte);
}

TEST_F(RelayWs, AcceptedRelayDataGivesItsTextTokenBack) {
  start(relay_config(true, 0));
  RawWs a(port());
  RawWs b(port());
  ASSERT_TRUE(seat_pair(a, b, "tok"));
  // The clock stands still: the text budget never refills, yet none of these is dropped.
  constexpr int COUNT = 100;
  for (int i = 0; i < COUNT; ++i) a.text(relay_text("tok", std::to_string(i)));
  for (int i = 0; i < COUNT; ++i) {
    auto f = b.read_data();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->payload, relay_text("tok", std::to_string(i)));
  }
  EXPECT_TRUE(frames_until_handled(a).empty());
}

TEST_F(RelayWs, RefusedRelayDataSpendsItsTextToken) {
  // Every text is larger than the rate: each one is refused.
  start(relay_config(true, 10));
  RawWs a(port());
  RawWs b(port());
  ASSERT_TRUE(seat_pair(a, b, "spent"));
  clock_.advance(milliseconds(10'000));  // a full text budget of 32
  for (int i = 0; i < 33; ++i) a.text(relay_text("spent", std::to_string(i)));
  // The Pong says the hub has read them all; the 33rd found no token and got no answer.
  a.ping("p");
  std::size_t answers = 0;
  while (auto f = a.read()) {
    if (f->opcode == 10) break;
    if (f->is_text()) ++answers;
  }
  clock_.advance(milliseconds(10'000));
  answers += refusals(a, "spent", MSG_RELAY_RATE);
  EXPECT_EQ(answers, 32u);
}

TEST_F(RelayWs, WithOnlyADelaySetRelayDataTakesTheFaultInjectionPath) {
  auto config = relay_config(true, 0);
  config.chaos_delay_ms = 3'600'000;  // the relayed message is held past the end of the test
  start(std::move(config));
  RawWs a(port());
  RawWs b(port());
  ASSERT_TRUE(seat_pair(a, b, "chaos"));
  a.binary("held");
  a.text(R"({"type":"candidate","code":"chaos"})");
  // Plain delivery would have put the binary message first.
  auto f = b.read_data();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"type":"candidate","code":"chaos"})");
  EXPECT_TRUE(frames_until_handled(b).empty());
}

// --- Route intents

TEST_F(RelayWs, TheFirstReadableOfferOrAnswerAfterTheJoinSetsTheIntent) {
  start(relay_config(false));
  const auto offer = [](std::string_view kind, std::string_view transport) {
    return fmt::format(R"({{"type":"{}","code":"","payload":{{"ufrag":"u","pwd":"p","fingerprint":"f"{}}}}})", kind,
                       transport);
  };
  struct Case {
    const char* name;
    std::string first;
    std::optional<std::string> intent;
  };
  const Case cases[] = {
      {"https", offer("offer", R"(,"transport":"https")"), "https-intent"},
      {"upper", offer("offer", R"(,"transport":"HTTPS")"), "quic-intent"},
      {"empty", offer("answer", R"(,"transport":"")"), "quic-intent"},
      {"absent", offer("answer", ""), "quic-intent"},
      {"unreadable", R"({"type":"offer","code":"","payload":{"transport":"https"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWs a(port());
    RawWs b(port());
    // Before the join an offer is neither recorded nor forwarded.
    a.text(offer("offer", R"(,"transport":"https")"));
    EXPECT_TRUE(frames_until_handled(a).empty());
    ASSERT_TRUE(seat_pair(a, b, c.name));
    EXPECT_FALSE(entry_of(c.name, "sender")->transport);
    a.text(c.first);
    auto got = b.read_data();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, c.first);  // forwarded whether it reads or not
    EXPECT_TRUE(frames_until_handled(a).empty());
    EXPECT_EQ(entry_of(c.name, "sender")->transport, c.intent);
    if (!c.intent) continue;
    // A later answer does not move the intent.
    a.text(offer("answer", c.intent == "https-intent" ? R"(,"transport":"quic")" : R"(,"transport":"https")"));
    EXPECT_TRUE(b.read_data());
    EXPECT_TRUE(frames_until_handled(a).empty());
    EXPECT_EQ(entry_of(c.name, "sender")->transport, c.intent);
  }
}

// --- Route reports

TEST_F(RelayWs, ReportsAreRecordedJoinedOrNotAndLoggedAsReported) {
  auto config = relay_config(true, 0);
  start(std::move(config));
  const std::string long_transport = "quic-direct-" + std::string(40, 'x');
  std::string rungs;
  for (int i = 0; i < 10; ++i) rungs += fmt::format(R"({}{{"rung":"r{}","ms":{}}})", i ? "," : "", i, i * 10);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RawWs a(port());
  RawWs b(port());
  // Before any join; then unreadable ones that change nothing.
  a.text(fmt::format(R"({{"type":"stats","code":"","payload":{{"transport":"{}","bytes":100,"files":3,"rungs":[{}]}}}})",
                     long_transport, rungs));
  a.text(R"({"type":"stats","code":""})");
  a.text(R"({"type":"stats","code":"","payload":{"bytes":-5,"transport":"x"}})");
  a.text(R"({"type":"stats","code":"","payload":"oops"})");
  EXPECT_TRUE(frames_until_handled(a).empty());
  auto out = ::testing::internal::GetCapturedStdout();
  out += ::testing::internal::GetCapturedStderr();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(hub_->state->live_sessions.mutex);
    for (const auto& [key, e] : hub_->state->live_sessions.map)
      if (e.bytes == 100) id = key;
  }
  ASSERT_NE(id, 0u);
  auto e = find_live_session(*hub_->state, id);
  EXPECT_EQ(e->transport, long_transport.substr(0, 32));
  ASSERT_TRUE(e->rungs);
  EXPECT_EQ(e->rungs->size(), 8u);
  EXPECT_NE(out.find(fmt::format(R"("event":"stats","session":{},"transport":"{}","bytes":100,"files":3,"rungs":10)", id,
                                 long_transport)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(R"("transport":"x")"), std::string::npos) << out;

  // The relay's route gives way to a later report; an empty reported transport keeps it.
  ASSERT_TRUE(seat_pair(a, b, "rep"));
  a.binary("d");
  a.text(R"({"type":"stats","code":"rep","payload":{"bytes":250}})");
  EXPECT_TRUE(frames_until_handled(a).empty());
  e = find_live_session(*hub_->state, id);
  EXPECT_EQ(e->transport, "ws-relay");
  EXPECT_EQ(e->bytes, 350u);
  a.text(R"({"type":"stats","code":"rep","payload":{"transport":"https","bytes":1}})");
  EXPECT_TRUE(frames_until_handled(a).empty());
  EXPECT_EQ(find_live_session(*hub_->state, id)->transport, "https");
}

}  // namespace
}  // namespace quarn::hub

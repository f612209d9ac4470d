// The /ws endpoint end to end against the in-process hub: upgrade checks, sign-in, connection caps,
// the message level (limits, budget, control frames), dispatch and forwarding, slow and stuck
// peers, and the teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/signalling/session.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub {
namespace {

using testing::RawWs;
using testing::WsHub;

const std::string SIGN_IN_NEEDED = error_frame("", MSG_TAG_NEEDS_SIGN_IN);
constexpr const char* TAG_SUB = R"({"type":"tagSub","code":""})";

using testing::eventually;

// The hub has handled everything this client sent before: a tagSub without sign-in always answers.
void barrier(RawWs& c) {
  c.text(TAG_SUB);
  auto f = c.read_data();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->payload, SIGN_IN_NEEDED);
}

HubConfig open_config(std::uint32_t max_conns = 0, std::uint32_t per_ip = 0) {
  HubConfig c;
  c.max_conns = max_conns;
  c.max_conns_per_ip = per_ip;
  return c;
}

// --- Upgrade

TEST(WsUpgrade, RefusesWhatIsNotAWebSocketUpgrade) {
  WsHub hub(open_config());
  struct Case {
    std::string line;
    std::string headers;
    int status;
    std::string body;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Case cases[] = {
      {"HEAD /ws HTTP/1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n", 405,
       ""},
      {"GET /ws HTTP/1.1", "", 400, "Connection header did not include 'upgrade'"},
      {"GET /ws HTTP/1.1", "Connection: keep-alive\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n",
       400, "Connection header did not include 'upgrade'"},
      {"GET /ws HTTP/1.1", "Connection: keep-alive, UPGRADE\r\nUpgrade: h2c\r\n", 400,
       "`Upgrade` header did not include 'websocket'"},
      {"GET /ws HTTP/1.1", "Connection: Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n", 400,
       "`Sec-WebSocket-Key` header is missing"},
      {"GET /ws HTTP/1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 12\r\n", 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
  };
  for (const auto& c : cases) {
    RawWs ws(hub.port, c.headers, 0, c.line, false);
    EXPECT_EQ(ws.status, c.status) << c.line << " " << c.headers;
    if (c.status == 400) {
      EXPECT_EQ(ws.body, c.body);
    }
  }
  RawWs post(hub.port, "Content-Length: 0\r\n", 0, "POST /ws HTTP/1.1");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(hub.state->conn_count.load(), 0u);
}

// A client may send its first frames before the switch arrives; the hub reads them with the
// request, and they are the session's first messages.
TEST(WsUpgrade, FramesSentWithTheRequestAreTheFirstMessages) {
  WsHub hub(open_config());
  const std::string one = RawWs::frame_bytes(1, TAG_SUB);
  const std::string big = RawWs::frame_bytes(1, fmt::format(R"({{"type":"tagSub","code":"","pad":"{}"}})",
                                                            std::string(20000, 'x')));
  struct Case {
    const char* name;
    std::string behind;  // in the request's write
    std::string after;   // written once the switch has arrived
    int answers;
  };
  const Case cases[] = {
      {"one whole frame", one, "", 1},
      {"a frame cut in two", one.substr(0, 5), one.substr(5), 1},
      {"frames larger than a read", one + big + one, "", 3},
  };
  for (const auto& c : cases) {
    RawWs ws(hub.port, "", 0, "GET /ws HTTP/1.1", true, c.behind);
    ASSERT_EQ(ws.status, 101) << c.name;
    ws.write_raw(c.after);
    for (int i = 0; i < c.answers; ++i) {
      auto f = ws.read_data();
      ASSERT_TRUE(f) << c.name;
      EXPECT_EQ(f->payload, SIGN_IN_NEEDED) << c.name;
    }
    barrier(ws);
  }
  EXPECT_EQ(hub.state->unknown_drops.load(), 0u);
}

TEST(WsUpgrade, AnOpenHubIgnoresAuthorizationAndSendsNoLimits) {
  WsHub hub(open_config());
  RawWs ws(hub.port, "Authorization: Bearer not-a-token\r\nSec-WebSocket-Protocol: chat\r\n");
  ASSERT_EQ(ws.status, 101);
  EXPECT_EQ(ws.head.find("Sec-WebSocket-Protocol"), std::string::npos);
  // The first frame is the answer to this message: no limits frame came before it.
  barrier(ws);
  ASSERT_TRUE(eventually([&] { return hub.live_count() == 1; }));
  auto entry = find_live_session(*hub.state, 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->plan, "unknown");
  EXPECT_FALSE(entry->user_sub);
  EXPECT_EQ(entry->ip, "127.0.0.1");
}

class WsSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    AuthConfig config{true, testing::ISSUER, jwks_.url(), std::string(testing::AUDIENCE)};
    auto auth = make_auth_state(std::move(config), AuthOptions{std::chrono::seconds(10), nullptr});
    ASSERT_TRUE(auth);
    HubConfig hc = open_config();
    hc.trust_proxy = true;
    hub_ = std::make_unique<WsHub>(std::move(hc), std::move(*auth));
  }
  std::string token(std::string_view plan) const {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600;
    auto payload = fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"alice","plan":"{}"}})", testing::ISSUER,
                               testing::AUDIENCE, exp, plan);
    return jwks_.k1.token(testing::header("RS256", "k1"), payload);
  }
  testing::JwksServer jwks_;
  std::unique_ptr<WsHub> hub_;
};

TEST_F(WsSignIn, RefusesMissingAndBadTokensBeforeTheSwitch) {
  RawWs none(hub_->port);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "missing bearer token");
  RawWs basic(hub_->port, "Authorization: Basic abc\r\n");
  EXPECT_EQ(basic.status, 401);
  EXPECT_EQ(basic.body, "missing bearer token");
  RawWs bad(hub_->port, "Authorization: Bearer abc.def.ghi\r\n");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body.rfind("invalid token: ", 0), 0u) << bad.body;
  // Upgrade checks come first: no sign-in is looked at for a request that is not an upgrade.
  RawWs plain(hub_->port, "", 0, "GET /ws HTTP/1.1", false);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(hub_->state->next_session_id.load(), 1u);
}

TEST_F(WsSignIn, RefusalsAreLoggedWithTheAddressPrefixOnly) {
  // The default logger writes to standard output, the hub's JSON logger (when a test installed it)
  // to standard error.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RawWs v4(hub_->port, "X-Forwarded-For: 203.0.113.77\r\n");
  RawWs v6(hub_->port, "X-Forwarded-For: 2001:db8:85a3:8d3:1319:8a2e:370:7348\r\nAuthorization: Bearer x\r\n");
  auto out = ::testing::internal::GetCapturedStdout();
  out += ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(v4.status, 401);
  EXPECT_EQ(v6.status, 401);
  EXPECT_NE(out.find(R"("event":"auth_reject","ip":"203.0.113.0/24","reason":"missing bearer token")"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("event":"auth_reject","ip":"2001:db8:85a3::/48","reason":"invalid token: )"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("203.0.113.77"), std::string::npos);
  EXPECT_TRUE(out.find("[warning]") != std::string::npos || out.find(R"("level":"WARN")") != std::string::npos);
}

TEST_F(WsSignIn, SignedInSessionsGetTheirPlanLimits) {
  struct Case {
    const char* plan;
    std::string frame;
  };
  const Case cases[] = {
      {"free", R"({"type":"limits","code":"","payload":{"maxBytes":524288000,"plan":"free"}})"},
      {"premium", R"({"type":"limits","code":"","payload":{"maxBytes":0,"plan":"premium"}})"},
  };
  for (const auto& c : cases) {
    RawWs ws(hub_->port, "Authorization: Bearer " + token(c.plan) + "\r\nX-Forwarded-For: 203.0.113.77\r\n");
    ASSERT_EQ(ws.status, 101) << ws.body;
    auto f = ws.read_data();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, c.frame);
    // Signed in, a tag subscription is quietly accepted (no tag store): the next answer is a bye.
    ws.text(TAG_SUB);
    ws.text(R"({"type":"bye","code":""})");
    auto end = ws.read_data();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->is_close()) << end->payload;
  }
  ASSERT_TRUE(eventually([&] { return hub_->state->conn_count.load() == 0; }));
}

TEST_F(WsSignIn, LiveEntryCarriesTheSubjectAndTheForwardedAddress) {
  RawWs ws(hub_->port, "Authorization: Bearer " + token("max") + "\r\nX-Forwarded-For: 2001:db8:85a3::7\r\n");
  ASSERT_EQ(ws.status, 101);
  ASSERT_TRUE(ws.read_data());  // limits
  auto entry = find_live_session(*hub_->state, 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user_sub, "alice");
  EXPECT_EQ(entry->plan, "max");
  EXPECT_EQ(entry->ip, "2001:db8:85a3::7");
}

// --- Connection caps

std::string forwarded(const char* ip) { return std::string("X-Forwarded-For: ") + ip + "\r\n"; }

HubConfig proxied(std::uint32_t max_conns, std::uint32_t per_ip) {
  auto c = open_config(max_conns, per_ip);
  c.trust_proxy = true;
  return c;
}

TEST(WsCaps, PerAddressCapCountsTheForwardedAddress) {
  WsHub hub(proxied(0, 2));
  {
    RawWs a(hub.port, forwarded("203.0.113.1"));
    RawWs b(hub.port, forwarded("203.0.113.1"));
    RawWs other(hub.port, forwarded("203.0.113.2"));
    barrier(a);
    barrier(b);
    barrier(other);
    RawWs refused(hub.port, forwarded("203.0.113.1"));
    expect_busy(refused);
    EXPECT_EQ(hub.state->conn_count.load(), 3u);
    EXPECT_EQ(hub.per_ip_entries(), 2u);
    // The refused connection took no session number.
    RawWs next(hub.port, forwarded("203.0.113.3"));
    barrier(next);
    EXPECT_TRUE(find_live_session(*hub.state, 4));
  }
  ASSERT_TRUE(eventually([&] { return hub.state->conn_count.load() == 0 && hub.per_ip_entries() == 0; }));
  EXPECT_EQ(hub.live_count(), 0u);
}

TEST(WsCaps, TotalCapRefusesAnotherAddress) {
  WsHub hub(proxied(1, 64));
  RawWs a(hub.port, forwarded("203.0.113.1"));
  barrier(a);
  RawWs b(hub.port, forwarded("198.51.100.1"));
  expect_busy(b);
  EXPECT_EQ(hub.state->conn_count.load(), 1u);
}

TEST(WsCaps, NoCapsAdmitAllWithoutPerAddressEntries) {
  WsHub hub(open_config(0, 0));
  std::vector<std::unique_ptr<RawWs>> clients;
  for (int i = 0; i < 70; ++i) clients.push_back(std::make_unique<RawWs>(hub.port));
  for (auto& c : clients) barrier(*c);
  EXPECT_EQ(hub.state->conn_count.load(), 70u);
  EXPECT_EQ(hub.per_ip_entries(), 0u);
}

// --- Message level

TEST(WsMessages, SizeLimitAndProtocolFaultsEndTheSessionWithoutAnErrorFrame) {
  WsHub hub(open_config());
  {
    RawWs ws(hub.port);
    std::string big = R"({"type":"tagSub","code":"","pad":")";
    big += std::string(65536 - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), 65536u);
    ws.text(big);
    auto f = ws.read_data();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, SIGN_IN_NEEDED);
  }
  enum Fault { TooBig, Fragments, BadUtf8, Unmasked };
  for (const auto fault : {TooBig, Fragments, BadUtf8, Unmasked}) {
    RawWs ws(hub.port);
    ASSERT_EQ(ws.status, 101);
    switch (fault) {
      case TooBig: ws.text(std::string(65537, 'x')); break;
      case Fragments:
        ws.send_frame(1, std::string(40000, 'x'), false);
        ws.send_frame(0, std::string(40000, 'x'), true);
        break;
      case BadUtf8: ws.text("\xff\xfe"); break;
      case Unmasked: ws.send_frame(1, TAG_SUB, true, false); break;
    }
    auto f = ws.read_data();
    ASSERT_TRUE(f) << fault;
    EXPECT_TRUE(f->is_close()) << fault << " " << f->payload;
    EXPECT_TRUE(ws.reaches_end());
  }
  ASSERT_TRUE(eventually([&] { return hub.state->conn_count.load() == 0; }));
  EXPECT_EQ(hub.state->unknown_drops.load(), 0u);
}

TEST(WsMessages, PingGetsItsPongAndCloseIsAnswered) {
  WsHub hub(open_config());
  RawWs ws(hub.port);
  ws.ping("abc");
  auto pong = ws.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "abc");
  barrier(ws);
  ws.close_with(1000);
  auto close = ws.read();
  ASSERT_TRUE(close);
  ASSERT_TRUE(close->is_close());
  EXPECT_EQ(close->close_code(), 1000);
  EXPECT_TRUE(ws.reaches_end());
  EXPECT_EQ(hub.state->unknown_drops.load(), 0u);
  ASSERT_TRUE(eventually([&] { return hub.state->conn_count.load() == 0 && hub.live_count() == 0; }));
}

class WsManualClock : public ::testing::Test {
 protected:
  void SetUp() override { set_app_clock(&clock_); }
  void TearDown() override {
    hub_.reset();
    set_app_clock(nullptr);
  }
  testing::ManualClock clock_;
  std::unique_ptr<WsHub> hub_;
};

TEST_F(WsManualClock, TextBudgetDropsTheMessageBeyondTheBurst) {
  hub_ = std::make_unique<WsHub>(open_config());
  RawWs ws(hub_->port);
  // Each tagSub that passes the budget is answered. The library answers a Ping when the reader
  // reaches it, after the hub has handled every text before it, so its Pong marks that point
  // (answers still queued may arrive after it).
  auto until_pong = [&ws](int& answers) {
    while (auto f = ws.read()) {
      if (f->opcode == 10) return;
      if (f->is_text()) ++answers;
    }
    ADD_FAILURE() << "no pong";
  };
  int answers = 0;
  for (int i = 0; i < 33; ++i) ws.text(TAG_SUB);
  ws.ping("1");
  until_pong(answers);
  // A tenth of a second refills 1.6 tokens: one more passes, the next does not. Binary messages
  // and Pings skip the budget.
  clock_.advance(std::chrono::milliseconds(100));
  ws.text(TAG_SUB);
  ws.text(TAG_SUB);
  ws.binary("xyz");
  ws.ping("2");
  until_pong(answers);
  // A bye ends the session; the writer sends what is queued before its Close.
  clock_.advance(std::chrono::seconds(10));
  ws.text(R"({"type":"bye","code":""})");
  while (auto f = ws.read_data()) {
    if (f->is_close()) break;
    EXPECT_EQ(f->payload, SIGN_IN_NEEDED);
    ++answers;
  }
  EXPECT_EQ(answers, 33);
  EXPECT_EQ(hub_->state->unknown_drops.load(), 0u);
}

// --- Dispatch

TEST_F(WsManualClock, DecodingFailuresAreCountedAndHubKindsIgnored) {
  hub_ = std::make_unique<WsHub>(open_config());
  RawWs ws(hub_->port);
  const char* bad[] = {
      R"({"type":"nope","code":""})", R"({"type":"Offer","code":""})", R"({"type":"offer"})",
      R"({"type":"offer","code":null})", R"({"type":"offer","type":"offer","code":""})",
      R"({"type":"offer","code":""}x)", R"(["offer","",null,null,5])", "not json",
  };
  for (const char* t : bad) ws.text(t);
  for (const char* kind : {"peerJoined", "error", "assign", "turn", "limits", "tagEvent", "candidate", "offer",
                           "fingerprint", "sasCommit", "relayData", "stats"})
    ws.text(fmt::format(R"({{"type":"{}","code":"x"}})", kind));
  barrier(ws);
  EXPECT_EQ(hub_->state->unknown_drops.load(), std::size(bad));
  // A bye before any join ends the session.
  ws.text(R"({"type":"bye","code":""})");
  auto close = ws.read_data();
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->is_close());
  EXPECT_FALSE(close->close_code());
}

// Joins and waits until the hub has handled it; the second of a pair gets `peerJoined` first.
void join(RawWs& ws, const char* code, const char* role) {
  ws.text(fmt::format(R"({{"type":"join","code":"{}","role":"{}"}})", code, role));
  ws.text(TAG_SUB);
  auto f = ws.read_data();
  ASSERT_TRUE(f);
  if (f->payload == peer_joined_frame(code)) f = ws.read_data();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->payload, SIGN_IN_NEEDED);
}

// The first of a pair learns of the second.
void expect_paired(RawWs& ws, const char* code) {
  auto f = ws.read_data();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, peer_joined_frame(code));
}

TEST_F(WsManualClock, ForwardsTextsByteForByteToTheOtherRole) {
  hub_ = std::make_unique<WsHub>(open_config());
  RawWs a(hub_->port);
  join(a, "room-1", "sender");  // session 1
  RawWs b(hub_->port);
  join(b, "room-1", "receiver");
  expect_paired(a, "room-1");
  const std::string offer = R"({ "type" : "offer", "code":"elsewhere","payload":{"ufrag":"u","pwd":"p","fingerprint":"f","transport":"https"},"extra":[1, 2]})";
  a.text(offer);
  auto got = b.read_data();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, offer);
  barrier(a);
  EXPECT_EQ(find_live_session(*hub_->state, 1)->transport, "https-intent");
  EXPECT_EQ(find_live_session(*hub_->state, 1)->role, "sender");
  const std::string cand = R"(["candidate","room-1",null,{"c":"x"}])";
  b.text(cand);
  auto back = a.read_data();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, cand);

  // bye: the peer gets the client's own text, then the hub's bye for the room.
  const std::string bye = R"({"type":"bye","code":"room-1","x":1})";
  a.text(bye);
  auto f1 = b.read_data();
  auto f2 = b.read_data();
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->payload, bye);
  EXPECT_EQ(f2->payload, bye_frame("room-1"));
  EXPECT_TRUE(a.reaches_end());
  ASSERT_TRUE(eventually([&] { return hub_->live_count() == 1; }));
  EXPECT_FALSE(find_live_session(*hub_->state, 1));
  // The room stays for the remaining peer until it leaves too.
  barrier(b);
  b.text(R"({"type":"bye","code":""})");
  EXPECT_TRUE(b.reaches_end());
  ASSERT_TRUE(eventually([&] { return hub_->state->conn_count.load() == 0; }));
  EXPECT_TRUE(hub_->state->rooms.rooms.empty());
}

TEST_F(WsManualClock, CandidateBeforeJoinIsNotForwarded) {
  hub_ = std::make_unique<WsHub>(open_config());
  RawWs a(hub_->port);
  RawWs b(hub_->port);
  join(b, "room-2", "receiver");
  a.text(R"({"type":"candidate","code":"room-2"})");
  barrier(a);
  join(a, "room-2", "sender");
  expect_paired(b, "room-2");
  a.text(R"({"type":"candidate","code":"room-2","n":2})");
  auto got = b.read_data();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, R"({"type":"candidate","code":"room-2","n":2})");
}

// --- Slow and stuck peers

std::string numbered(int n) {
  return fmt::format(R"({{"type":"candidate","code":"slow","n":"{:06}","pad":"{}"}})", n, std::string(60000, 'p'));
}

int number_of(const std::string& text) { return std::stoi(text.substr(text.find("\"n\":\"") + 5, 6)); }

// Floods the non-reading receiver with `count` large texts in batches that fit the text budget,
// refilled by the moved clock once the hub has handled each batch.
void flood(RawWs& sender, testing::ManualClock& clock, int count) {
  for (int n = 1; n <= count; ++n) {
    if (n % 30 == 1) clock.advance(std::chrono::seconds(10));
    sender.text(numbered(n));
    if (n % 30 == 0) barrier(sender);
  }
  barrier(sender);
  clock.advance(std::chrono::seconds(10));
}

TEST_F(WsManualClock, ASlowPeerLosesFramesBeyondItsQueueAndKeepsTheirOrder) {
  hub_ = std::make_unique<WsHub>(open_config());
  RawWs sender(hub_->port);
  RawWs receiver(hub_->port, "", 4096);
  join(sender, "slow", "sender");
  join(receiver, "slow", "receiver");
  expect_paired(sender, "slow");
  constexpr int COUNT = 600;
  flood(sender, clock_, COUNT);  // the sender's own session is unaffected: every barrier answered

  // Reading resumes; the sender repeats a marker until one gets through.
  std::atomic<bool> seen{false};
  std::vector<int> got;
  std::thread reader([&] {
    while (auto f = receiver.read_data()) {
      if (f->payload.find("marker") != std::string::npos) break;
      got.push_back(number_of(f->payload));
    }
    seen = true;
  });
  while (!seen) {
    clock_.advance(std::chrono::seconds(10));
    sender.text(R"({"type":"fingerprint","code":"marker"})");
    barrier(sender);
  }
  reader.join();
  ASSERT_GE(got.size(), 256u);
  EXPECT_LT(got.size(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(got.front(), 1);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
}

TEST_F(WsManualClock, AStuckWriterOutlivesTheGracePeriodAndFinishesItsSends) {
  hub_ = std::make_unique<WsHub>(open_config());
  RawWs sender(hub_->port);
  RawWs receiver(hub_->port, "", 4096);
  join(sender, "slow", "sender");
  join(receiver, "slow", "receiver");
  expect_paired(sender, "slow");
  flood(sender, clock_, 400);
  // The receiver ends its session without reading: its connection task ends once the moved clock
  // has run out the wait, while the writer, blocked, keeps the socket.
  receiver.text(R"({"type":"bye","code":""})");
  ASSERT_TRUE(eventually([&] {
    clock_.advance(std::chrono::milliseconds(500));
    return hub_->state->conn_count.load() == 1;
  }));
  // Reading again, the receiver gets what was queued, each frame whole, then the Close.
  std::optional<testing::WsFrame> last;
  while (auto f = receiver.read()) last = std::move(f);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->is_close()) << last->payload.size() << " bytes of opcode " << static_cast<int>(last->opcode);
  // The sender's session goes on: it got the receiver's bye and the hub's bye for the room.
  auto own = sender.read_data();
  auto bye = sender.read_data();
  ASSERT_TRUE(own && bye);
  EXPECT_EQ(own->payload, R"({"type":"bye","code":""})");
  EXPECT_EQ(bye->payload, bye_frame("slow"));
  barrier(sender);
}

}  // namespace
}  // namespace quarn::hub

// Joining rooms over /ws against the in-process hub on a test clock: pairing and its frames, code
// limits, the payload, the join throttle, one-to-many rooms, the version policy and the sign-in
// re-validation tick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/signalling/join.hpp"
#include "signal-server/signalling/session.hpp"
#include "signal-server/signalling/turn.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub {
namespace {

using testing::RawWs;
using testing::WsHub;
using testing::eventually;
using testing::is_sub_room_id;
using testing::room_of_assign;

const std::string SIGN_IN_NEEDED = error_frame("", MSG_TAG_NEEDS_SIGN_IN);

// Every text sent before has been handled: a tagSub without sign-in always answers.
void barrier(RawWs& c) {
  c.text(R"({"type":"tagSub","code":""})");
  auto f = c.read_data();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->payload, SIGN_IN_NEEDED);
}

std::string next_text(RawWs& c) {
  auto f = c.read_data();
  if (!f) return "(end)";
  return f->is_close() ? "(close)" : f->payload;
}

void send_join(RawWs& c, std::string_view code, std::string_view role, std::string_view payload = "") {
  std::string text = R"({"type":"join","code":)" + json_string(code);
  if (!role.empty()) text += R"(,"role":")" + std::string(role) + "\"";
  if (!payload.empty()) text += R"(,"payload":)" + std::string(payload);
  c.text(text + "}");
}

// A join that ends the session: its one frame, then the close.
std::string refused(RawWs& c) {
  auto frame = next_text(c);
  EXPECT_EQ(next_text(c), "(close)");
  return frame;
}

class Join : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(&clock_);
    hub_ = std::make_unique<WsHub>(HubConfig{});
  }
  void TearDown() override {
    hub_.reset();
    set_app_clock(nullptr);
  }
  std::uint16_t port() const { return hub_->port; }
  std::size_t room_count() {
    auto& rooms = hub_->state->rooms;
    std::lock_guard lock(rooms.mutex);
    return rooms.rooms.size();
  }

  EnvOverride env_;
  testing::ManualClock clock_;
  Runtime rt_{1};
  std::unique_ptr<WsHub> hub_;
};

TEST_F(Join, PairsSenderAndReceiverWithTurnFirstAndByeOnLeave) {
  env_.set("QUARN_TURN_URL", "turn:a.test, turn:b.test");
  env_.set("QUARN_TURN_SECRET", "s3cret");
  const auto turn_for = [&](std::string_view code) {
    const auto now = static_cast<std::uint64_t>(clock_.unix_now());
    return turn_frame(code, TurnConfig{{"turn:a.test", "turn:b.test"}, std::to_string(now + 3600),
                                       turn_rest_credentials("s3cret", 3600, now).credential});
  };
  RawWs a(port());
  send_join(a, "p1", "sender");
  EXPECT_EQ(next_text(a), turn_for("p1"));
  RawWs b(port());
  send_join(b, "p1", "receiver");
  EXPECT_EQ(next_text(b), turn_for("p1"));
  EXPECT_EQ(next_text(b), peer_joined_frame("p1"));
  EXPECT_EQ(next_text(a), peer_joined_frame("p1"));

  // A third connection of a seated role.
  ::testing::internal::CaptureStderr();
  RawWs c(port());
  send_join(c, "p1", "receiver");
  const auto frame = refused(c);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(frame, error_frame("p1", MSG_CODE_IN_USE));
  EXPECT_NE(err.find("[hub] refused receiver on session 3: code already in use (1-to-many off)\n"), std::string::npos)
      << err;

  // The receiver goes; the sender stays and pairs with the next one.
  b.close_with(1000);
  EXPECT_TRUE(b.reaches_end());
  EXPECT_EQ(next_text(a), bye_frame("p1"));
  RawWs d(port());
  send_join(d, "p1", "receiver");
  EXPECT_EQ(next_text(d), turn_for("p1"));
  EXPECT_EQ(next_text(d), peer_joined_frame("p1"));
  EXPECT_EQ(next_text(a), peer_joined_frame("p1"));
  a.close_with(1000);
  d.close_with(1000);
  EXPECT_TRUE(a.reaches_end() && d.reaches_end());
  ASSERT_TRUE(eventually([&] { return hub_->state->conn_count.load() == 0; }));
  EXPECT_EQ(room_count(), 0u);
}

TEST_F(Join, CodesUpTo128BytesAreSeated) {
  const std::string code95(95, 'w');
  struct Case {
    std::string code;
    bool seated;
  };
  const Case cases[] = {
      {std::string(128, 'x'), true},   {std::string(129, 'x'), false},
      {"", true},                      {new_room_id(code95), true},
      {new_room_id(code95 + "w"), false},
  };
  for (const auto& c : cases) {
    RawWs ws(port());
    send_join(ws, c.code, "sender");
    if (c.seated) {
      barrier(ws);
    } else {
      EXPECT_EQ(refused(ws), error_frame("", MSG_CODE_TOO_LONG)) << c.code.size();
    }
  }
}

TEST_F(Join, JoinWithoutRoleIsIgnoredAndASecondJoinEndsTheSession) {
  RawWs ws(port());  // session 1
  send_join(ws, "j", "");
  barrier(ws);
  EXPECT_FALSE(find_live_session(*hub_->state, 1)->role);
  // The payload's role does not count; sigRev 0 is left out, the app version is cut to 32 bytes.
  send_join(ws, "j", "sender",
            R"({"code":"j","role":"receiver","appVersion":")" + std::string(40, 'v') +
                R"(","platform":"linux","sigRev":0,"wireRev":7})");
  barrier(ws);
  auto entry = find_live_session(*hub_->state, 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->role, "sender");
  EXPECT_EQ(entry->code, "j");
  EXPECT_EQ(entry->app_version, std::string(32, 'v'));
  EXPECT_EQ(entry->platform, "linux");
  EXPECT_FALSE(entry->sig_rev);
  EXPECT_EQ(entry->wire_rev, 7u);
  send_join(ws, "other", "receiver");
  EXPECT_EQ(refused(ws), error_frame("other", MSG_ALREADY_JOINED));
  // Its teardown gave the seat back.
  RawWs again(port());
  send_join(again, "j", "sender");
  barrier(again);
}

TEST_F(Join, WithoutAUsablePayloadThereIsNoFanout) {
  for (const char* payload : {"", R"({"code":"n","role":"sender","allowFanout":"true","appVersion":"1.0"})"}) {
    RawWs s(port());
    send_join(s, "n", "sender", payload);
    barrier(s);
    RawWs r(port());
    send_join(r, "n", "receiver");
    EXPECT_EQ(next_text(r), peer_joined_frame("n"));
    EXPECT_EQ(next_text(s), peer_joined_frame("n"));
    const auto id = hub_->state->next_session_id.load() - 2;
    auto entry = find_live_session(*hub_->state, id);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->app_version);
    EXPECT_FALSE(entry->platform);
    s.close_with(1000);
    r.close_with(1000);
    EXPECT_TRUE(s.reaches_end() && r.reaches_end());
    ASSERT_TRUE(eventually([&] { return hub_->state->conn_count.load() == 0; }));
  }
}

TEST_F(Join, ThrottleRefusesThe122ndDifferentCodeButNeverARepeat) {
  // One connection after another from one address: on a busy machine the hub may not have counted
  // the earlier ones' ends yet, so the per-address connection cap is off here.
  HubConfig config;
  config.max_conns_per_ip = 0;
  hub_ = std::make_unique<WsHub>(config);
  // The hub's log goes to a stream of the test's own, so a failing step's message still reaches
  // the test's output (a capture of standard output would swallow it).
  testing::LogCapture log;
  for (int i = 1; i <= 121; ++i) {
    RawWs ws(port());
    send_join(ws, fmt::format("code-{}", i), "sender");
    barrier(ws);
  }
  RawWs over(port());
  send_join(over, "code-122", "sender");
  const auto frame = refused(over);
  // The last code let through costs nothing, however empty the bucket. Its first sender's room goes
  // when the hub has handled that connection's end, which a busy machine may not have done yet.
  ASSERT_TRUE(eventually([&] { return room_count() == 0; }));
  RawWs repeat(port());
  send_join(repeat, "code-121", "sender");
  barrier(repeat);
  const auto out = log.text();
  EXPECT_EQ(frame, error_frame("code-122", MSG_JOIN_THROTTLED));
  EXPECT_NE(out.find(R"("event":"join_throttled","session":122,"ip":"127.0.0.0/24")"), std::string::npos) << out;
  EXPECT_EQ(hub_->state->join_throttle.refused(), 1u);
}

constexpr const char* FANOUT = R"({"code":"F","role":"sender","allowFanout":true})";

TEST_F(Join, FanoutSenderMovesAWaitingReceiverToASubRoom) {
  RawWs r(port());
  send_join(r, "F", "receiver");
  barrier(r);
  RawWs s(port());
  send_join(s, "F", "sender", FANOUT);
  const auto to_sender = next_text(s);
  const auto to_receiver = next_text(r);
  EXPECT_EQ(to_sender, to_receiver);
  EXPECT_TRUE(is_sub_room_id(room_of_assign(to_sender, "F"), "F")) << to_sender;
  // No peerJoined came before these answers, and the receiver's connection stays open.
  barrier(s);
  barrier(r);
}

TEST_F(Join, EachReceiverOfAFanoutSenderIsSentToItsOwnSubRoom) {
  RawWs s(port());
  send_join(s, "F", "sender", FANOUT);
  barrier(s);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    RawWs r(port());
    send_join(r, "F", "receiver");
    const auto id = room_of_assign(refused(r), "F");
    EXPECT_EQ(room_of_assign(next_text(s), "F"), id);
    EXPECT_TRUE(is_sub_room_id(id, "F")) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// --- Version policy

class JoinPolicy : public Join {
 protected:
  void set_policy(VersionPolicy p) { hub_->state->version_policy.set_policy_override(std::move(p)); }
  std::string date(std::int64_t offset) {
    const std::time_t t = clock_.unix_now() + offset;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }
  std::uint64_t rejects(const char* label) {
    std::lock_guard lock(hub_->state->version_rejects.mutex);
    auto it = hub_->state->version_rejects.map.find(label);
    return it == hub_->state->version_rejects.map.end() ? 0 : it->second;
  }
};

std::string versioned(std::string_view version, std::string_view platform = "") {
  return fmt::format(R"({{"code":"v","role":"sender","appVersion":"{}","platform":"{}"}})", version, platform);
}

TEST_F(JoinPolicy, WithoutAPolicyNoLimitsFollowTheJoin) {
  RawWs ws(port());
  send_join(ws, "v", "sender");
  barrier(ws);
}

TEST_F(JoinPolicy, BelowTheMinimumIsAdvisedUntilTheGraceDateThenRefused) {
  VersionPolicy p;
  p.min_app = PerPlatform{std::string("1.4.0")};
  p.grace_until = PerPlatform{date(0)};
  p.notice = "n";
  set_policy(p);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RawWs ok(port());  // session 1
  send_join(ok, "v", "sender", versioned("1.3.9", "mac"));
  const auto limits = next_text(ok);
  auto out = ::testing::internal::GetCapturedStdout();
  out += ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(limits, fmt::format(R"({{"type":"limits","code":"v","payload":{{"hardAfter":"{}","maxBytes":0,"minApp":"1.4.0",)"
                                R"("notice":"n","plan":"","updateUrl":"{}"}}}})",
                                date(0), DOWNLOAD_PAGE));
  EXPECT_NE(out.find(R"("event":"version_advise","session":1,"app_version":"1.3.9","platform":"mac")"), std::string::npos)
      << out;

  p.grace_until = PerPlatform{date(-1)};
  set_policy(p);
  RawWs late(port());
  send_join(late, "v", "receiver", versioned("1.3.9"));
  const auto refusal = upgrade_required_message("", RefusalReason::BelowFloor, "1.3.9", "1.4.0");
  EXPECT_EQ(refused(late), encode_error_envelope("v", refusal.message, "1.4.0", DOWNLOAD_PAGE));
  EXPECT_EQ(rejects("belowFloor"), 1u);
  // Refused: no seat was taken, so a receiver still pairs with the first connection.
  RawWs r(port());
  send_join(r, "v", "receiver", versioned("1.4.0"));
  EXPECT_NE(next_text(r).find(R"("type":"limits")"), std::string::npos);
  EXPECT_EQ(next_text(r), peer_joined_frame("v"));
  EXPECT_EQ(next_text(ok), peer_joined_frame("v"));
}

TEST_F(JoinPolicy, UnversionedAndBlockedClientsAreRefusedWithTheirNames) {
  VersionPolicy p;
  p.blocked_apps = {"2.0.0"};
  p.reject_unversioned = true;
  p.update_url = "https://example.test/get";
  set_policy(p);
  struct Case {
    std::string payload;
    const char* label;
    const char* client;
  };
  const Case cases[] = {
      {"", "unversioned", "(unversioned)"},
      {versioned("banana"), "unversioned", "quarn banana"},
      {versioned("2.0.0"), "blocked", "quarn 2.0.0"},
  };
  for (const auto& c : cases) {
    RawWs ws(port());
    send_join(ws, "v", "sender", c.payload);
    const auto frame = refused(ws);
    EXPECT_NE(frame.find(c.client), std::string::npos) << frame;
    EXPECT_NE(frame.find(R"("code":"upgradeRequired")"), std::string::npos) << frame;
    EXPECT_NE(frame.find(R"("updateUrl":"https://example.test/get")"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("minApp"), std::string::npos) << frame;
  }
  EXPECT_EQ(rejects("unversioned"), 2u);
  EXPECT_EQ(rejects("blocked"), 1u);
  // Other letter case is judged normally.
  RawWs ok(port());
  send_join(ok, "v", "sender", versioned("2.0.0 "));
  EXPECT_NE(next_text(ok).find(R"("type":"limits")"), std::string::npos);
}

}  // namespace
}  // namespace quarn::hub

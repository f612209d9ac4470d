// GET /api/tag/me, POST /api/tag/key and POST /api/tag/settings through the daemon's real server:
// the snapshot's shape signed out and with the hub's capabilities, the switch written locally and
// at the hub (and what it reports when the hub or the settings file will not take it), and the key
// published again, or refused while the seed store is locked.
#include <gtest/gtest.h>

#include <string>

#include "core/async/limit.hpp"
#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tag/seed.hpp"
#include "tests/support/ports.hpp"
#include "webd/tags/tests/tag_api_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

class TagOwnRoutes : public TagApiTest {
 protected:
  // The stored settings' switch, none when the file has none.
  static std::optional<bool> stored_switch() {
    auto stored = read_user_settings();
    if (!stored || !*stored) return std::nullopt;
    return (*stored)->tag_enabled;
  }
  // A task standing for a running inbox.
  void plant_inbox() {
    auto w = std::make_shared<Watch>();
    inbox_watch_ = w;
    state().tag->inbox = SessionTask::spawn(rt_.executor(), watched_inbox(w));
    std::lock_guard lock(state().tag->info_lock);
    state().tag->info.inbox_up = true;
  }
  // Seals the account's files with a profile key and then drops the key: the profile is locked.
  void lock_profile(const std::string& sub) {
    derive_profile_key(quarn::test::key_material(sub));
    ASSERT_TRUE(save_settings_checked(AppSettings{.tag_enabled = true}));
    ASSERT_TRUE(profile_sealed());
    derive_profile_key(std::nullopt);
  }
  std::shared_ptr<Watch> inbox_watch_;
};

TEST_F(TagOwnRoutes, TheSnapshotSignedOutAndWithTheHubsCapabilities) {
  start_daemon("ws://127.0.0.1:9/ws");
  const auto reply = client().get("/api/tag/me");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.body,
            R"({"chatCapable":null,"claimed":false,"enabled":false,"hasKey":false,"identityReady":false,)"
            R"("inboxUp":false,"loaded":false,"localEnabled":true,"ok":true,"serverCaps":null,"signedIn":false,)"
            R"("supported":true,"tag":null})");
  const struct {
    std::vector<std::string> caps;
    std::string chat, listed;
  } cases[] = {
      {{}, "false", "[]"},
      {{"tag"}, "false", R"(["tag"])"},
      {{"Chat", "tag"}, "false", R"(["Chat","tag"])"},
      {{"tag", "chat"}, "true", R"(["tag","chat"])"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(state().tag->info_lock);
      state().tag->info.hub_caps = c.caps;
    }
    const auto shown = me();
    EXPECT_EQ(field(shown, "chatCapable"), c.chat) << c.listed;
    EXPECT_EQ(field(shown, "serverCaps"), c.listed);
  }
}

TEST_F(TagOwnRoutes, TheSwitchIsRefusedBeforeItsCsrfCheckAndWithoutItChangesNothing) {
  start_daemon("ws://127.0.0.1:9/ws");
  sign_in("alice");
  plant_inbox();
  auto without = client();
  without.csrf.reset();
  const struct {
    std::string body;
    int status;
  } cases[] = {{R"({"enabled":"yes"})", 422}, {"{}", 422}, {"[]", 422}, {R"({"enabled":false})", 403}};
  for (const auto& c : cases) {
    const auto reply = without.post("/api/tag/settings", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "missing or invalid CSRF token");
    }
  }
  EXPECT_EQ(state().tag->generation.load(), 0u);
  EXPECT_FALSE(state().tag->inbox->finished());
  EXPECT_EQ(stored_switch(), std::nullopt);
}

TEST_F(TagOwnRoutes, SwitchingOffWithTheHubUnreachableStopsTheInboxAndKeepsTheSetting) {
  std::uint16_t closed = quarn::testing::free_tcp_port();
  start_daemon(fmt::format("ws://127.0.0.1:{}/ws", closed));
  sign_in("alice");
  plant_inbox();
  {
    std::lock_guard lock(state().tag->info_lock);
    state().tag->info.enabled = true;
  }
  const auto reply = client().post("/api/tag/settings", R"({"enabled":false})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"network: )")) << reply.body;
  EXPECT_TRUE(inbox_watch_->wait([&] { return inbox_watch_->inbox_ended == 1; }));
  EXPECT_EQ(state().tag->generation.load(), 1u);
  EXPECT_EQ(stored_switch(), false);
  const auto shown = me();
  EXPECT_EQ(field(shown, "localEnabled"), "false");
  EXPECT_EQ(field(shown, "inboxUp"), "false");
  EXPECT_EQ(field(shown, "enabled"), "true") << "the hub's last word stays";
  // The supervisor is woken whatever the hub said.
  auto rung = run(detail::with_limit(std::chrono::seconds(60), state().tag->wake.wait()));
  EXPECT_TRUE(rung && *rung);
}

TEST_F(TagOwnRoutes, TheSwitchAnswersWhatTheSettingsFileHoldsAfterwards) {
  HttpStub hub([](const StubRequest& r) {
    if (r.method != "PUT" || r.path != "/tag/settings") return StubResponse{404, "{}"};
    return StubResponse{200, r.body};
  });
  start_daemon(stub_signal(hub));
  sign_in("alice");
  // No settings file yet: it is begun with the switch.
  auto reply = client().post("/api/tag/settings", R"({"enabled":false})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"enabled":false,"localEnabled":false,"ok":true})");
  EXPECT_EQ(stored_switch(), false);
  reply = client().post("/api/tag/settings", R"({"enabled":true})");
  EXPECT_EQ(reply.body, R"({"enabled":true,"localEnabled":true,"ok":true})");
  EXPECT_EQ(stored_switch(), true);
  EXPECT_EQ(field(me(), "enabled"), "true");

  // A settings file that cannot be read (the profile locked) keeps the switch in force; the hub
  // is still told.
  lock_profile("alice");
  reply = client().post("/api/tag/settings", R"({"enabled":false})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"enabled":false,"localEnabled":true,"ok":true})");
  std::vector<std::string> puts;
  for (const auto& r : hub.requests()) puts.push_back(r.body);
  EXPECT_EQ(puts, (std::vector<std::string>{R"({"enabled":false})", R"({"enabled":true})", R"({"enabled":false})"}));
}

TEST_F(TagOwnRoutes, TheKeyIsPublishedAgainOrRefusedWhileTheSeedStoreIsLocked) {
  HttpStub hub([](const StubRequest& r) {
    return r.path == "/tag/key" ? StubResponse{200, "{}"} : StubResponse{404, R"({"error":"no"})"};
  });
  start_daemon(stub_signal(hub));
  sign_in("alice");
  auto without = client();
  without.csrf.reset();
  EXPECT_EQ(without.post("/api/tag/key", "").status, 403);
  EXPECT_EQ(hub.count("/tag/key"), 0u);

  auto reply = client().post("/api/tag/key", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  ASSERT_EQ(hub.count("/tag/key"), 1u);
  const auto key = tag::ensure_tag_public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(hub.requests()[0].body, R"({"pubkey":")" + *key + R"("})");
  auto shown = me();
  EXPECT_EQ(field(shown, "hasKey"), "true");
  EXPECT_EQ(field(shown, "identityReady"), "true");

  lock_profile("alice");
  reply = client().post("/api/tag/key", "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"identity key: )")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"(","ok":false})")) << reply.body;
  EXPECT_EQ(hub.count("/tag/key"), 1u);
}

}  // namespace
}  // namespace quarn::webd::tagtest

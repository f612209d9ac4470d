// POST /api/profile/reset through the real guard and table: only a locked profile is emptied, in
// the order that keeps a stopped reset repeatable, and the next key fetch seals it again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/kept_profile_key.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/settings/settings.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/http_stub.hpp"
#include "webd/settings/profile_store.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::InProcessDaemon;

// Given to fetch_profile_key as its token source, so the key fetch below sends a fixed bearer and
// asks no real sign-in for one.
boost::asio::awaitable<Result<std::string>> stub_token() { co_return std::string("bearer-of-alice"); }

// The daemon runs inside the test process, so the account and the held key a test sets directly
// are what its handlers see.
class ProfileReset : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // Built only after the base set-up, and dropped first in TearDown, so the daemon lives wholly
    // within the fixture's local state.
    daemon_.emplace();
    ASSERT_TRUE(daemon_->serving());
  }
  void TearDown() override {
    daemon_.reset();
    (void)forget_kept_profile_key("alice");
    LocalStateTest::TearDown();
  }

  quarn::testing::DaemonReply reset() const { return daemon_->client().post("/api/profile/reset", ""); }

  // Alice's profile sealed with settings and a secret, then her key gone.
  void lock_profile() {
    // The order matters: settings and secret are stored while the key is held, so they are sealed
    // with it. Only then is the key dropped, which leaves sealed files that nothing here can open.
    sign_in("alice");
    ASSERT_TRUE(save_settings_checked(AppSettings{.relay = true}));
    ASSERT_TRUE(store_secret("s3:a", "secret"));
    derive_profile_key(std::nullopt);
    ASSERT_TRUE(profile_sealed());
  }

  std::vector<std::string> listing(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before two listings are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<InProcessDaemon> daemon_;
};

TEST_F(ProfileReset, OnlyALockedProfileIsReset) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
  };
  // The cases share one account folder and run in this order, each starting from the files the one
  // before it left.
  const Case cases[] = {
      {"signed out", [] { set_active_account(std::nullopt); }},
      {"plain", [] { set_active_account("alice"); }},
      {"unlocked", [this] { sign_in("alice"); }},
  };
  fs::create_directories(account_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // With a key held the settings go through the store's own save; the other two cases put a
    // plain file straight on the disk.
    if (c.what == "unlocked") ASSERT_TRUE(save_settings_checked(AppSettings{.relay = true}));
    else quarn::test::write_bytes(account_dir() / "gui_settings.json", "{}");
    // Taken after the arranging, so a name that comes or goes afterwards is the reset's doing.
    const auto before = listing(account_dir());
    const auto reply = reset();
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, "the profile is not locked — nothing to reset");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(listing(account_dir()), before);
  }
}

TEST_F(ProfileReset, ALockedProfileIsEmptiedAndSealedAgainByTheNextFetch) {
  lock_profile();
  // A half-written temporary file: the reset clears it away too, but its answer does not list it
  // under "removed".
  quarn::test::write_bytes(account_dir() / "gui_settings.json.qrtmp", "half");
  ASSERT_TRUE(fs::exists(account_dir() / "secrets.json.enc"));

  auto without = daemon_->client();
  // Clears the token on this client only; reset() takes a new client, which still sends one.
  without.csrf.reset();
  const auto refused = without.post("/api/profile/reset", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  EXPECT_TRUE(profile_sealed());

  const auto reply = reset();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // The list shows the order of removal. The marker ".sealed" goes last, so a reset that stops
  // earlier leaves a profile that still counts as sealed and can be reset again.
  EXPECT_EQ(reply.body, R"({"ok":true,"removed":["gui_settings.json","secrets.json.enc",".sealed"]})");
  for (const auto& name : listing(account_dir())) {
    EXPECT_FALSE(name.ends_with(".qrtmp") || name.ends_with(".tmp")) << name;
    EXPECT_NE(name, "gui_settings.json");
  }
  EXPECT_FALSE(profile_sealed());
  // The supervisor is woken to fetch the key again.
  Runtime rt(1);
  // The bell keeps a ring made before anyone waits, so the reset's ring is still there to take.
  // Without one, get() would block.
  auto wait = daemon_->state().tag->wake.wait();
  EXPECT_TRUE(boost::asio::co_spawn(rt.executor(), std::move(wait), boost::asio::use_future).get());

  // A repeat finds a plain profile.
  EXPECT_EQ(reset().status, 409);

  // 64 hex digits make a 32-byte key; "gen" 5 must come back below as the cached key's generation.
  quarn::testing::HttpStub hub([](const quarn::testing::StubRequest&) {
    return quarn::testing::StubResponse{200, R"({"key":")" + std::string(64, 'c') + R"(","gen":5})"};
  });
  auto fetch = fetch_profile_key(daemon_->state(), fmt::format("ws://127.0.0.1:{}/ws", hub.port()), stub_token);
  auto fetched = boost::asio::co_spawn(rt.executor(), std::move(fetch), boost::asio::use_future).get();
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, tag::ProfileKeyOutcome::Done);
  EXPECT_TRUE(profile_sealed());
  ASSERT_TRUE(cached_profile_key());
  EXPECT_EQ(cached_profile_key()->generation, 5u);
  // 200 and not 423, because the fetch left its key held and the sealed profile can be read.
  EXPECT_EQ(daemon_->client().get("/api/settings").status, 200);
}

TEST_F(ProfileReset, AStoppedResetLeavesItLockedAndARepeatFinishes) {
  lock_profile();
  // An entry the reset cannot remove as a file: a folder with something in it.
  fs::create_directories(account_dir() / "s3_profiles.json" / "inside");
  const auto stopped = reset();
  EXPECT_EQ(stopped.status, 409);
  EXPECT_TRUE(stopped.body.starts_with("remove " + (account_dir() / "s3_profiles.json").string() + ": "))
      << stopped.body;
  // The settings file comes before the blocked entry in the removal order, so it is already gone
  // while the marker still stands. The GET below answers 200 even so: with no settings file left,
  // the lock probe has nothing sealed to fail on.
  EXPECT_FALSE(fs::exists(account_dir() / "gui_settings.json"));
  EXPECT_TRUE(profile_sealed());
  EXPECT_EQ(daemon_->client().get("/api/settings").status, 200);

  // The folder itself stays, now empty, and an empty folder can be removed. The repeat therefore
  // lists "s3_profiles.json", but not the settings file that went the first time.
  fs::remove(account_dir() / "s3_profiles.json" / "inside");
  const auto finished = reset();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, R"({"ok":true,"removed":["s3_profiles.json","secrets.json.enc",".sealed"]})");
  EXPECT_FALSE(profile_sealed());
}

}  // namespace
}  // namespace quarn::webd

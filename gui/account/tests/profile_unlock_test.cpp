// The profile unlock against a scripted tag service on loopback, with the secrets in
// gnome-keyring-daemon: each reply's outcome in the fetch cell, the hub the seal marker names, no
// request to a hub the token may not go to, and the frame's start and locked notice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/kept_profile_key.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "core/version.hpp"
#include "gui/account/profile_unlock.hpp"
#include "gui/i18n/i18n.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quarn::testing::HttpStub;
using quarn::testing::ScopedEnv;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using Phase = ProfileKeyFetch::Phase;

boost::asio::awaitable<Result<std::string>> test_token() { co_return std::string("tok-unlock"); }

std::string hub_of(const HttpStub& stub) { return fmt::format("ws://127.0.0.1:{}/ws", stub.port()); }

class ProfileUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    set_active_account(std::nullopt);
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
  }
  void TearDown() override {
    derive_profile_key(std::nullopt);
    set_active_account(std::nullopt);
  }

  // A fresh account of its own, so no key kept or cached by an earlier case opens it.
  void sign_in_as(const std::string& account) {
    derive_profile_key(std::nullopt);
    set_active_account(account);
    fs::create_directories(user_config_dir().value());
  }

  ProfileKeyFetch run_job(const std::string& signal_url, tag::TokenSource token = test_token) {
    Shared<ProfileKeyFetch> cell(ProfileKeyFetch{.phase = Phase::Running});
    RepaintHandle repaint;
    auto done =
        boost::asio::co_spawn(rt_.executor(), profile_unlock_job(signal_url, cell, repaint, token), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(120s), std::future_status::ready);
    done.get();
    return cell.copy();
  }

  quarn::testing::TempDir root_{"quarn-gui-unlock"};
  ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  ScopedEnv no_override_{"QUARN_TAG_URL", std::nullopt};
  quarn::testing::KeyringSession keyring_;
  Runtime rt_{2};
};

TEST_F(ProfileUnlock, EachReplyGivesItsOutcome) {
  struct Case {
    unsigned status;
    std::string body;
    Phase phase;
    std::string text;  // the start of the Failed text
  };
  const std::string key64(64, 'a');
  const Case cases[] = {
      {200, R"({"key":")" + key64 + R"(","gen":3})", Phase::Done, ""},
      {200, R"({"key":")" + std::string(62, 'B') + R"(","gen":3})", Phase::Failed, "bad profile key length (31)"},
      {200, R"({"key":")" + std::string(66, '0') + R"(","gen":3})", Phase::Failed, "bad profile key length (33)"},
      {200, R"({"key":")" + std::string(63, '1') + R"(","gen":3})", Phase::Failed, "bad profile key encoding"},
      {200, R"({"gen":3})", Phase::Failed, "bad response"},
      {503, R"({"error":"no tag service"})", Phase::NoKey, ""},
      {401, R"({"error":"who"})", Phase::Failed, std::string(NOT_SIGNED_IN_TEXT)},
  };
  int n = 0;
  for (const Case& c : cases) {
    HttpStub stub([&](const StubRequest&) { return StubResponse{c.status, c.body}; });
    ASSERT_TRUE(stub.ok());
    sign_in_as("unlock-" + std::to_string(n++));
    const ProfileKeyFetch got = run_job(hub_of(stub));
    EXPECT_EQ(got.phase, c.phase) << c.body << " -> " << got.error;
    EXPECT_TRUE(got.error.starts_with(c.text)) << got.error;
    EXPECT_EQ(stub.count("/tag/profile-key"), 1u) << c.body;
    const auto cached = cached_profile_key();
    EXPECT_EQ(cached.has_value(), c.phase == Phase::Done) << c.body;
    if (cached) {
      EXPECT_EQ(cached->generation, 3u);
    }
  }
}

// The key belongs to the hub that sealed the profile: the marker's hub is asked, and one the token
// may not go to is asked nothing.
TEST_F(ProfileUnlock, TheMarkersHubIsAskedOnlyWhenTrusted) {
  auto no_service = [](const StubRequest&) { return StubResponse{503, "{}"}; };
  HttpStub given(no_service), marked(no_service);
  ASSERT_TRUE(given.ok() && marked.ok());

  sign_in_as("marked");
  ASSERT_TRUE(write_seal_marker(1, hub_of(marked)));
  EXPECT_EQ(unlock_signal_url(), hub_of(marked));
  EXPECT_EQ(run_job(hub_of(given)).phase, Phase::NoKey);
  EXPECT_EQ(marked.count("/tag/profile-key"), 1u);
  EXPECT_EQ(given.requests().size(), 0u);

  sign_in_as("untrusted");
  ASSERT_TRUE(write_seal_marker(1, std::string_view("wss://evil.example/ws")));
  const ProfileKeyFetch refused = run_job(hub_of(given));
  EXPECT_EQ(refused.phase, Phase::Failed);
  EXPECT_NE(refused.error.find("refusing to send the sign-in token to"), std::string::npos) << refused.error;
  EXPECT_EQ(given.requests().size(), 0u);
}

TEST_F(ProfileUnlock, SignedOutPostsIdleWithoutARequest) {
  HttpStub stub([](const StubRequest&) { return StubResponse{503, "{}"}; });
  ASSERT_TRUE(stub.ok());
  EXPECT_EQ(run_job(hub_of(stub)).phase, Phase::Idle);
  EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(ProfileUnlock, TheHubComesFromTheMarkerThenTheSettingsThenTheBuiltIn) {
  sign_in_as("hubs");
  EXPECT_EQ(unlock_signal_url(), DEFAULT_SIGNAL_URL);
  const fs::path settings = user_config_dir().value() / "gui_settings.json";
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"signal":"ws://127.0.0.1:7/ws"})", "ws://127.0.0.1:7/ws"},
      {R"({"signal":7})", DEFAULT_SIGNAL_URL},
      {R"(["ws://127.0.0.1:7/ws"])", DEFAULT_SIGNAL_URL},
      {"QRP1 sealed bytes", DEFAULT_SIGNAL_URL},
  };
  for (const Case& c : cases) {
    std::ofstream(settings, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(unlock_signal_url(), c.want) << c.text;
  }
  std::ofstream(settings, std::ios::binary | std::ios::trunc) << R"({"signal":"ws://127.0.0.1:7/ws"})";
  ASSERT_TRUE(write_seal_marker(1, std::string_view("ws://127.0.0.1:8/ws")));
  EXPECT_EQ(unlock_signal_url(), "ws://127.0.0.1:8/ws");
}

// The frame's steps: a locked account starts one fetch (here refused for want of a sign-in token)
// and, once it failed, shows the locked notice once however many frames pass; a new account
// allows the fetch and the notice again.
TEST_F(ProfileUnlock, TheFrameStartsOneFetchAndShowsTheNoticeOncePerEpisode) {
  HttpStub stub([](const StubRequest&) { return StubResponse{503, "{}"}; });
  ASSERT_TRUE(stub.ok());
  GuiApp app;
  testing::RepaintRecorder repaint(app.repaint);
  sign_in_as("frame");
  std::ofstream(user_config_dir().value() / "gui_settings.json") << fmt::format(R"({{"signal":"{}"}})", hub_of(stub));
  reload_account_if_changed(app);
  ASSERT_EQ(app.account_id, "frame");
  ASSERT_TRUE(write_seal_marker(1, std::nullopt));

  start_profile_unlock(app);
  EXPECT_EQ(app.profile_key_fetch.copy().phase, Phase::Running);
  start_profile_unlock(app);  // a second frame while it runs starts nothing
  ASSERT_TRUE(repaint.wait_for_post_after(0, 120s));
  const ProfileKeyFetch failed = app.profile_key_fetch.copy();
  EXPECT_EQ(failed.phase, Phase::Failed);
  EXPECT_EQ(failed.error, NOT_SIGNED_IN_TEXT);
  EXPECT_EQ(stub.requests().size(), 0u);

  const std::size_t before = app.notices.size();
  for (int i = 0; i < 5; ++i) start_profile_unlock(app);
  ASSERT_EQ(app.notices.size(), before + 1);
  EXPECT_EQ(app.notices.back(), translate("account.profile_locked"));
  EXPECT_EQ(app.profile_key_fetch.copy().phase, Phase::Failed);

  sign_in_as("frame-2");
  reload_account_if_changed(app);
  EXPECT_EQ(app.account_id, "frame-2");
  EXPECT_FALSE(app.locked_notice_shown);
  EXPECT_EQ(app.profile_key_fetch.copy().phase, Phase::Idle);
}

// A key arriving for the same account reloads it once, and the notice may show again later.
TEST_F(ProfileUnlock, AKeyArrivingReloadsTheSameAccountOnce) {
  HttpStub stub([](const StubRequest&) { return StubResponse{200, R"({"key":")" + std::string(64, 'c') + R"(","gen":5})"}; });
  ASSERT_TRUE(stub.ok());
  GuiApp app;
  sign_in_as("arrives");
  reload_account_if_changed(app);
  app.locked_notice_shown = true;
  ASSERT_FALSE(app.profile_unlocked);
  EXPECT_EQ(run_job(hub_of(stub)).phase, Phase::Done);
  reload_account_if_changed(app);
  EXPECT_TRUE(app.profile_unlocked);
  EXPECT_EQ(app.profile_key_gen, 5u);
  EXPECT_FALSE(app.locked_notice_shown);
  app.locked_notice_shown = true;
  reload_account_if_changed(app);  // nothing changed since: no second reload
  EXPECT_TRUE(app.locked_notice_shown);
}

}  // namespace
}  // namespace quarn::gui

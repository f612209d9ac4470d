#pragma once
// The desktop program's views against the hosted world, drawn in headless frames in this process
// and signed in as a sign-in stores it in the user's own folders and keyring: what the tests of the
// cloud page's speed test and of the settings' branding share.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "core/env.hpp"
#include "core/sealed.hpp"
#include "gui/account/profile_unlock.hpp"
#include "gui/i18n/i18n.hpp"
#include "tests/e2e/cloud/hub_calls.hpp"
#include "tests/e2e/cloud/world.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::e2e {

class GuiWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    gui::set_language("en");
    world_ = std::make_unique<CloudWorld>();
    ASSERT_EQ(world_->error(), "");
    calls_ = std::make_unique<HubCalls>(*world_);
  }
  void TearDown() override {
    frames_.reset();
    if (signed_in_) (void)auth::sign_out();
    env_.reset();
    dbus_.reset();
    cert_.reset();
  }

  // A window of this process signed in as `user` (the provider's token in the user's keyring),
  // pointed at the world; each frame runs `body` in a window covering the screen.
  void open_window(CloudUser& user, std::function<void(gui::GuiApp&, gui::Frame&)> body,
                   gui::ScreenSize screen = {1280, 940}) {
    body_ = std::move(body);
    screen_ = screen;
    env_ = std::make_unique<EnvOverride>();
    for (const auto& [name, value] : user.env()) env_->set(name, value);
    env_->set("QUARN_CLOUD_BUSY_RETRY_SECS", "0");
    dbus_ = std::make_unique<quarn::testing::ProcessEnv>("DBUS_SESSION_BUS_ADDRESS",
                                                         user.env()["DBUS_SESSION_BUS_ADDRESS"]);
    cert_ = std::make_unique<quarn::testing::ProcessEnv>("SSL_CERT_FILE", world_->ca_file().c_str());
    std::string why;
    const std::string token = calls_->access_token(user.login(), why);
    ASSERT_FALSE(token.empty()) << why;
    ASSERT_TRUE(quarn::testing::store_sign_in(token, world_->idp()->issuer()));
    signed_in_ = true;
    reopen_window();
  }
  // A fresh window of the same sign-in (what a restart of the program gives).
  void reopen_window() {
    frames_.reset();
    frames_.emplace(screen_);
    app().signal_url = world_->signal_url();
    app().cloud.lane_options.extra_root_pems = {world_->ca_pem()};
    // The account's files are sealed (the command line sealed them): the window's unlock, as its
    // frames start it, before anything writes one.
    gui::reload_account_if_changed(app());
    gui::start_profile_unlock(app());
    using Phase = gui::ProfileKeyFetch::Phase;
    const auto phase = [&] { return app().profile_key_fetch.with([](const gui::ProfileKeyFetch& f) { return f.phase; }); };
    ASSERT_TRUE(gui::testing::frames_until_posted(app().repaint, [] {}, [&] { return phase() != Phase::Running; },
                                                  std::chrono::seconds(60)));
    // Idle: this process holds the key already (an earlier window fetched it).
    ASSERT_NE(phase(), Phase::Failed) << app().profile_key_fetch.with([](const gui::ProfileKeyFetch& f) { return f.error; });
    ASSERT_TRUE(cached_profile_key()) << "the profile stayed locked";
  }
  gui::GuiApp& app() { return frames_->app(); }

  void frame() {
    frames_->run_frame_with([&](gui::GuiApp& a, gui::Frame& f) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(static_cast<float>(screen_.width), static_cast<float>(screen_.height)));
      ImGui::Begin("gui-world", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
      body_(a, f);
      ImGui::End();
    });
  }
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return gui::testing::frames_until_posted(app().repaint, [&] { frame(); }, done, limit);
  }

  std::unique_ptr<CloudWorld> world_;
  std::unique_ptr<HubCalls> calls_;
  std::optional<gui::testing::GuiFrames> frames_;

 private:
  std::function<void(gui::GuiApp&, gui::Frame&)> body_;
  gui::ScreenSize screen_{1280, 940};
  std::unique_ptr<EnvOverride> env_;
  std::unique_ptr<quarn::testing::ProcessEnv> dbus_, cert_;
  bool signed_in_ = false;
};

}  // namespace quarn::e2e

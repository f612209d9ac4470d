#pragma once
// The desktop program's cloud page against the hosted world: the page drawn in headless frames in
// this process, signed in as a sign-in stores it in one user's folders, its client trusting the
// world's front.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include "core/env.hpp"
#include "gui/account/profile_unlock.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "tests/e2e/cloud/hub_calls.hpp"
#include "tests/e2e/cloud/world.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::e2e {

class CloudPageWorld : public ::testing::Test {
 protected:
  // The world with `options`; skips where this machine cannot run it.
  void start_world(WorldOptions options = {}) {
    if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    gui::set_language("en");
    world_ = std::make_unique<CloudWorld>(std::move(options));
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

  // The page of this process signed in as `user`, as a sign-in stores it in the user's folders.
  void open_page(CloudUser& user) {
    env_ = std::make_unique<EnvOverride>();
    for (const auto& [name, value] : user.env()) env_->set(name, value);
    env_->set("QUARN_CLOUD_BUSY_RETRY_SECS", "0");
    dbus_ = std::make_unique<quarn::testing::ProcessEnv>("DBUS_SESSION_BUS_ADDRESS", user.env()["DBUS_SESSION_BUS_ADDRESS"]);
    cert_ = std::make_unique<quarn::testing::ProcessEnv>("SSL_CERT_FILE", world_->ca_file().c_str());
    std::string why;
    const std::string token = calls_->access_token(user.login(), why);
    ASSERT_FALSE(token.empty()) << why;
    ASSERT_TRUE(quarn::testing::store_sign_in(token, world_->idp()->issuer()));
    signed_in_ = true;
    frames_.emplace();
    app().signal_url = world_->signal_url();
    tab().lane_options.extra_root_pems = {world_->ca_pem()};
  }
  // The profile key fetched from the hub as the program does once signed in, so this process reads
  // and writes the user's sealed files (the client's speed records among them).
  void unlock_profile() {
    gui::Shared<gui::ProfileKeyFetch> fetch;
    boost::asio::co_spawn(app().runtime->executor(), gui::profile_unlock_job(world_->signal_url(), fetch, app().repaint),
                          boost::asio::use_future)
        .get();
    const gui::ProfileKeyFetch got = fetch.copy();
    ASSERT_EQ(got.phase, gui::ProfileKeyFetch::Phase::Done) << got.error;
  }
  gui::GuiApp& app() { return frames_->app(); }
  gui::CloudTab& tab() { return frames_->app().cloud; }

  void frame() {
    frames_->run_frame_with([](gui::GuiApp& a, auto&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1280, 940));
      ImGui::Begin("cloud-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
      (void)gui::draw_cloud_tab(a.cloud, a, true);
      ImGui::End();
    });
  }
  bool frames_until(const std::function<bool()>& done) {
    return gui::testing::frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(120));
  }
  bool settled() {
    const gui::CloudTab& t = tab();
    return t.status_loaded && !t.listing_busy && !t.status_busy && !t.shares_busy && !t.op_busy && !t.share_busy &&
           !t.edit_busy;
  }
  std::optional<std::size_t> row_of(const std::string& name) {
    for (std::size_t i = 0; i < tab().entries.size(); ++i)
      if (tab().entries[i].name == name) return i;
    return std::nullopt;
  }
  void act_now(gui::CloudAction a) { (void)gui::apply_cloud_action(tab(), app(), std::move(a)); }

  std::unique_ptr<CloudWorld> world_;
  std::unique_ptr<HubCalls> calls_;
  std::unique_ptr<EnvOverride> env_;
  std::unique_ptr<quarn::testing::ProcessEnv> dbus_, cert_;
  bool signed_in_ = false;
  std::optional<gui::testing::GuiFrames> frames_;
};

}  // namespace quarn::e2e

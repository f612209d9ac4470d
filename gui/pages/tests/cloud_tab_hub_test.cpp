// The cloud page's client cache and refreshes against the hub program on PostgreSQL, behind a TLS
// front that offers HTTP/2, signed in the way a sign-in stores it.

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/files.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "core/auth/token_store.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::frames_until_posted;

class CloudTabAtHub : public cloud::test::CloudHubTest {
 protected:
  // A stored sign-in makes its account the process's active one and caches its access token; the
  // tests after this one start signed out, as they would in a process of their own.
  void TearDown() override {
    frames_.reset();
    EXPECT_TRUE(auth::sign_out());
    CloudHubTest::TearDown();
  }
  GuiApp& app() { return frames_->app(); }
  CloudTab& tab() { return frames_->app().cloud; }

  void frame() {
    frames_->run_frame_with([](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::Begin("cloud-page");
      (void)draw_cloud_tab(a.cloud, a, true);
      ImGui::End();
    });
  }
  bool frames_until(const std::function<bool()>& done) {
    return frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(60));
  }
  bool settled() { return !tab().listing_busy && !tab().status_busy && !tab().shares_busy; }
  bool lists(const std::string& name) {
    for (const records::Entry& e : tab().entries)
      if (e.name == name) return true;
    return false;
  }

  quarn::testing::TempDir dir_{"quarn-cloud-tab"};
  // A hub that stopped answering is not waited for: its first failure is the answer.
  quarn::testing::ScopedEnv no_wait_{"QUARN_CLOUD_BUSY_RETRY_SECS", "0"};
  quarn::testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", dir_.path() + "/config"};
  std::optional<GuiFrames> frames_;
};

TEST_F(CloudTabAtHub, OneCachedClientPerHubLanesAndARealListingAndStatus) {
  set_language("en");
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  quarn::testing::Nghttpx front(*hub.port);
  ASSERT_TRUE(front.ok()) << front.error();
  ASSERT_TRUE(quarn::testing::store_sign_in(hub.token("tab-user"), hub.issuer));
  frames_.emplace();
  const std::string front_url = fmt::format("wss://127.0.0.1:{}/ws", front.port());
  app().signal_url = front_url;
  tab().lane_options.extra_root_pems = {front.ca_pem()};

  // Two starts share one client.
  const cloud::CloudClient first = cloud_client_for(tab(), front_url, CipherPolicy{});
  const cloud::CloudClient second = cloud_client_for(tab(), front_url, CipherPolicy{});
  EXPECT_EQ(first.http, second.http);
  EXPECT_EQ(first.protocol, second.protocol);
  EXPECT_EQ(first.base_url, fmt::format("https://127.0.0.1:{}/storage", front.port()));
  EXPECT_EQ(tab().client_base_url, front_url);
  auto made = run(cloud::cloud_mkdir(first, "docs"));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(cloud::last_protocol(first));

  // The unset lane is HTTP/1.1: choosing HTTP/1.1 keeps the HTTP client; Auto replaces it and the
  // protocol line is empty until an answer comes through the new one.
  tab().http_mode = 2;
  EXPECT_EQ(cloud_client_for(tab(), front_url, CipherPolicy{}).http, first.http);
  EXPECT_TRUE(protocol_line(tab()));
  tab().http_mode = 0;
  const cloud::CloudClient automatic = cloud_client_for(tab(), front_url, CipherPolicy{});
  EXPECT_NE(automatic.http, first.http);
  EXPECT_FALSE(protocol_line(tab()));

  // The page's own requests fill it: the status, then the root's listing.
  ASSERT_TRUE(frames_until([&] { return tab().status_loaded && settled() && lists("docs"); }))
      << tab().error.value_or("no error");
  EXPECT_EQ(tab().status->plan, "premium");
  EXPECT_FALSE(tab().error);
  EXPECT_EQ(protocol_line(tab()), "Transport: HTTPS \u00b7 HTTP/2");
  tab().quic_uploads = true;
  EXPECT_EQ(protocol_line(tab()), "Transport: HTTPS \u00b7 HTTP/2  \u26a1 uploads: QUIC");
  EXPECT_TRUE(cloud_client_for(tab(), front_url, CipherPolicy{}).quic);

  // Another signalling address: a new client, and the stored speed test is read again.
  tab().needs_reload = 0;
  const std::string direct_url = fmt::format("ws://127.0.0.1:{}/ws", *hub.port);
  const cloud::CloudClient direct = cloud_client_for(tab(), direct_url, CipherPolicy{});
  EXPECT_NE(direct.http, automatic.http);
  EXPECT_EQ(tab().needs_reload, 1);
  EXPECT_EQ(tab().client_base_url, direct_url);
  EXPECT_EQ(direct.base_url, fmt::format("http://127.0.0.1:{}/storage", *hub.port));
}

TEST_F(CloudTabAtHub, AStoppedHubShowsTheClientsTextAndRetryRecovers) {
  set_language("en");
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  ASSERT_TRUE(quarn::testing::store_sign_in(hub.token("stop-user"), hub.issuer));
  frames_.emplace();
  app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub.port);
  auto made = run(cloud::cloud_mkdir(cloud_client_for(tab(), app().signal_url, CipherPolicy{}), "kept"));
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(frames_until([&] { return tab().status_loaded && settled() && lists("kept"); }))
      << tab().error.value_or("no error");

  hub.kill();
  apply_cloud_action(tab(), app(), act::Reload{});
  ASSERT_TRUE(frames_until([&] { return settled() && tab().error.has_value(); }));
  EXPECT_TRUE(tab().error->starts_with("network: ")) << *tab().error;
  EXPECT_TRUE(lists("kept"));  // the rows stay as they were

  hub.start_again();
  ASSERT_TRUE(hub.port) << hub.err;
  apply_cloud_action(tab(), app(), act::Refresh{});
  EXPECT_FALSE(tab().error);
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_TRUE(lists("kept"));
  EXPECT_TRUE(tab().status_loaded);
}

}  // namespace
}  // namespace quarn::gui

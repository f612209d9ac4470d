// The Branding section against the hub program on PostgreSQL and its folder store, signed in as a
// premium account: the name saved trimmed, a photo chosen through the chooser cropped, encoded and
// stored byte for byte, a fresh window fetching the stored logo once and a reopen not again, the
// removal, and a free account's locked card.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/tests/signed_in_hub.hpp"
#include "gui/app/branding_results.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/image/encode_image.hpp"
#include "gui/pages/page_bodies.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::frames_until_posted;
namespace fs = std::filesystem;

class BrandingAtHub : public cloud::test::CloudHubTest {
 protected:
  void SetUp() override {
    CloudHubTest::SetUp();
    if (IsSkipped()) return;
    set_language("en");
    hub_.emplace(url());
    ASSERT_TRUE(hub_->port) << hub_->err;
    open_window();
  }
  void TearDown() override {
    frames_.reset();
    CloudHubTest::TearDown();
  }
  void open_window(const std::string& plan = "premium") {
    frames_.reset();
    frames_.emplace(ScreenSize{1000, 1300});
    app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub_->port);
    app().brand.client = hub_->client("brand-owner", plan);
    app().brand.client_url = app().signal_url;
  }
  GuiApp& app() { return frames_->app(); }
  BrandState& brand() { return app().brand; }
  void frame() {
    frames_->run_frame_with([&](GuiApp& a, Frame& f) {
      take_branding_results(a, f);
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 1300));
      ImGui::Begin("branding", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
      draw_branding_editor(a);
      ImGui::End();
    });
  }
  bool frames_until(const std::function<bool()>& done) {
    return frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(60));
  }
  bool idle() { return frames_until([&] { return brand().record && !brand().loading && !brand().busy; }); }
  bool click(std::string_view key) {
    frame();
    frame();
    return frames_->click(key, [&] { frame(); });
  }
  bool shows(std::string_view text) {
    for (const std::string& t : app().items.texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  std::size_t made(std::string_view name) {
    return static_cast<std::size_t>(std::count(frames_->textures_made().begin(), frames_->textures_made().end(), name));
  }
  // The logo object in the hub's folder store.
  std::optional<std::string> stored_logo() {
    for (const auto& entry : fs::recursive_directory_iterator(hub_->store.path()))
      if (entry.path().filename() == "logo" && entry.path().parent_path().filename() == ".branding") {
        std::ifstream in(entry.path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
    return std::nullopt;
  }

  quarn::testing::TempDir dir_{"quarn-branding-hub"};
  quarn::testing::ScopedEnv no_wait_{"QUARN_CLOUD_BUSY_RETRY_SECS", "0"};
  std::optional<cloud::test::SignedInHub> hub_;
  std::optional<GuiFrames> frames_;
};

TEST_F(BrandingAtHub, NameAndCroppedPhotoReachTheHubAndComeBack) {
  ASSERT_TRUE(idle()) << brand().error.value_or("no error");
  EXPECT_TRUE(brand().record->allowed);
  EXPECT_FALSE(brand().record->has_logo);
  EXPECT_TRUE(shows("No logo yet"));

  brand().name_draft = "  Acme  ";
  ASSERT_TRUE(click("brand.save_name"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(brand().record->name, "Acme") << brand().error.value_or("");
  EXPECT_EQ(brand().name_draft, "Acme");

  // A 3000 × 2000 photo through the chooser: the whole-height square, encoded at 512.
  DecodedImage photo{3000, 2000, std::vector<std::uint8_t>(3000u * 2000 * 4), false};
  for (std::size_t p = 0; p < photo.rgba.size(); p += 4) {
    const std::size_t i = p / 4;
    photo.rgba[p] = static_cast<std::uint8_t>(i % 3000 / 12);
    photo.rgba[p + 1] = static_cast<std::uint8_t>(i / 3000 / 8);
    photo.rgba[p + 2] = 90;
    photo.rgba[p + 3] = 255;
  }
  const std::string path = dir_.path() + "/photo.png";
  std::ofstream(path, std::ios::binary) << *encode_png(photo);
  const fs::path bin = fs::path(dir_.path()) / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '%s\\n' '" << path << "'\n";
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  quarn::testing::ProcessEnv path_env("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  ASSERT_TRUE(click("brand.choose_logo"));
  ASSERT_TRUE(frames_until([&] { return brand().crop && brand().crop->encoded; })) << brand().error.value_or("");
  EXPECT_EQ(brand().crop->square.side, 2000);
  const EncodedLogo logo = *brand().crop->encoded;
  EXPECT_EQ(logo.side, 512u);
  ASSERT_TRUE(click("brand.save_logo"));
  ASSERT_TRUE(idle());
  ASSERT_FALSE(brand().error) << *brand().error;
  EXPECT_FALSE(brand().crop);
  EXPECT_TRUE(brand().record->has_logo);
  EXPECT_EQ(brand().record->logo_mime, logo.mime);
  EXPECT_EQ(stored_logo(), logo.bytes);
  ASSERT_TRUE(brand().logo_texture);

  // A new window fetches the stored logo once; a reopen of the page does not fetch it again.
  open_window();
  ASSERT_TRUE(idle());
  frame();
  EXPECT_EQ(brand().name_draft, "Acme");
  ASSERT_TRUE(brand().logo_texture);
  EXPECT_EQ(made("brand-logo"), 1u);
  EXPECT_TRUE(shows("Stored logo: "));
  app().show_settings = false;
  branding_settings_closed(app(), frames_->frame());
  frame();
  ASSERT_TRUE(idle());
  frame();
  EXPECT_EQ(made("brand-logo"), 1u);

  // Removal.
  ASSERT_TRUE(click("brand.remove_logo"));
  ASSERT_TRUE(idle());
  frame();
  EXPECT_FALSE(brand().record->has_logo);
  EXPECT_FALSE(brand().logo_texture);
  EXPECT_TRUE(shows("No logo yet"));
  EXPECT_EQ(app().items.find("brand.remove_logo"), nullptr);
  EXPECT_FALSE(stored_logo());
}

TEST_F(BrandingAtHub, AFreeAccountSeesOnlyTheLockedCard) {
  open_window("free");
  ASSERT_TRUE(idle()) << brand().error.value_or("no error");
  frame();
  EXPECT_FALSE(brand().record->allowed);
  EXPECT_TRUE(shows("Branding is a Premium feature"));
  EXPECT_NE(app().items.find("brand.pricing_link"), nullptr);
  EXPECT_EQ(app().items.find("##brand.name"), nullptr);
  EXPECT_EQ(app().items.find("brand.choose_logo"), nullptr);
}

}  // namespace
}  // namespace quarn::gui

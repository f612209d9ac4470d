// The settings' Branding section against the hosted world, signed in at the provider with a
// Premium plan and the token kept in the user's keyring: the name saved trimmed and a photo
// cropped, encoded and stored byte for byte, then the public share page in Chromium wearing that
// name and logo; a fresh window fetching the stored logo once; the removal; and a Free account
// that sees only the locked card and sends nothing but the record's request.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/app/branding_results.hpp"
#include "gui/image/encode_image.hpp"
#include "gui/pages/page_bodies.hpp"
#include "tests/e2e/cloud/gui_world.hpp"
#include "tests/support/page_browser/page_browser.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class GuiBrandingTest : public GuiWorldTest {
 protected:
  void open_section(CloudUser& user) {
    user_ = &user;
    ASSERT_NO_FATAL_FAILURE(open_window(
        user,
        [](gui::GuiApp& a, gui::Frame& f) {
          gui::take_branding_results(a, f);
          gui::draw_branding_editor(a);
        },
        {1000, 1300}));
  }
  gui::BrandState& brand() { return app().brand; }
  bool idle() { return frames_until([&] { return brand().record && !brand().loading && !brand().busy; }); }
  bool click(std::string_view key) {
    frame();
    frame();
    return frames_->click(key, [&] { frame(); });
  }
  bool shows(std::string_view text) {
    const auto& texts = app().items.texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
  }
  std::size_t logo_textures() const {
    const auto& made = frames_->textures_made();
    return static_cast<std::size_t>(std::count(made.begin(), made.end(), "brand-logo"));
  }
  // The front's branding requests so far, once its log stopped growing (nghttpx writes a line when
  // its stream closes, a moment after the answer).
  std::vector<std::string> branding_requests() const {
    std::size_t last = world_->access_log().size();
    for (int quiet = 0, i = 0; i < 600 && quiet < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = world_->access_log().size();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    std::vector<std::string> out;
    for (const std::string& line : log_lines(*world_, "")) {
      // "$method $path $alpn $status …": the method and the path.
      const std::size_t path_end = line.find(' ', line.find(' ') + 1);
      if (line.find(" /storage/branding") != std::string::npos) out.push_back(line.substr(0, path_end));
    }
    return out;
  }
  // A 3000 × 2000 photo, offered by a stub of the system's file chooser.
  std::string photo_through_the_chooser() {
    gui::DecodedImage photo{3000, 2000, std::vector<std::uint8_t>(3000u * 2000 * 4), false};
    for (std::size_t p = 0; p < photo.rgba.size(); p += 4) {
      const std::size_t i = p / 4;
      photo.rgba[p] = static_cast<std::uint8_t>(i % 3000 / 12);
      photo.rgba[p + 1] = static_cast<std::uint8_t>(i / 3000 / 8);
      photo.rgba[p + 2] = 90;
      photo.rgba[p + 3] = 255;
    }
    const std::string path = user_->home() + "/photo.png";
    std::ofstream(path, std::ios::binary) << *gui::encode_png(photo);
    const fs::path bin = fs::path(user_->home()) / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '%s\\n' '" << path << "'\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    return bin.string();
  }

  CloudUser* user_ = nullptr;
};

TEST_F(GuiBrandingTest, APremiumBrandSavedInTheWindowWearsThePublicSharePage) {
  QUARN_NEED_BROWSER();
  CloudUser& bea = world_->signed_in("bea+premium");
  const std::string report = bea.home() + "/report.bin";
  write_random_file(report, 5000, 3);
  const Ran up = bea.run({"cloud", "--signal", world_->signal_url(), "up", report});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const Ran shared = bea.run({"cloud", "--signal", world_->signal_url(), "share", "report.bin"});
  ASSERT_EQ(shared.status, 0) << shared.out << shared.err;
  const std::string token = link_token(shared.out);
  ASSERT_NO_FATAL_FAILURE(open_section(bea));

  ASSERT_TRUE(idle()) << brand().error.value_or("no error");
  EXPECT_TRUE(brand().record->allowed);
  EXPECT_FALSE(brand().record->has_logo);
  frame();
  EXPECT_TRUE(shows("No logo yet"));

  brand().name_draft = "  Acme  ";
  ASSERT_TRUE(click("brand.save_name"));
  ASSERT_TRUE(idle());
  ASSERT_FALSE(brand().error) << *brand().error;
  EXPECT_EQ(brand().record->name, "Acme");
  EXPECT_EQ(world_->sql("select name from cloud_branding"), "Acme");

  // The photo: previewed at 1024 × 683, its whole-height square stored at 512.
  {
    const std::string path = std::string(photo_through_the_chooser()) + ":" + std::getenv("PATH");
    const quarn::testing::ProcessEnv path_env("PATH", path.c_str());
    ASSERT_TRUE(click("brand.choose_logo"));
    ASSERT_TRUE(frames_until([&] { return brand().crop && brand().crop->encoded; })) << brand().error.value_or("");
  }
  EXPECT_EQ(brand().crop->source_texture.width, 1024);
  EXPECT_EQ(brand().crop->source_texture.height, 683);
  EXPECT_EQ(brand().crop->square.side, 2000);
  const gui::EncodedLogo logo = *brand().crop->encoded;
  EXPECT_EQ(logo.side, 512u);
  ASSERT_TRUE(click("brand.save_logo"));
  ASSERT_TRUE(idle());
  ASSERT_FALSE(brand().error) << *brand().error;
  EXPECT_TRUE(brand().record->has_logo);
  const Fetched stored = calls_->fetch({}, "/storage/s/" + token + "/logo");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header("content-type"), logo.mime);
  EXPECT_TRUE(stored.body == logo.bytes) << stored.body.size() << " bytes, sent " << logo.bytes.size();

  // The visitor's page: the owner block with the name and the logo, loaded.
  const std::string url = world_->base_url() + "/storage/s/" + token;
  auto out = calls_->browse("share_page_look.js", url,
                            ",\"cases\":[{\"name\":\"brand\",\"url\":" + json::quote(url) + "}]");
  ASSERT_FALSE(out.contains("error")) << out["error"];
  const std::string seen = out["brand"];
  EXPECT_TRUE(seen.starts_with("view=content\nheadline=report.bin\n")) << seen;
  EXPECT_TRUE(seen.ends_with("\nmark=false\nowner=Acme\nlogo=/storage/s/" + token + "/logo\nfoot=Acme uses quarn\nforeign=0"))
      << seen;
  const std::string responses = quarn::testing::read_file_text(calls_->scratch() + "/sync/responses.log");
  EXPECT_NE(responses.find("200 GET " + url + "/logo"), std::string::npos) << responses;

  // A fresh window fetches the record and the logo once; reopening the section only the record.
  const std::size_t before = branding_requests().size();
  ASSERT_NO_FATAL_FAILURE(reopen_window());
  ASSERT_TRUE(idle());
  frame();
  EXPECT_EQ(brand().name_draft, "Acme");
  EXPECT_EQ(logo_textures(), 1u);
  app().show_settings = false;
  gui::branding_settings_closed(app(), frames_->frame());
  frame();
  ASSERT_TRUE(idle());
  frame();
  EXPECT_EQ(logo_textures(), 1u);
  auto requests = branding_requests();
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /storage/branding", "GET /storage/branding/logo",
                                                "GET /storage/branding"}));

  // Removal: the tile back, Remove hidden, the page's logo gone.
  ASSERT_TRUE(click("brand.remove_logo"));
  ASSERT_TRUE(idle());
  frame();
  EXPECT_FALSE(brand().record->has_logo);
  EXPECT_FALSE(brand().logo_texture);
  EXPECT_TRUE(shows("No logo yet"));
  EXPECT_EQ(app().items.find("brand.remove_logo"), nullptr);
  EXPECT_EQ(calls_->fetch({}, "/storage/s/" + token + "/logo").status, 404);
}

TEST_F(GuiBrandingTest, AFreeAccountSeesOnlyTheLockedCardAndSendsNothingElse) {
  CloudUser& fay = world_->signed_in("fay");
  ASSERT_NO_FATAL_FAILURE(open_section(fay));
  ASSERT_TRUE(idle()) << brand().error.value_or("no error");
  frame();
  EXPECT_FALSE(brand().record->allowed);
  EXPECT_TRUE(shows("Branding is a Premium feature"));
  EXPECT_NE(app().items.find("brand.pricing_link"), nullptr);
  EXPECT_EQ(app().items.find("##brand.name"), nullptr);
  EXPECT_EQ(app().items.find("brand.choose_logo"), nullptr);
  for (int i = 0; i < 10; ++i) frame();
  EXPECT_EQ(branding_requests(), std::vector<std::string>{"GET /storage/branding"});
}

}  // namespace
}  // namespace quarn::e2e

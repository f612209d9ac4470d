// The account picture's download from a scripted server on this machine behind a TLS front whose
// certificate a throw-away authority signed (trusted through SSL_CERT_FILE): a PNG keeps its alpha and
// becomes the "avatar" texture on a frame; error pages, oversized bodies and pictures give nothing;
// an address changed or a sign-out during the download drops the picture; and which addresses a
// download may go to at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <png.h>

#include "gui/account/avatar_download.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using testing::GuiFrames;

const std::vector<std::uint8_t> RGBA = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 9, 9, 9, 7};

std::string png_of(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

class AvatarDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.ok());
    ASSERT_TRUE(front_.ok()) << front_.error();
    std::ofstream(ca_file_) << front_.ca_pem();
    roots_.emplace("SSL_CERT_FILE", ca_file_.c_str());
  }
  // One job for `path` behind the front, the slot naming that address first; waited for, bounded.
  void fetch(const std::string& path) {
    const std::string url = front_.base_url() + path;
    app().avatar_url.set(url);
    app().avatar_texture.set(std::nullopt);
    auto job = boost::asio::co_spawn(app().runtime->executor(),
                                     avatar_fetch_job(url, app().avatar_url, app().avatar_texture, app().repaint),
                                     boost::asio::use_future);
    ASSERT_EQ(job.wait_for(120s), std::future_status::ready);
    job.get();
  }
  GuiApp& app() { return frames_.app(); }

  GuiFrames frames_;
  // The front's own start-up check asks for "/" before any test has set an answer.
  std::function<StubResponse(const StubRequest&)> answer_ = [](const StubRequest&) { return StubResponse{404, ""}; };
  HttpStub stub_{[this](const StubRequest& r) { return answer_(r); }};
  quarn::testing::Nghttpx front_{stub_.port()};
  quarn::testing::TempDir dir_{"quarn-avatar-ca"};
  std::string ca_file_ = dir_.path() + "/ca.pem";
  std::optional<quarn::testing::ProcessEnv> roots_;  // read by the TLS library itself
};

TEST_F(AvatarDownload, APngKeepsItsAlphaAndBecomesTheTexture) {
  answer_ = [](const StubRequest&) { return StubResponse{200, png_of(RGBA, 2, 2), "image/png"}; };
  fetch("/me.png");
  const auto image = app().avatar_texture.copy();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->rgba, RGBA);
  // A plain GET: no sign-in goes along.
  ASSERT_EQ(stub_.count("/me.png"), 1u);
  for (const StubRequest& r : stub_.requests()) {
    if (r.path != "/me.png") continue;
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.headers.contains("authorization"));
  }

  // The frame makes the texture once and lets the pixels go.
  const auto first = avatar_texture_id(app(), frames_.frame());
  const auto again = avatar_texture_id(app(), frames_.frame());
  ASSERT_TRUE(first);
  EXPECT_EQ(first, again);
  EXPECT_EQ(frames_.textures_made(), std::vector<std::string>{"avatar"});
  EXPECT_TRUE(app().avatar_texture.copy()->rgba.empty());
}

TEST_F(AvatarDownload, WhatIsNoPictureGivesNoTexture) {
  const struct {
    const char* what;
    StubResponse answer;
  } cases[] = {
      {"a 404 HTML page", {404, "<!doctype html><h1>Not Found</h1>", "text/html"}},
      {"a picture with status 500", {500, png_of(RGBA, 2, 2), "image/png"}},
      {"a 5 MiB body", {200, std::string(5 * 1024 * 1024, 'x'), "image/png"}},
      {"a header of 20000 x 20000", {200, png_of(RGBA, 2, 2), "image/png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StubResponse answer = c.answer;
    if (std::string_view(c.what).find("20000") != std::string_view::npos) {
      // The IHDR's width and height (bytes 16 to 23) say 20000; the CRC no longer matches, so
      // either check refuses it, and nothing is allocated for the claimed size.
      for (int at : {16, 20}) {
        answer.body[at] = 0;
        answer.body[at + 1] = 0;
        answer.body[at + 2] = static_cast<char>(0x4E);
        answer.body[at + 3] = static_cast<char>(0x20);
      }
    }
    answer_ = [answer](const StubRequest&) { return answer; };
    fetch("/p");
    EXPECT_FALSE(app().avatar_texture.copy());
    EXPECT_FALSE(avatar_texture_id(app(), frames_.frame()));
  }
  EXPECT_TRUE(frames_.textures_made().empty());
}

TEST_F(AvatarDownload, AChangeDuringTheDownloadDropsThePicture) {
  const struct {
    const char* what;
    std::optional<std::string> during;
  } cases[] = {
      {"another address", std::optional<std::string>("https://pictures.example/new.png")},
      {"a sign-out", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The address changes while the server is answering this request.
    answer_ = [this, during = c.during](const StubRequest&) {
      app().avatar_url.set(during);
      return StubResponse{200, png_of(RGBA, 2, 2), "image/png"};
    };
    fetch("/old.png");
    EXPECT_FALSE(app().avatar_texture.copy());
  }

  // A picture stored just before the change is dropped when the frame reads it.
  answer_ = [](const StubRequest&) { return StubResponse{200, png_of(RGBA, 2, 2), "image/png"}; };
  fetch("/kept.png");
  ASSERT_TRUE(app().avatar_texture.copy());
  app().avatar_url.set(std::string("https://pictures.example/other.png"));
  EXPECT_FALSE(avatar_texture_id(app(), frames_.frame()));
  EXPECT_FALSE(app().avatar_texture.copy());
  EXPECT_TRUE(frames_.textures_made().empty());
}

TEST(AvatarAddress, OnlyHttpsOrThisMachine) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://pictures.example/a.png", true},  {"HTTPS://pictures.example/a.png", true},
      {"http://127.0.0.1:8080/a.png", true},     {"http://localhost/a.png", true},
      {"http://[::1]:81/a.png", true},           {"http://pictures.example/a.png", false},
      {"http://127.0.0.1.example/a.png", false}, {"ftp://pictures.example/a.png", false},
      {"file:///etc/passwd", false},             {"", false},
      {"https://", false},                       {"data:image/png;base64,AAAA", false},
  };
  for (const auto& c : cases) EXPECT_EQ(avatar_url_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace quarn::gui

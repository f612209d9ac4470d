// The settings page's Branding section on headless frames against a scripted hub: the load once
// per visit and the logo fetched only when it changed, the hub's refusals and bad replies on the
// status and message lines, one change at a time, the bounds on the hub's logo, the refused
// untrusted base, the results applied in arrival order, the task that is dropped unfinished, the
// locked card; and the crop tool's import, corners, nudges, deferred encoding and Escape.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "cloud/client.hpp"
#include "core/runtime.hpp"
#include "gui/app/branding_results.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/image/encode_image.hpp"
#include "gui/pages/brand_tasks.hpp"
#include "gui/pages/logo_card.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/settings_branding.hpp"
#include "gui/widgets/icons.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using testing::GuiFrames;
using testing::frames_until_posted;

namespace fs = std::filesystem;

std::string brand_json(bool allowed, const std::string& name, bool has_logo, std::int64_t updated = 5) {
  std::string out = std::string(R"({"allowed":)") + (allowed ? "true" : "false") + R"(,"name":")" + name +
                    R"(","hasLogo":)" + (has_logo ? "true" : "false");
  if (has_logo) out += R"(,"logoMime":"image/png","logoBytes":2048,"updatedAt":)" + std::to_string(updated);
  return out + "}";
}

DecodedImage brand_picture(int width, int height, bool alpha = false) {
  DecodedImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), alpha};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = alpha ? static_cast<std::uint8_t>(128 + (x & 127)) : 255;
    }
  return image;
}

std::string brand_png(int width, int height) { return *encode_png(brand_picture(width, height)); }

class BrandingAtStub : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    ASSERT_TRUE(stub_.ok());
    frames_.emplace(ScreenSize{1000, 1300});
    app().signal_url = "ws://127.0.0.1:" + std::to_string(stub_.port()) + "/ws";
    use_base(stub_.base_url() + "/storage");
  }
  void TearDown() override { hold(false); }

  void use_base(const std::string& base) {
    cloud::CloudClient client = cloud::make_cloud_client(app().signal_url);
    client.base_url = base;
    client.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("test-token"); };
    app().brand.client = client;
    app().brand.client_url = app().signal_url;
  }

  GuiApp& app() { return frames_->app(); }
  BrandState& brand() { return app().brand; }

  StubResponse answer(const StubRequest& r) {
    std::unique_lock lock(mu_);
    gate_.wait(lock, [&] { return !held_; });
    if (r.path == "/storage/branding" && r.method == "GET") return {get_status_, get_body_};
    if (r.path == "/storage/branding" && r.method == "PUT") return {put_status_, put_body_};
    if (r.path == "/storage/branding/logo" && r.method == "GET") return {logo_status_, logo_body_, "image/png"};
    if (r.path == "/storage/branding/logo" && r.method == "PUT") return {put_status_, put_body_};
    if (r.path == "/storage/branding/logo" && r.method == "DELETE") return {200, brand_json(true, "Acme", false)};
    return {404, R"({"error":"not found"})"};
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    gate_.notify_all();
  }

  // One frame: the results step, then the section in a window over the display.
  void frame(std::chrono::milliseconds dt = 16ms) {
    frames_->run_frame_with([&](GuiApp& a, Frame& f) {
      take_branding_results(a, f);
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 1300));
      ImGui::Begin("branding", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
      draw_branding_editor(a);
      ImGui::End();
    }, dt);
  }
  bool frames_until(const std::function<bool()>& done) {
    return frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(30));
  }
  bool idle() { return frames_until([&] { return !brand().loading && !brand().busy; }); }
  bool shows(std::string_view text) {
    for (const std::string& t : app().items.texts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  bool drawn(std::string_view key) { return app().items.find(key) != nullptr; }
  bool click(std::string_view key) {
    frame();
    frame();
    return frames_->click(key, [&] { frame(); });
  }
  std::size_t count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const StubRequest& r : stub_.requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }
  std::size_t made(std::string_view name) {
    return static_cast<std::size_t>(std::count(frames_->textures_made().begin(), frames_->textures_made().end(), name));
  }

  std::mutex mu_;
  std::condition_variable gate_;
  bool held_ = false;
  unsigned get_status_ = 200;
  std::string get_body_ = brand_json(true, "Acme", true);
  unsigned logo_status_ = 200;
  std::string logo_body_ = brand_png(40, 30);
  unsigned put_status_ = 200;
  std::string put_body_ = brand_json(true, "Acme", true, 6);
  HttpStub stub_{[this](const StubRequest& r) { return answer(r); }};
  std::optional<GuiFrames> frames_;
};

TEST_F(BrandingAtStub, FirstVisitFetchesTheLogoAndAReopenOnlyTheRecord) {
  hold(true);
  frame();
  frame();
  EXPECT_TRUE(brand().loading);
  EXPECT_TRUE(shows("connecting to your cloud\xE2\x80\xA6"));
  EXPECT_FALSE(drawn("##brand.name"));
  hold(false);
  ASSERT_TRUE(idle());
  frame();
  EXPECT_EQ(count("GET", "/storage/branding"), 1u);
  EXPECT_EQ(count("GET", "/storage/branding/logo"), 1u);
  for (const StubRequest& r : stub_.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer test-token");
  ASSERT_TRUE(brand().logo_texture);
  EXPECT_EQ(brand().logo_version, 5);
  EXPECT_EQ(brand().name_draft, "Acme");
  EXPECT_EQ(made("brand-logo"), 1u);
  EXPECT_TRUE(shows("Stored logo: PNG, "));
  EXPECT_TRUE(drawn("brand.replace_logo"));
  EXPECT_TRUE(drawn("brand.remove_logo"));
  // The stored name: Save name waits for a real change.
  EXPECT_FALSE(app().items.find("brand.save_name")->enabled);
  brand().name_draft = "  Acme ";
  frame();
  EXPECT_FALSE(app().items.find("brand.save_name")->enabled);
  brand().name_draft = "Acme Ltd";
  frame();
  EXPECT_TRUE(app().items.find("brand.save_name")->enabled);
  EXPECT_TRUE(shows("8 / 60"));

  // Staying on the page loads nothing more; closing and reopening loads the record again only.
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(count("GET", "/storage/branding"), 1u);
  app().show_settings = false;
  branding_settings_closed(app(), frames_->frame());
  EXPECT_FALSE(brand().load_requested);
  frame();
  ASSERT_TRUE(idle());
  EXPECT_EQ(count("GET", "/storage/branding"), 2u);
  EXPECT_EQ(count("GET", "/storage/branding/logo"), 1u);
  EXPECT_EQ(made("brand-logo"), 1u);
  // The load put the stored name back in the field.
  EXPECT_EQ(brand().name_draft, "Acme");

  // A changed logo on the hub is fetched again, and the old texture is let go.
  get_body_ = brand_json(true, "Acme", true, 9);
  app().show_settings = false;
  branding_settings_closed(app(), frames_->frame());
  frame();
  ASSERT_TRUE(idle());
  frame();
  EXPECT_EQ(count("GET", "/storage/branding/logo"), 2u);
  EXPECT_EQ(made("brand-logo"), 2u);
  EXPECT_EQ(brand().logo_version, 9);
  EXPECT_EQ(frames_->textures_freed(), std::vector<std::uintptr_t>{2});
}

TEST_F(BrandingAtStub, HubAnswersShowOnTheStatusAndMessageLines) {
  const struct {
    const char* what;
    unsigned get_status;
    std::string get_body;
    unsigned logo_status;
    std::string logo_body;
    std::string error;  // empty: the editor without an error
    bool picture_placeholder;
  } cases[] = {
      {"a missing logo shows the placeholder", 200, brand_json(true, "Acme", true), 404, R"({"error":"no logo"})", "", true},
      {"a logo past 4 MiB is not read", 200, brand_json(true, "Acme", true), 200,
       brand_png(40, 30) + std::string(4 * 1024 * 1024, 'x'), "", true},
      {"a logo that does not decode", 200, brand_json(true, "Acme", true), 200, "<html>oops</html>", "", true},
      {"a reply that is not JSON", 200, "<html>proxy</html>", 200, "", "bad response: ", false},
      {"too many requests", 429, R"({"error":"too many branding changes, try later"})", 200, "",
       "too many branding changes, try later", false},
      {"storage full", 507, R"({"error":"insufficient storage"})", 200, "", "storage quota exceeded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    get_status_ = c.get_status;
    get_body_ = c.get_body;
    logo_status_ = c.logo_status;
    logo_body_ = c.logo_body;
    brand() = BrandState{};
    use_base(stub_.base_url() + "/storage");
    frame();
    ASSERT_TRUE(idle());
    frame();
    if (c.error.empty()) {
      EXPECT_FALSE(brand().error) << *brand().error;
      EXPECT_FALSE(brand().logo_texture);
      EXPECT_TRUE(shows(icon_glyph(Icon::Picture)));
      EXPECT_TRUE(drawn("##brand.name"));
    } else {
      ASSERT_TRUE(brand().error);
      EXPECT_NE(brand().error->find(c.error), std::string::npos) << *brand().error;
      EXPECT_TRUE(shows("\xE2\x9C\x95 "));
      EXPECT_TRUE(drawn("request.retry"));
      EXPECT_FALSE(drawn("##brand.name"));
    }
  }
  // Retry loads again, and the editor follows once the hub answers.
  get_status_ = 200;
  get_body_ = brand_json(true, "Acme", false);
  ASSERT_TRUE(click("request.retry"));
  ASSERT_TRUE(idle());
  frame();
  EXPECT_FALSE(brand().error);
  EXPECT_TRUE(shows("No logo yet"));
  EXPECT_TRUE(drawn("brand.choose_logo"));
  EXPECT_FALSE(drawn("brand.remove_logo"));
}

TEST_F(BrandingAtStub, SavesSendTrimmedNamesOneAtATimeAndShowTheOutcome) {
  frame();
  ASSERT_TRUE(idle());
  brand().name_draft = "  Acme North  ";
  put_body_ = brand_json(true, "Acme North", true);
  hold(true);
  frame();
  ASSERT_TRUE(click("brand.save_name"));
  EXPECT_TRUE(brand().busy);
  // A second save, an upload and a removal while it runs send nothing.
  start_brand_name_save(app());
  start_brand_logo_upload(app(), EncodedLogo{"x", "image/png", 16});
  start_brand_logo_removal(app());
  frame();
  EXPECT_FALSE(app().items.find("brand.save_name")->enabled);
  EXPECT_FALSE(app().items.find("brand.remove_logo")->enabled);
  hold(false);
  ASSERT_TRUE(idle());
  frame();
  std::vector<StubRequest> puts;
  for (const StubRequest& r : stub_.requests())
    if (r.method != "GET") puts.push_back(r);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/storage/branding");
  EXPECT_EQ(puts[0].body, R"({"name":"Acme North"})");
  EXPECT_EQ(brand().notice, "Brand name saved.");
  EXPECT_EQ(app().brand_toast, "Brand name saved.");
  EXPECT_TRUE(shows("\xE2\x9C\x93 Brand name saved."));
  EXPECT_EQ(brand().name_draft, "Acme North");

  // A refusal: the hub's text below the editor, the record kept.
  put_status_ = 429;
  put_body_ = R"({"error":"too many branding changes, try later"})";
  brand().name_draft = "Other";
  start_brand_name_save(app());
  EXPECT_FALSE(brand().notice);
  ASSERT_TRUE(idle());
  frame();
  ASSERT_TRUE(brand().error);
  EXPECT_NE(brand().error->find("too many branding changes"), std::string::npos);
  EXPECT_EQ(brand().record->name, "Acme North");
  EXPECT_TRUE(drawn("##brand.name"));
}

TEST_F(BrandingAtStub, AnUntrustedBaseReceivesNoRequest) {
  use_base("http://hub.example:" + std::to_string(stub_.port()) + "/storage");
  frame();
  ASSERT_TRUE(idle());
  frame();
  EXPECT_TRUE(stub_.requests().empty());
  ASSERT_TRUE(brand().error);
  EXPECT_TRUE(brand().error->starts_with("refusing to send the sign-in token")) << *brand().error;
  EXPECT_TRUE(shows("refusing to send the sign-in token"));
}

TEST_F(BrandingAtStub, WithoutAClientTheSectionBuildsOneForTheSignallingAddress) {
  // Nobody signed in, in a configuration folder of the test's own.
  quarn::testing::TempDir dir("quarn-brand-client");
  quarn::testing::ScopedEnv config("QUARN_CONFIG_ROOT", dir.path() + "/config");
  brand().client.reset();
  brand().client_url.clear();
  frame();
  ASSERT_TRUE(idle());
  ASSERT_TRUE(brand().client);
  EXPECT_EQ(brand().client_url, app().signal_url);
  EXPECT_EQ(brand().client->base_url, stub_.base_url() + "/storage");
  ASSERT_TRUE(brand().error);
  EXPECT_NE(brand().error->find("not signed in"), std::string::npos) << *brand().error;
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(BrandingAtStub, APlanWithoutBrandingShowsOnlyTheLockedCard) {
  get_body_ = brand_json(false, "", false);
  frame();
  ASSERT_TRUE(idle());
  frame();
  EXPECT_TRUE(shows("Branding is a Premium feature"));
  EXPECT_TRUE(drawn("brand.pricing_link"));
  EXPECT_FALSE(drawn("##brand.name"));
  EXPECT_FALSE(drawn("brand.choose_logo"));
  EXPECT_FALSE(shows("How the page header will look"));
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(BrandingAtStub, ResultsApplyInArrivalOrder) {
  frame();
  ASSERT_TRUE(idle());
  frame();
  ASSERT_TRUE(brand().logo_texture);
  const std::uintptr_t first = brand().logo_texture->id;
  // An open crop tool, so that the upload's success has something to close.
  brand().crop = LogoCrop{};
  brand().crop->source_texture = BrandTexture{77, 10, 10};
  records::Branding named = *brand().record;
  named.name = "Acme Two";
  records::Branding uploaded = named;
  uploaded.updated_at = 8;
  brand().busy = true;
  brand().tx.push(brand_msg::NameSaved{named});
  brand().tx.push(brand_msg::LogoSaved{uploaded, brand_picture(16, 16)});
  frame();
  EXPECT_FALSE(brand().busy);
  EXPECT_EQ(brand().name_draft, "Acme Two");
  EXPECT_EQ(brand().notice, "Logo saved.");
  EXPECT_EQ(app().brand_toast, "Logo saved.");
  EXPECT_FALSE(brand().crop);
  EXPECT_EQ(brand().logo_version, 8);
  ASSERT_TRUE(brand().logo_texture);
  EXPECT_NE(brand().logo_texture->id, first);
  EXPECT_EQ(frames_->textures_freed(), (std::vector<std::uintptr_t>{first, 77}));

  // A load that reports no logo lets the shown one go.
  records::Branding bare = named;
  bare.has_logo = false;
  brand().loading = true;
  brand().tx.push(brand_msg::Loaded{bare, std::nullopt});
  frame();
  EXPECT_FALSE(brand().loading);
  EXPECT_FALSE(brand().logo_texture);
  EXPECT_FALSE(brand().logo_version);
  EXPECT_TRUE(shows("No logo yet"));

  // A failed upload keeps the crop tool and its encoding, with the error.
  brand().crop = LogoCrop{};
  brand().crop->source = std::make_shared<const DecodedImage>(brand_picture(32, 32));
  brand().crop->square = initial_crop(32, 32);
  brand().crop->encoded = EncodedLogo{"png", "image/png", 32};
  brand().busy = true;
  brand().tx.push(brand_msg::LogoSaved{std::unexpected(std::string("logo too large")), std::nullopt});
  frame();
  EXPECT_FALSE(brand().busy);
  ASSERT_TRUE(brand().crop);
  EXPECT_EQ(brand().crop->encoded, (EncodedLogo{"png", "image/png", 32}));
  EXPECT_EQ(brand().error, "logo too large");
  EXPECT_TRUE(shows("\xE2\x9C\x95 logo too large"));
}

TEST_F(BrandingAtStub, ATaskDroppedUnfinishedStillAnswers) {
  hold(true);
  EventChannel<BrandingMessage> channel;
  {
    Runtime runtime(1);
    cloud::CloudClient client = *brand().client;
    boost::asio::co_spawn(runtime.executor(), load_branding_task(client, channel.sender(), app().repaint, std::nullopt),
                          boost::asio::detached);
    boost::asio::co_spawn(runtime.executor(), save_brand_name_task(client, channel.sender(), app().repaint, "x"),
                          boost::asio::detached);
    // The load's request has reached the held hub; the save waits behind it.
    ASSERT_TRUE(quarn::testing::eventually([&] { return !stub_.requests().empty(); }));
    runtime.stop();
    runtime.join();
  }
  hold(false);
  brand().loading = brand().busy = true;
  int answers = 0;
  while (auto m = channel.try_next()) {
    ++answers;
    apply_branding_message(app(), frames_->frame(), std::move(*m));
  }
  EXPECT_EQ(answers, 2);
  EXPECT_FALSE(brand().loading);
  EXPECT_FALSE(brand().busy);
  EXPECT_EQ(brand().error, "cancelled");
}

// --- The crop tool ---

class BrandingCrop : public BrandingAtStub {
 protected:
  void SetUp() override {
    BrandingAtStub::SetUp();
    get_body_ = brand_json(true, "Acme", false);
    frame();
    ASSERT_TRUE(idle());
  }
  // The crop tool over `image`, as a finished import opens it.
  void open_tool(const DecodedImage& image) {
    auto imported = logo_work::Imported{++brand().import_generation, std::make_shared<const DecodedImage>(image), image};
    brand().importing = true;
    brand().work_tx.push(std::move(imported));
    frame();
    ASSERT_TRUE(brand().crop);
  }
  CropSquare& square() { return brand().crop->square; }
  ImVec2 centre_of(std::string_view id) {
    const KitItem* item = app().items.find(id);
    EXPECT_NE(item, nullptr) << id;
    if (item == nullptr) return {};
    return ImVec2(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
  }
  // Presses on the item, moves by (dx, dy) screen pixels over a few frames, releases.
  void drag(std::string_view id, float dx, float dy) {
    frame();
    const ImVec2 at = centre_of(id);
    frames_->move_mouse(at.x, at.y);
    frame();
    frames_->mouse_button(true);
    frame();
    for (int i = 1; i <= 4; ++i) {
      frames_->move_mouse(at.x + dx * i / 4, at.y + dy * i / 4);
      frame();
    }
    frames_->mouse_button(false);
    frame();
  }
};

TEST_F(BrandingCrop, ImportedFilesOpenTheToolOrAreRefused) {
  quarn::testing::TempDir dir("quarn-brand-import");
  auto file = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  const struct {
    const char* what;
    std::string path;
    bool opens;
    int preview_w, preview_h;
  } cases[] = {
      {"a photo", file("photo.png", brand_png(3000, 2000)), true, 1024, 683},
      {"the smallest", file("tiny.png", brand_png(16, 16)), true, 16, 16},
      {"too narrow", file("narrow.png", brand_png(15, 400)), false, 0, 0},
      {"not a picture", file("notes.png", "just some text"), false, 0, 0},
      {"missing", dir.path() + "/none.png", false, 0, 0},
      {"a folder", dir.path(), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const logo_work::Imported r = read_logo_file(c.path, 3);
    EXPECT_EQ(r.generation, 3u);
    ASSERT_EQ(r.source.has_value(), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(r.preview.width, c.preview_w);
    EXPECT_EQ(r.preview.height, c.preview_h);
  }
  // Past 64 MiB the file is not read at all (a sparse file: no disk taken).
  const std::string big = dir.path() + "/big.png";
  std::ofstream(big, std::ios::binary) << brand_png(16, 16);
  fs::resize_file(big, LOGO_IMPORT_MAX_BYTES + 1);
  EXPECT_FALSE(read_logo_file(big, 1).source);
  // A FIFO would block the read: refused without opening it.
  const std::string fifo = dir.path() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_logo_file(fifo, 1).source);

  // Through the chooser: zenity stands in, asked for one file with the filter.
  const fs::path bin = fs::path(dir.path()) / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "zenity") << "#!/bin/sh\necho \"$@\" > " << (fs::path(dir.path()) / "args").string()
                                << "\nprintf '%s\\n' '" << cases[2].path << "'\n";
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  quarn::testing::ProcessEnv path_env("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  frame();
  ASSERT_TRUE(click("brand.choose_logo"));
  ASSERT_TRUE(frames_until([&] { return !brand().importing && brand().error; }))
      << brand().importing << " " << brand().picker.is_open() << " " << brand().error.value_or("-");
  EXPECT_EQ(*brand().error, "That file is not a readable PNG, JPEG or WebP image (at least 16\u00d716 pixels).");
  std::ifstream args_file(fs::path(dir.path()) / "args");
  const std::string args((std::istreambuf_iterator<char>(args_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(args.find("--file-filter=PNG / JPEG / WebP | *.png *.PNG *.jpg *.JPG *.jpeg *.JPEG *.webp *.WEBP"),
            std::string::npos)
      << args;
  EXPECT_EQ(args.find("--multiple"), std::string::npos);

  // The photo opens the tool with its centred 2000-pixel square; a refused file leaves it open.
  std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '%s\\n' '" << cases[0].path << "'\n";
  frame();
  ASSERT_TRUE(click("brand.choose_logo"));
  ASSERT_TRUE(frames_until([&] { return brand().crop.has_value(); }));
  EXPECT_FALSE(brand().error);
  EXPECT_EQ(square().side, 2000);
  EXPECT_EQ(square().center_x, 1500);
  EXPECT_EQ(square().center_y, 1000);
  EXPECT_EQ(made("brand-logo-source"), 1u);
  ASSERT_TRUE(frames_until([&] { return brand().crop->encoded.has_value(); }));
  EXPECT_EQ(brand().crop->encoded->side, 512u);
  std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '%s\\n' '" << cases[3].path << "'\n";
  frame();
  ASSERT_TRUE(click("brand.choose_logo"));
  ASSERT_TRUE(frames_until([&] { return !brand().importing && brand().error; }));
  ASSERT_TRUE(brand().crop);
  EXPECT_EQ(square().side, 2000);
}

TEST_F(BrandingCrop, CornersAndKeysKeepTheSquareInsideThePicture) {
  open_tool(brand_picture(400, 200));
  // The canvas is 320 points wide for 400 pixels: 0.8 points a pixel.
  EXPECT_EQ(square().side, 200);
  // Outward from the bottom-right corner: the picture's right edge stops it (the bottom is there).
  drag("##brand.crop_corner_3", 300, 300);
  EXPECT_FLOAT_EQ(square().side, 200);
  // Inward from the top-left: down to 16 with the bottom-right corner fixed.
  drag("##brand.crop_corner_0", 400, 400);
  EXPECT_FLOAT_EQ(square().side, 16);
  EXPECT_FLOAT_EQ(square().center_x + 8, 300);
  EXPECT_FLOAT_EQ(square().center_y + 8, 200);
  // Outward from the top-left again: the room to the top (200 rows) stops it.
  drag("##brand.crop_corner_0", -600, -600);
  EXPECT_FLOAT_EQ(square().side, 200);
  EXPECT_FLOAT_EQ(square().center_x, 200);

  // Keys while the pointer is over the canvas: 1 pixel, 10 with Shift, never past the edge.
  const ImVec2 at = centre_of("##brand.crop_square");
  frames_->move_mouse(at.x, at.y);
  frame();
  const float x0 = square().center_x;
  frames_->press(GLFW_KEY_RIGHT);
  frame();
  EXPECT_FLOAT_EQ(square().center_x, x0 + 1);
  ImGui::GetIO().KeyShift = true;
  frames_->press(GLFW_KEY_LEFT);
  frame();
  EXPECT_FLOAT_EQ(square().center_x, x0 - 9);
  for (int i = 0; i < 30; ++i) {
    frame();  // the key is up between presses
    frames_->press(GLFW_KEY_LEFT);
    frame();
  }
  EXPECT_FLOAT_EQ(square().center_x, 100);
  ImGui::GetIO().KeyShift = false;
  // Opposite keys together cancel.
  const float y0 = square().center_y;
  frames_->press_together({GLFW_KEY_UP, GLFW_KEY_DOWN});
  frame();
  EXPECT_FLOAT_EQ(square().center_y, y0);
  // Away from the canvas the keys do nothing.
  frames_->move_mouse(990, 5);
  frame();
  frames_->press(GLFW_KEY_RIGHT);
  frame();
  EXPECT_FLOAT_EQ(square().center_x, 100);
}

TEST_F(BrandingCrop, EncodingFollowsTheLastChangeAndEscapeDiscardsTheCrop) {
  open_tool(brand_picture(300, 300));
  ASSERT_TRUE(frames_until([&] { return brand().crop->encoded.has_value(); }));
  EXPECT_FALSE(app().items.find("brand.save_logo") == nullptr);
  frame();
  EXPECT_TRUE(app().items.find("brand.save_logo")->enabled);
  EXPECT_TRUE(shows("PNG \u00b7 "));
  // A nudge drops the encoding; the next starts only 250 ms after it, within the 120 ms frames.
  const ImVec2 at = centre_of("##brand.crop_square");
  frames_->move_mouse(at.x, at.y);
  frame();
  ASSERT_TRUE(brand().crop->encoded);
  // The whole square cannot move: the slider's zoom 2 changes it.
  set_crop_zoom(square(), 2);
  crop_changed(*brand().crop);
  frame();
  frames_->press(GLFW_KEY_DOWN);
  frame();
  EXPECT_FLOAT_EQ(square().center_y, 151);
  const auto changed = *brand().crop->changed_at;
  frame();
  EXPECT_FALSE(brand().crop->encoded);
  EXPECT_FALSE(app().items.find("brand.save_logo")->enabled);
  const std::uint64_t generation = brand().crop->generation;
  std::chrono::milliseconds waited{0};
  while (brand().crop->changed_at) {
    frame(120ms);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(app_clock().mono_now() - changed);
    ASSERT_LT(waited, 1s);
  }
  EXPECT_GE(waited, 250ms);
  EXPECT_LE(waited, 370ms);
  ASSERT_TRUE(frames_until([&] { return brand().crop->encoded.has_value(); }));
  EXPECT_EQ(brand().crop->generation, generation);
  EXPECT_EQ(brand().crop->encoded->side, 150u);

  // Escape closes the tool; nothing was sent and the stored brand stays.
  const records::Branding stored = *brand().record;
  const std::size_t sent = stub_.requests().size();
  frames_->press(GLFW_KEY_ESCAPE);
  frame();
  frame();
  EXPECT_FALSE(brand().crop);
  EXPECT_EQ(*brand().record, stored);
  EXPECT_EQ(stub_.requests().size(), sent);
  EXPECT_FALSE(drawn("brand.save_logo"));
}

TEST_F(BrandingCrop, EscapeInTheWholeWindowClosesTheToolButNotTheSettings) {
  app().security_level = SecurityProfile::Standard;
  app().sign_in.with([](SignInState& s) { s.account_id = "brand-user"; });
  app().show_start = false;
  app().show_settings = true;
  app().settings_section = 2;
  frames_->run_frame();
  open_tool(brand_picture(64, 64));
  frames_->run_frame();
  frames_->run_frame();
  ASSERT_NE(app().items.find("brand.save_logo"), nullptr);
  frames_->press(GLFW_KEY_ESCAPE);
  frames_->run_frame();
  EXPECT_FALSE(brand().crop);
  EXPECT_TRUE(app().show_settings);
  // Without the tool, Escape closes the view as everywhere.
  frames_->run_frame();
  frames_->press(GLFW_KEY_ESCAPE);
  frames_->run_frame();
  EXPECT_FALSE(app().show_settings);
}

TEST_F(BrandingCrop, SaveUploadsTheEncodingAndClosesTheTool) {
  open_tool(brand_picture(64, 64, true));
  ASSERT_TRUE(frames_until([&] { return brand().crop->encoded.has_value(); }));
  const EncodedLogo logo = *brand().crop->encoded;
  put_body_ = brand_json(true, "Acme", true, 12);
  ASSERT_TRUE(click("brand.save_logo"));
  ASSERT_TRUE(idle());
  frame();
  std::optional<StubRequest> put;
  for (const StubRequest& r : stub_.requests())
    if (r.method == "PUT") put = r;
  ASSERT_TRUE(put);
  EXPECT_EQ(put->path, "/storage/branding/logo");
  EXPECT_EQ(put->headers.at("content-type"), logo.mime);
  EXPECT_EQ(put->headers.at("x-quarn-size"), std::to_string(logo.bytes.size()));
  EXPECT_EQ(put->body, logo.bytes);
  EXPECT_FALSE(brand().crop);
  ASSERT_TRUE(brand().logo_texture);
  EXPECT_EQ(brand().logo_version, 12);
  EXPECT_EQ(brand().notice, "Logo saved.");
  // Shown from the bytes sent: no download.
  EXPECT_EQ(count("GET", "/storage/branding/logo"), 0u);

  // Removal: the tile says "No logo yet" and Remove goes.
  ASSERT_TRUE(click("brand.remove_logo"));
  ASSERT_TRUE(idle());
  frame();
  EXPECT_EQ(count("DELETE", "/storage/branding/logo"), 1u);
  EXPECT_FALSE(brand().logo_texture);
  EXPECT_TRUE(shows("No logo yet"));
  EXPECT_FALSE(drawn("brand.remove_logo"));
  EXPECT_EQ(brand().notice, "Logo removed.");
}

}  // namespace
}  // namespace quarn::gui

// The Update section and the required-update banner of the real program under a private X server,
// at two window sizes in both palettes, against goldens kept in the tree (scripts/update_gui_goldens
// writes them anew). The program checks a signed manifest on a site of the test's own on this
// machine, so it reaches its states by itself: an offer, a staged package, a failed staging.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "gui/update/updater.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/release_signing.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::golden_mismatch;
using quarn::testing::HttpStub;
using quarn::testing::PrivateBus;
using quarn::testing::ReleaseSigner;
using quarn::testing::steady_shot;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using quarn::testing::TempDir;
using quarn::testing::XvfbDisplay;

const std::string LOOK_PACKAGE(4096, 'q');

// The site: a manifest offering 0.29.0 signed with the build's test key, and the package, whose
// served bytes may differ from the signed digest.
struct LookSite {
  std::mutex mutex;
  std::string manifest, signature, package = LOOK_PACKAGE;
  HttpStub stub{[this](const StubRequest& r) {
    std::lock_guard lock(mutex);
    if (r.path == "/api/latest") return StubResponse{200, manifest};
    if (r.path == "/api/latest.sig") return StubResponse{200, signature, "text/plain"};
    if (r.path == "/pkg/quarn_0.29.0_amd64.deb") return StubResponse{200, package, "application/octet-stream"};
    return StubResponse{404, "no"};
  }};
  explicit LookSite(const ReleaseSigner& signer, bool tampered) {
    manifest = R"({"version":"0.29.0","notes_url":")" + stub.base_url() + R"(/notes","assets":[{"platform":")" +
               std::string(UPDATE_PLATFORM) + R"(","kind":"deb","file":"quarn_0.29.0_amd64.deb","url":")" +
               stub.base_url() + R"(/pkg/quarn_0.29.0_amd64.deb","sha256":")" + sha256_hex(LOOK_PACKAGE) + R"("}]})";
    signature = signer.sign(manifest);
    if (tampered) package[100] = 'x';
  }
};

const std::vector<std::pair<int, int>> LOOK_SIZES = {{1280, 940}, {900, 600}};

struct LookShots {
  XvfbDisplay& x;
  GuiProc& gui;
  std::string win;
  std::string palette;
  // Shots of the window at both sizes as `state`, each against its golden.
  void shots(const std::string& state) {
    for (const auto& [width, height] : LOOK_SIZES) {
      const std::string name = "update_" + state + "_" + palette + "_" + std::to_string(width) + "x" +
                               std::to_string(height) + ".png";
      SCOPED_TRACE(name);
      ASSERT_TRUE(x.resize(win, width, height));
      ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
      ASSERT_TRUE(steady_shot(gui, name, width, height)) << gui.log();
      EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + name,
                                quarn::testing::source_path("gui/update/tests/goldens/").string(), name),
                "");
    }
  }
  void click(const std::string& id) {
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(gui.wait_until([&] { return (at = gui.item_centre(id)).has_value(); })) << id << gui.log();
    ASSERT_TRUE(x.click(win, *at));
  }
  void wait_for_text(const std::string& text) {
    ASSERT_TRUE(gui.wait_until([&] { return gui.items_text().find(text) != std::string::npos; })) << text << gui.log();
  }
};

// The program with automatic checks on, pointed at `site`, opened on the Update section.
struct LookProgram {
  TempDir config{"quarn-gui-config"}, data{"quarn-gui-data"};
  std::optional<GuiProc> gui;
  LookProgram(XvfbDisplay& x, const PrivateBus& bus, const LookSite& site) {
    std::ofstream(config.path() + "/gui_settings.json") << R"({"auto_update":true})";
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["XDG_DATA_HOME"] = data.path();
    options.env["QUARN_SITE_URL"] = site.stub.base_url();
    gui.emplace(quarn::testing::program_path("quarn_gui"), x, options);
  }
};

TEST(UpdateLook, SectionStatesAndTheBannerMatchTheGoldens) {
  const auto signer = ReleaseSigner::test_key();
  if (!signer) GTEST_SKIP() << "this build trusts no test release key";
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  struct Palette {
    const char* name;
    unsigned scheme;
  };
  for (const Palette& p : {Palette{"light", 2}, Palette{"dark", 1}}) {
    SCOPED_TRACE(p.name);
    FakePortal portal(bus.address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    {
      // An offer, then the staged package.
      LookSite site(*signer, false);
      LookProgram program(x, bus, site);
      GuiProc& gui = *program.gui;
      const auto w = gui.window();
      ASSERT_TRUE(w) << gui.log();
      LookShots look{x, gui, std::to_string(*w), p.name};
      look.click("settings.title");
      look.click("settings.section.5");
      look.wait_for_text("Quarn 0.29.0 is available.");
      look.shots("available");
      look.click("update.install");
      look.wait_for_text("Quarn 0.29.0 is ready to install.");
      look.shots("ready");
      EXPECT_TRUE(fs::exists(program.data.path() + "/quarn/updates/0.29.0/quarn-0.29.0-setup.deb"));
    }
    {
      // The package on the site is not the one the manifest signed.
      LookSite site(*signer, true);
      LookProgram program(x, bus, site);
      GuiProc& gui = *program.gui;
      const auto w = gui.window();
      ASSERT_TRUE(w) << gui.log();
      LookShots look{x, gui, std::to_string(*w), p.name};
      look.click("settings.title");
      look.click("settings.section.5");
      look.wait_for_text("Quarn 0.29.0 is available.");
      look.click("update.install");
      look.wait_for_text("Update failed: checksum mismatch");
      look.shots("failed");
      EXPECT_FALSE(fs::exists(program.data.path() + "/quarn/updates/0.29.0/quarn-0.29.0-setup.deb"));
    }
    {
      // The hub refused this version: the banner over the Send page.
      GuiOptions options;
      options.bus_address = bus.address();
      options.env["QUARN_GUI_SCENE"] = "update-required";
      options.env["QUARN_GUI_PAGE"] = "send";
      GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
      const auto w = gui.window();
      ASSERT_TRUE(w) << gui.log();
      LookShots look{x, gui, std::to_string(*w), p.name};
      look.wait_for_text("Update required");
      look.shots("banner");
    }
  }
}

}  // namespace
}  // namespace quarn::gui

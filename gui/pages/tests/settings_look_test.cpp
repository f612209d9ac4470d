// The settings view under a private X server: every section of the real program at two window
// sizes in both palettes against goldens kept in the tree (scripts/update_gui_goldens writes them
// anew), and the file manager's send entry as a launcher runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell_integration.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::golden_mismatch;
using quarn::testing::steady_shot;
using quarn::testing::PngImage;
using quarn::testing::PrivateBus;
using quarn::testing::XvfbDisplay;


TEST(SettingsLook, ShotsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  const std::vector<std::string> sections = {"general", "profile", "branding", "connection", "security", "update", "help"};
  // What each section's body draws, to know the click took before the shot. Some are not the
  // section's alone (the signed-out Profile section has a Sign in button too, and every section
  // shows the entries), so the click counts once the mark shows and the previous section's is gone.
  const std::vector<std::string> marks = {"settings.language", "tag.settings_enable", "settings.sign_in",
                                          "settings.route_policy", "settings.share_usage", "settings.check_now",
                                          "settings.help_site"};
  struct Palette {
    const char* name;
    unsigned scheme;
  };
  for (const Palette& p : {Palette{"light", 2}, Palette{"dark", 1}}) {
    SCOPED_TRACE(p.name);
    FakePortal portal(bus.address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    const std::string win = std::to_string(*w);
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(gui.wait_until([&] { return (at = gui.item_centre("settings.title")).has_value(); }))
        << gui.log();
    ASSERT_TRUE(x.click(win, *at));
    for (const auto& [width, height] : {std::pair{1280, 940}, std::pair{900, 600}}) {
      ASSERT_TRUE(x.resize(win, width, height));
      for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::string name = "settings_" + sections[i] + "_" + p.name + "_" + std::to_string(width) + "x" +
                                 std::to_string(height) + ".png";
        SCOPED_TRACE(name);
        const std::string entry = "settings.section." + std::to_string(i);
        ASSERT_TRUE(gui.wait_until([&] { return (at = gui.item_centre(entry)).has_value(); })) << gui.log();
        ASSERT_TRUE(x.click(win, *at));
        const std::string& before = marks[(i + marks.size() - 1) % marks.size()];
        const bool before_stays = before.starts_with("settings.section.");
        ASSERT_TRUE(gui.wait_until(
            [&] { return gui.item_centre(marks[i]).has_value() && (before_stays || !gui.item_centre(before)); }))
            << gui.log();
        // The pointer leaves the window, so no hover shows in the shot.
        ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
        ASSERT_TRUE(steady_shot(gui, name, width, height)) << gui.log();
        EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + name, goldens, name), "");
      }
    }
  }
}

// The General section in Ukrainian, from a settings file that names the language: every text in
// Cyrillic, against its golden (the atlas holds each glyph; see GeneralSection.UkrainianDrawsEveryGlyph).
TEST(SettingsLook, UkrainianGeneralSectionMatchesItsGolden) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakePortal portal(bus.address(), 2);
  ASSERT_TRUE(portal.ok());
  quarn::testing::TempDir config("quarn-gui-config");
  std::ofstream(config.path() + "/gui_settings.json") << R"({"language":"uk"})";
  GuiOptions options;
  options.bus_address = bus.address();
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  const std::string win = std::to_string(*w);
  ASSERT_TRUE(x.resize(win, 1280, 940));
  std::optional<std::pair<int, int>> at;
  ASSERT_TRUE(gui.wait_until([&] { return (at = gui.item_centre("settings.title")).has_value(); }))
      << gui.log();
  ASSERT_TRUE(x.click(win, *at));
  ASSERT_TRUE(gui.wait_until([&] {
    return gui.items_text().find("\"Мова\"") != std::string::npos;
  })) << gui.log();
  ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
  const std::string name = "settings_general_uk_light_1280x940.png";
  ASSERT_TRUE(steady_shot(gui, name, 1280, 940)) << gui.log();
  EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + name, quarn::testing::source_path("gui/pages/tests/goldens/").string(), name), "");
}

// The send entry's Exec line, split and filled as a launcher does for two chosen files, starts the
// program with both in its send list; the program sits at a path holding a space and a "%".
TEST(SendEntryLaunch, TheExecLineStartsTheProgramWithTheChosenFiles) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  quarn::testing::TempDir dir("quarn-send-entry");
  const fs::path program = fs::path(dir.path()) / "Quarn 100% here" / "quarn_gui";
  fs::create_directories(program.parent_path());
  fs::create_symlink(quarn::testing::program_path("quarn_gui"), program);
  const std::string data = dir.path() + "/data";
  {
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    platform::XdgShellIntegration shell([&] { return std::optional<fs::path>(program); });
    const auto written = shell.enable(platform::ShellEntry::SendEntry);
    if (old)
      ::setenv("XDG_DATA_HOME", old->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(written) << written.error().message;
  }
  const std::string text = quarn::testing::read_file_text(data + "/applications/quarn-gui-send.desktop");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nExec=([^\n]*)\n"))) << text;
  // The file's string escapes, then the quoting rules, then "%%" to "%" and %F to the files.
  std::string value;
  const std::string raw = m[1];
  for (std::size_t i = 0; i < raw.size(); ++i) value += raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i];
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) word += value[++i];
    else if (c == '"') quoted = !quoted, any = true;
    else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else word += c, any = true;
  }
  if (any) words.push_back(word);
  ASSERT_EQ(words.size(), 2u) << value;
  EXPECT_EQ(words[1], "%F");
  const std::string program_word = std::regex_replace(words[0], std::regex("%%"), "%");
  EXPECT_EQ(program_word, program.string());
  const std::string a = dir.path() + "/first file.txt", b = dir.path() + "/second.bin";
  std::ofstream(a) << "one";
  std::ofstream(b) << "two two";
  GuiProc gui(program_word, x, GuiOptions{.args = {a, b}});
  ASSERT_TRUE(gui.window()) << gui.log();
  EXPECT_TRUE(gui.wait_until([&] {
    const std::string items = gui.items_text();
    return items.find("first file.txt") != std::string::npos && items.find("second.bin") != std::string::npos;
  })) << gui.items_text();
}

}  // namespace
}  // namespace quarn::gui

// The firewall's start-page card and its window on headless frames of the real application, the
// status set as the start-up check and the rule jobs would leave it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "core/firewall.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/firewall_views.hpp"
#include "platform/firewall_os.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// Puts chosen values into the application's FirewallState, draws frames, and reads back the items
// and texts those frames recorded. The card test builds a new GuiFrames for each case, while the
// window tests start from the one state their SetUp prepares. Writes go through
// firewall_state.with and are visible to the checks after a following run_frame or settle. Clicks
// and key presses work by item key or key code and are judged by firewall_window_open. One test
// starts the add job itself and polls copies of the state until adding is false.
void firewall_as(GuiApp& app, bool checked, bool on, bool rule, bool adding) {
  app.firewall_state.with([&](FirewallState& s) {
    s.checked = checked;
    s.firewall_on = on;
    s.rule_present = rule;
    s.adding = adding;
  });
}

// Settles before the caller writes the firewall state, so the single run_frame after that write is
// enough to bring the card up or leave it out.
void start_page(GuiFrames& f) {
  f.app().security_level = SecurityProfile::Standard;
  f.app().show_start = true;
  f.settle();
}

TEST(FirewallStartCard, ShownOnlyWhileCheckedAndOnAndClickedOpensTheWindow) {
  set_language("en");
  struct Case {
    const char* name;
    bool checked, on, rule, adding;
    std::optional<std::string> text;
  };
  // No text means no card at all. The first row has the firewall on but unchecked, so checked
  // alone can hold the card back; the last two rows differ only in rule and give the same text, so
  // adding outranks it.
  const Case cases[] = {
      {"not checked yet", false, true, false, false, std::nullopt},
      {"firewall off", true, false, false, false, std::nullopt},
      {"exception needed", true, true, false, false, "Firewall: exception needed"},
      {"ready", true, true, true, false, "Firewall: ready"},
      {"adding, whatever the rule", true, true, true, true, "Adding firewall exception\u2026 approve the UAC prompt."},
      {"adding without the rule", true, true, false, true, "Adding firewall exception\u2026 approve the UAC prompt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames f;
    start_page(f);
    firewall_as(f.app(), c.checked, c.on, c.rule, c.adding);
    f.run_frame();
    const KitItem* card = f.app().items.find("start.firewall_card");
    // Presence is compared with whether a text is expected, so past the next line both the card
    // and c.text are there to dereference.
    ASSERT_EQ(card != nullptr, c.text.has_value());
    if (!card) continue;
    EXPECT_EQ(card->label, *c.text);
    EXPECT_FALSE(f.app().firewall_window_open);
    ASSERT_TRUE(f.click("start.firewall_card"));
    EXPECT_TRUE(f.app().firewall_window_open);
  }
}

// The window with the firewall on and no rule yet.
class FirewallWindow : public ::testing::Test {
 protected:
  // The language comes first because the tests compare English texts, and the window is opened
  // only once the firewall state is complete.
  void SetUp() override {
    set_language("en");
    f.app().security_level = SecurityProfile::Standard;
    firewall_as(f.app(), true, true, false, false);
    // The strip's own prompt out of the way: its button has the window's key.
    f.app().firewall_state.with([](FirewallState& s) { s.prompt_dismissed = true; });
    f.app().firewall_window_open = true;
    f.settle();
  }
  // Looks at what the last frame recorded, so a state change needs a run_frame before it is asked
  // about.
  bool shows(const std::string& text) { return f.app().items.has_text(text); }
  // No Windows folder, as on any machine here.
  quarn::testing::ProcessEnv no_windows_{"SystemRoot", nullptr};
  // Declared after no_windows_, so the application is built with that variable already changed and
  // is destroyed before no_windows_ is.
  GuiFrames f;
};

// One window is taken through successive states with no reset between them: each step changes a
// few fields and keeps the rest from the step before.
TEST_F(FirewallWindow, TheLinesThePathAndTheButtonForTheRuleState) {
  EXPECT_TRUE(shows("Windows Firewall is ON"));
  EXPECT_TRUE(shows("quarn exception: not added"));
  const auto path = program_path_text();
  ASSERT_TRUE(path);
  EXPECT_TRUE(shows(*path));
  EXPECT_NE(f.app().items.find("firewall.add_button"), nullptr);
  EXPECT_EQ(f.app().items.find("firewall.remove_button"), nullptr);

  f.app().firewall_state.with([](FirewallState& s) {
    s.rule_present = true;
    s.message = "Firewall exception added.";
  });
  f.run_frame();
  EXPECT_TRUE(shows("quarn exception: added"));
  EXPECT_TRUE(shows("Firewall exception added."));
  EXPECT_NE(f.app().items.find("firewall.remove_button"), nullptr);
  EXPECT_EQ(f.app().items.find("firewall.add_button"), nullptr);

  // While a job runs neither button shows.
  f.app().firewall_state.with([](FirewallState& s) { s.adding = true; });
  f.run_frame();
  EXPECT_TRUE(shows("Adding firewall exception\u2026 approve the UAC prompt."));
  // rule_present is still true from the step before, so it is adding that hides the remove button
  // here.
  EXPECT_EQ(f.app().items.find("firewall.remove_button"), nullptr);
  EXPECT_EQ(f.app().items.find("firewall.add_button"), nullptr);

  f.app().firewall_state.with([](FirewallState& s) { s.firewall_on = false; });
  f.run_frame();
  EXPECT_TRUE(shows("Windows Firewall is OFF"));
}

// A program path that cannot be determined; the rest of the system's layer as it is.
class NoProgramPath : public platform::SystemFirewallOs {
 public:
  std::optional<std::filesystem::path> program_path() override { return std::nullopt; }
};

TEST_F(FirewallWindow, WithoutTheProgramsPathTheOtherLinesKeepTheirOrder) {
  // Read while the system's own layer is in place, since the test needs the very text that has to
  // be missing later.
  const auto path = program_path_text();
  ASSERT_TRUE(path);
  NoProgramPath os;
  // os is a local, so the pointer must be reset before the test ends. No ASSERT, which would
  // return early, stands between the two calls.
  platform::set_firewall_os(&os);
  f.run_frame();
  platform::set_firewall_os(nullptr);
  const auto& texts = f.app().items.texts();
  EXPECT_EQ(std::ranges::find(texts, *path), texts.end());
  const auto rule = std::ranges::find(texts, std::string("quarn exception: not added"));
  ASSERT_NE(rule, texts.end());
  // Both checks are needed before rule + 1 is read: the line must exist and must not be the last.
  // The ports line coming directly after it shows that a missing path leaves no blank entry.
  ASSERT_NE(rule + 1, texts.end());
  EXPECT_TRUE((rule + 1)->starts_with("Ports: transfers use dynamic UDP")) << *(rule + 1);
}

TEST_F(FirewallWindow, AddRunsTheJobAndItsFailureShowsHere) {
  // No Windows folder: the job fails at once, without PowerShell.
  ASSERT_TRUE(f.click("firewall.add_button"));
  // With a deadline, a job that never finishes fails the check on adding below instead of hanging
  // the test.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (f.app().firewall_state.copy().adding && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  f.settle();
  // One copy, so the checks on its fields all see the same moment.
  const FirewallState s = f.app().firewall_state.copy();
  EXPECT_FALSE(s.adding);
  EXPECT_FALSE(s.rule_present);
  EXPECT_EQ(s.message, "Could not add firewall exception: powershell.exe not found in System32");
  EXPECT_TRUE(shows(*s.message));
  // The rule is still absent and the job is over, so the user can try again.
  EXPECT_NE(f.app().items.find("firewall.add_button"), nullptr);
}

TEST_F(FirewallWindow, CloseOrEscapeClosesIt) {
  ASSERT_TRUE(f.click("common.close"));
  EXPECT_FALSE(f.app().firewall_window_open);
  f.app().firewall_window_open = true;
  // The window is drawn again before Escape is pressed, and the press then gets a frame of its own
  // to be handled.
  f.settle();
  f.press(GLFW_KEY_ESCAPE);
  f.run_frame();
  EXPECT_FALSE(f.app().firewall_window_open);
}

}  // namespace
}  // namespace quarn::gui

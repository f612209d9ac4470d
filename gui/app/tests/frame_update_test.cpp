/*
 * Checks how a GUI frame is put together: the order of its step table, the stacking of dialogs
 * over panels, and how keys and clicks reach the app. Some tests run whole frames through
 * GuiFrames, while others hand it a small body that calls just the drawing functions under test.
 * Input is queued first and takes effect in the frame run after it, so the checks follow that
 * frame. Bodies that stand in for the real frame must do its clean-up themselves, emptying the
 * dialog list or the item list, or entries from one frame would leak into the next.
 */
#include "gui/app/frame_update.hpp"

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/app/dialog_layer.hpp"
#include "gui/app/layout.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/widgets/kit.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Gives a step's zero-based place in the table. An unknown name records a failure and returns the
// table's size, so the caller's comparison still runs but the test has already failed.
std::size_t step_index(std::string_view name) {
  const auto steps = frame_steps();
  const auto it = std::find_if(steps.begin(), steps.end(), [&](const FrameStep& s) { return s.name == name; });
  EXPECT_NE(it, steps.end()) << name;
  return static_cast<std::size_t>(it - steps.begin());
}

TEST(FrameSteps, RunInTheirFixedOrder) {
  // The size is pinned together with some of the positions below, so adding, removing or moving a
  // step means updating these numbers on purpose.
  ASSERT_EQ(frame_steps().size(), 60u);
  // A confirmation arriving while an offer would show is drawn first.
  EXPECT_LT(step_index("show_sas_confirmations"), step_index("incoming_offer_dialog"));
  // The flag Escape reads comes before every dialog, and Escape after the sidebar.
  EXPECT_EQ(step_index("decide_dialog_in_front"), 5u);
  EXPECT_LT(step_index("draw_sidebar_panel"), step_index("apply_escape"));
  // Dialogs (steps 7 to 16 and 27) all come before the panels (54 to 58).
  const std::vector<std::string_view> dialogs = {
      "security_level_dialog", "show_sas_confirmations", "incoming_offer_dialog", "stop_transfer_dialog",
      "profile_reset_dialog",  "clear_diagnostics_dialog", "speedtest_window",    "account_window",
      "firewall_window",       "connection_window",        "handle_claim_dialog"};
  const std::vector<std::string_view> panels = {"draw_status_bar_panel", "draw_sidebar_panel", "apply_shortcuts",
                                                "apply_escape", "draw_page_area_panel"};
  for (std::string_view d : dialogs)
    for (std::string_view p : panels) EXPECT_LT(step_index(d), step_index(p)) << d << " before " << p;
  // Settings changed by a dialog are written in the same frame; the palette precedes every panel.
  EXPECT_LT(step_index("handle_claim_dialog"), step_index("write_settings"));
  // These indices start at zero while the step numbers in the comments start at one: index 53 is
  // step 54.
  EXPECT_EQ(step_index("apply_palette"), 51u);
  EXPECT_EQ(step_index("draw_status_bar_panel"), 53u);
  // One step follows this one, as the table ends at index 59. The repaint decision therefore comes
  // after the panels have been drawn.
  EXPECT_EQ(step_index("decide_repaint"), 58u);
  // Names are unique, so a name in a test or a trace means one step.
  std::vector<std::string_view> names;
  for (const FrameStep& s : frame_steps()) names.push_back(s.name);
  // Sorting brings equal names together, which is what adjacent_find needs to see a duplicate.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Where each window lies in the display order, back (0) to front.
int display_rank(const char* name) {
  // The order is kept in ImGui's internal window list, which the public interface does not offer.
  // Names are matched by prefix, and the backmost match wins.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int i = 0; i < g.Windows.Size; ++i)
    if (std::string_view(g.Windows[i]->Name).starts_with(name)) return i;
  // The value for a missing window is below every real rank, so a caller that expects a low rank
  // has to rule it out first.
  return -1;
}

// The dialogs are begun before the panels, and ImGui puts a newly created window in front, so
// without raise_dialog_windows the panels would cover them. The raising has to leave the dialog
// noted first on top of the one noted second.
TEST(FrameSteps, DialogsLieInFrontOfThePanelsTheEarliestStepFrontmost) {
  GuiFrames frames;
  auto with_dialogs = [](GuiApp& app, Frame& frame) {
    // Two dialogs of earlier steps, then the panels created after them, as frame_update orders it.
    ImGui::Begin("first dialog");
    note_dialog_window(app);
    ImGui::End();
    ImGui::Begin("second dialog");
    note_dialog_window(app);
    ImGui::End();
    draw_status_bar_panel(app, frame);
    draw_sidebar_panel(app, frame);
    draw_page_area_panel(app, frame);
    // Raising comes after the last panel has been drawn, when all the windows it must order exist.
    // The list is emptied next so that the following frame notes its dialogs afresh.
    raise_dialog_windows(app);
    app.dialog_windows.clear();
  };
  frames.run_frame_with(with_dialogs);
  // In the second frame the windows already exist, so the order must hold without the effect of
  // their creation.
  frames.run_frame_with(with_dialogs);
  const int first = display_rank("first dialog"), second = display_rank("second dialog");
  for (const char* panel : {"##status_bar", "##sidebar", "##page_area"}) {
    // A panel that was never drawn has rank -1 and would pass the next comparison without proving
    // anything.
    ASSERT_GE(display_rank(panel), 0) << panel;
    EXPECT_LT(display_rank(panel), second) << panel;
  }
  EXPECT_LT(second, first);

  // A click on the page area does not bring the panel forward.
  frames.move_mouse(900, 500);
  // Moving, pressing and releasing each get a frame, as ImGui works out the hovered window and the
  // button's change from one frame to the next.
  frames.run_frame_with(with_dialogs);
  frames.mouse_button(true);
  frames.run_frame_with(with_dialogs);
  frames.mouse_button(false);
  frames.run_frame_with(with_dialogs);
  EXPECT_LT(display_rank("##page_area"), display_rank("second dialog"));
}

// Needs the full name, including any part after ###, and returns null if no such window was ever
// begun. ImGui keeps a window's record for the life of its context, so the pointer may be held
// across frames.
ImGuiWindow* window_named(std::string_view name) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int i = 0; i < g.Windows.Size; ++i)
    if (std::string_view(g.Windows[i]->Name) == name) return g.Windows[i];
  return nullptr;
}

// A dialog sizes itself to what its body drew the frame before, and the window draws only when
// something asks: a body that changed (suggestions arriving from the hub, say) must ask for the
// frame that fits it, else the dialog stays cut off, its buttons hidden, until the pointer moves.
TEST(DialogWindow, ABodyThatChangedSizeAsksForTheFrameThatFitsItAndASteadyOneForNone) {
  // The number of lines is the body's whole input, so a change in height can be worked out from
  // the line count.
  const auto lines_of = [](int lines) {
    for (int i = 0; i < lines; ++i) ImGui::TextUnformatted("a line of the dialog's body");
  };
  struct Kind {
    const char* window;
    std::function<void(GuiApp&, int)> draw;
  };
  // Both ways of opening a dialog must follow the same sizing rule. The modal's window name joins
  // its title and its key with ###, and ImGui takes the identity from that last part.
  const std::vector<Kind> kinds = {
      {"Choose", [&](GuiApp& a, int lines) { (void)dialog_window(a, "Choose", [&] { lines_of(lines); }); }},
      {"Pick###modal.pick", [&](GuiApp& a, int lines) { (void)modal_frame(a, {"pick", "Pick"}, [&] { lines_of(lines); }); }},
  };
  struct Case {
    const char* name;
    int lines_before, lines_after;
  };
  for (const Kind& kind : kinds)
    for (const Case& c : {Case{"grows", 1, 5}, Case{"shrinks", 5, 1}}) {
      SCOPED_TRACE(std::string(kind.window) + " " + c.name);
      GuiFrames frames;
      GuiApp& app = frames.app();
      // The body reads this variable anew on each frame, so assigning to it later changes the
      // content of the same open dialog.
      int lines = c.lines_before;
      const auto body = [&](GuiApp& a, Frame&) {
        kind.draw(a, lines);
        a.dialog_windows.clear();
      };
      // A new auto-sized window needs a few frames to reach its size. Measuring earlier would take
      // the opening frames' requests for those of a steady dialog.
      for (int i = 0; i < 4; ++i) frames.run_frame_with(body);
      ImGuiWindow* w = window_named(kind.window);
      ASSERT_NE(w, nullptr);
      const float before = w->Size.y;
      // The request counter only has to stay equal or grow, so the test compares it with a sample
      // and never relies on its absolute value.
      std::uint64_t asked = app.repaint.requests();
      frames.run_frame_with(body);
      EXPECT_EQ(app.repaint.requests(), asked) << "a steady dialog asked for a frame";

      lines = c.lines_after;
      // This frame still has the old size, because the new body is measured while it is being
      // drawn. It must therefore ask for one more, and the next frame shows the fitted window.
      frames.run_frame_with(body);
      EXPECT_GT(app.repaint.requests(), asked) << "the changed body asked for no frame";
      frames.run_frame_with(body);
      const float line = ImGui::GetTextLineHeightWithSpacing();
      // Going from 1 line to 5 must add four line heights, and from 5 to 1 must take four away.
      // One pixel is allowed for rounding.
      EXPECT_NEAR(w->Size.y - before, (c.lines_after - c.lines_before) * line, 1.0f);
      // Sampled again after the fitting, so the last check covers the steady state and not the
      // request that led to it.
      asked = app.repaint.requests();
      frames.run_frame_with(body);
      EXPECT_EQ(app.repaint.requests(), asked) << "the fitted dialog kept asking for frames";
    }
}

// One row of the shortcut table: the keys and state before the frame, then the page, views and
// code expected after it. PrintTo makes a failing row show its name in place of raw bytes.
struct ShortcutCase {
  const char* name;
  std::vector<int> keys;
  bool ctrl;
  bool transfer_running;
  std::uint8_t start_page;
  std::uint8_t page;
  bool activity;
  bool settings;
  std::string room_code;  // after the frame
  friend void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.name; }
};

class Shortcuts : public ::testing::TestWithParam<ShortcutCase> {};

// Each row starts with a known code, because switching pages may keep or empty it. Ctrl+2 empties
// it when idle, so the user can type another, but keeps it while a transfer is connected.
TEST_P(Shortcuts, SwitchPagesAndViews) {
  const ShortcutCase& c = GetParam();
  GuiFrames frames;
  GuiApp& app = frames.app();
  // With a level chosen, the first-run dialog is not due and stays out of the shortcut cases.
  app.security_level = SecurityProfile::Standard;
  app.page = c.start_page;
  app.room_code = "kept-code";
  if (c.transfer_running) app.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  // The opening frames run before the keys go down, so the presses meet a window that is already
  // laid out.
  frames.settle();
  frames.press_together(c.keys, c.ctrl);
  frames.run_frame();
  EXPECT_EQ(app.page, c.page);
  EXPECT_EQ(app.show_activity, c.activity);
  EXPECT_EQ(app.show_settings, c.settings);
  EXPECT_EQ(app.room_code, c.room_code);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Shortcuts,
    ::testing::Values(
        // The first shortcut that holds acts: Send, and Activity stays closed.
        ShortcutCase{"ctrl1_with_ctrl5", {GLFW_KEY_1, GLFW_KEY_5}, true, false, PAGE_RECEIVE, PAGE_SEND, false, false,
                     "kept-code"},
        ShortcutCase{"ctrl2_running_keeps_code", {GLFW_KEY_2}, true, true, PAGE_SEND, PAGE_RECEIVE, false, false,
                     "kept-code"},
        ShortcutCase{"ctrl2_idle_empties_code", {GLFW_KEY_2}, true, false, PAGE_SEND, PAGE_RECEIVE, false, false, ""},
        ShortcutCase{"one_without_ctrl", {GLFW_KEY_1}, false, false, PAGE_RECEIVE, PAGE_RECEIVE, false, false,
                     "kept-code"},
        ShortcutCase{"ctrl5_opens_activity", {GLFW_KEY_5}, true, false, PAGE_RECEIVE, PAGE_RECEIVE, true, false,
                     "kept-code"},
        ShortcutCase{"ctrl_comma_opens_settings", {GLFW_KEY_COMMA}, true, false, PAGE_SEND, PAGE_SEND, false, true,
                     "kept-code"},
        ShortcutCase{"ctrl3_cloud_keeps_code", {GLFW_KEY_3}, true, false, PAGE_SEND, PAGE_CLOUD, false, false,
                     "kept-code"},
        ShortcutCase{"ctrl8_requests", {GLFW_KEY_8}, true, false, PAGE_SEND, PAGE_REQUESTS, false, false, "kept-code"}),
    [](const auto& info) { return std::string(info.param.name); });

// The page starts on Receive with no code set, so both the switch and the code must come from the
// one key press. The length is checked as a minimum since the code itself varies.
TEST(Shortcuts, SendGetsANewCodeWhenItHasNone) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  app.page = PAGE_RECEIVE;
  frames.settle();
  frames.press(GLFW_KEY_1, true);
  frames.run_frame();
  EXPECT_EQ(app.page, PAGE_SEND);
  EXPECT_GE(app.room_code.size(), 26u);
}

// Escape belongs to a dialog first. The frame decides early whether one is in front, and the later
// Escape step leaves the open view alone if so.
TEST(Escape, ClosesTheOpenViewOnlyWhenNoDialogIsInFront) {
  struct Case {
    const char* name;
    bool level_chosen;
    bool prompt_waiting;
    bool closes;
  };
  for (const Case& c : {Case{"no dialog", true, false, true}, Case{"confirmation waiting", true, true, false},
                        Case{"first-run dialog due", false, false, false}}) {
    SCOPED_TRACE(c.name);
    GuiFrames frames;
    GuiApp& app = frames.app();
    // Leaving the level unset is what makes the first-run dialog due in the third case.
    if (c.level_chosen) app.security_level = SecurityProfile::Standard;
    if (c.prompt_waiting) app.sas_prompts.with([](SasPrompts& p) { p.push_back(SasPrompt{.code = "12345678"}); });
    app.show_activity = true;
    frames.settle();
    frames.press(GLFW_KEY_ESCAPE);
    frames.run_frame();
    // The view was opened above, so it must be shown exactly when the case says Escape does not
    // close it.
    EXPECT_EQ(app.show_activity, !c.closes);
  }
}

// Drawing a kit item also records its key, label, state and rectangle, and tests find and aim at
// items through that record.
TEST(KitItems, AButtonIsRecordedAndClickedByItsKey) {
  GuiFrames frames;
  int clicks = 0;
  auto body = [&](GuiApp& app, Frame&) {
    app.items.clear();
    // A fixed position keeps the recorded rectangles valid for the next frame, where the pointer
    // is aimed with them.
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::Begin("kit");
    if (kit_button(app.items, "nav.send", "Send")) ++clicks;
    kit_button(app.items, "nav.cloud", "Cloud", false);
    kit_label(app.items, "Drop files or folders to add them");
    ImGui::End();
  };
  frames.run_frame_with(body);
  const KitItem* send = frames.app().items.find("nav.send");
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->label, "Send");
  EXPECT_TRUE(send->enabled);
  EXPECT_GE(send->rect.width, 40);
  EXPECT_GE(send->rect.height, 36);
  EXPECT_FALSE(frames.app().items.find("nav.cloud")->enabled);
  EXPECT_TRUE(frames.app().items.has_text("Drop files or folders to add them"));

  // Aimed by key: a press and release over the item's centre.
  const KitItem s = *send;
  // The centre comes from a copy of the item, as the body clears the list at the start of the next
  // frame and the pointer from find would no longer be good.
  frames.move_mouse(s.rect.x + s.rect.width / 2, s.rect.y + s.rect.height / 2);
  frames.run_frame_with(body);
  frames.mouse_button(true);
  frames.run_frame_with(body);
  frames.mouse_button(false);
  frames.run_frame_with(body);
  // Press and release together make one click, although the button was drawn in every frame of the
  // sequence.
  EXPECT_EQ(clicks, 1);
  // A disabled item never reports a click.
  const KitItem cloud = *frames.app().items.find("nav.cloud");
  // Five pixels inside the corner is enough to be over the item, so the missing click is due to
  // its disabled state.
  frames.move_mouse(cloud.rect.x + 5, cloud.rect.y + 5);
  frames.run_frame_with(body);
  frames.mouse_button(true);
  frames.run_frame_with(body);
  frames.mouse_button(false);
  frames.run_frame_with(body);
  // The one click is still the enabled button's, counted before.
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace quarn::gui

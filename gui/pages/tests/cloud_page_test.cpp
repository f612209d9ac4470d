// The cloud page's main panel on headless frames: the selection and item kinds, the shortcuts'
// rules, the toolbar, breadcrumbs, lane row, file list, row menu and drag and drop, and the
// shortcuts and menu over a listing the hub program on PostgreSQL gave.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/dispatch.hpp"
#include "cloud/files.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "core/auth/token_store.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_page.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::frames_until_posted;

// The fixed defaults (10 bytes, one set modification time) keep rows the same on each run. Pass
// `std::nullopt` as the time for a file that has no date.
records::Entry file(std::string name, std::uint64_t size = 10, std::optional<std::int64_t> modified = 1'700'000'000) {
  return {std::move(name), size, false, modified};
}
// A folder has size 0 and no modification time, so its row takes the same undated path as a file
// without a time.
records::Entry folder(std::string name) { return {std::move(name), 0, true, std::nullopt}; }

// Gives a pointer into `a`, or null both when nothing was written and when the action is of
// another kind. The pointer lives no longer than `a`: keep the action in a local before reading
// its fields. With a temporary, as in `as<act::Reload>(page.click(...))`, only a null test within
// the same expression is valid.
template <class T>
const T* as(const std::optional<CloudAction>& a) {
  return a ? std::get_if<T>(&*a) : nullptr;
}

// Frames of the page with what its main panel wrote kept, on a record lent to the frame loop.
class PageFrames {
 public:
  // The panel hook captures `this`, so a PageFrames has to stay where it was built. A copy would
  // carry a hook that still records into the first object.
  explicit PageFrames(ScreenSize size = {1280, 940}) : frames_(size) {
    // The tests look items up by their English text, so the language is set before anything is
    // drawn.
    set_language("en");
    // What the page asks of a hub goes to a closed port here, answered at once with a refusal.
    app().signal_url = "ws://127.0.0.1:9/ws";
    // Stands in for the page's own main panel: it draws the real one, then copies whatever action
    // it left in the slot. The slot is left filled, so the page still applies the action, and a
    // test can check both the action written and its effect on the tab.
    views_.main_panel = [this](CloudTab& t, GuiApp& a, CloudSlot& s, bool modal, bool signed_in) {
      draw_cloud_main_panel(t, a, s, modal, signed_in);
      if (s) written_.push_back(*s);
    };
  }
  GuiFrames& frames() { return frames_; }
  GuiApp& app() { return frames_.app(); }
  CloudTab& tab() { return frames_.app().cloud; }
  ItemTable& items() { return frames_.app().items; }

  // A signed-in tab whose status came, showing `entries` in `cwd`.
  // The answers of requests an earlier step started are dropped as outdated.
  void show(std::vector<records::Entry> entries, std::string cwd = {}) {
    // Without a loaded status the page shows its waiting line in place of the listing. Selection,
    // anchor, clipboard and the operation flag are left as they were, so a test that reuses the
    // page sets those itself.
    tab().status_loaded = true;
    tab().listing_busy = false;
    // A listing answer counts only when it carries the current number. Raising it makes an answer
    // still on its way stale, so it can't replace the entries set below.
    ++tab().listing_seq;
    tab().cwd = std::move(cwd);
    tab().entries = std::move(entries);
  }
  // One frame; gives what the panel wrote in it.
  std::optional<CloudAction> frame() {
    // Cleared for each frame, so the result is this frame's action and never one left over from
    // before. The log behind `written()` is not touched here.
    written_.clear();
    frames_.run_frame_with([this](GuiApp& a, Frame&) { draw(a); });
    return last();
  }
  std::optional<CloudAction> last() const {
    // An empty result means the panel wrote nothing in the last frame. Should there be several
    // actions, the latest one is given.
    if (written_.empty()) return std::nullopt;
    return written_.back();
  }
  // Every action written since `clear_written`, over several frames.
  const std::vector<CloudAction>& written() const { return all_; }
  // Call this just before the step under test, since the log otherwise still holds the actions of
  // every earlier frame.
  void clear_written() { all_.clear(); }

  // The item's centre in the last frame.
  ImVec2 centre(std::string_view id) {
    // Positions come from the item table of the last frame drawn, so draw one after changing the
    // tab and before asking. A missing item fails the test without stopping it, because gtest's
    // ASSERT macros can't be used in a function that returns a value; the caller then goes on with
    // the point (0, 0).
    const KitItem* item = items().find(id);
    EXPECT_NE(item, nullptr) << id;
    if (item == nullptr) return {};
    return {item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2};
  }
  // A click of the item (three frames), giving the last action written in them.
  std::optional<CloudAction> click(std::string_view id, int button = 0) {
    // The position is read once, before the move, so the item must have been drawn in the frame
    // before. Move, press and release get a frame each because ImGui works out hovering and clicks
    // frame by frame.
    const ImVec2 at = centre(id);
    frames_.move_mouse(at.x, at.y);
    frame();
    frames_.mouse_button(true, button);
    std::optional<CloudAction> got = frame();
    frames_.mouse_button(false, button);
    // A control may act on the press or on the release. The release's action wins if there is one;
    // otherwise the press's action is kept. An action written in the hover frame is not returned
    // and shows only in `written()`.
    if (std::optional<CloudAction> up = frame()) got = up;
    return got;
  }
  // A key pressed after a frame with every key up (ImGui sees a press only after a release).
  std::optional<CloudAction> key(int glfw_key, bool ctrl = false) {
    frame();
    frames_.press(glfw_key, ctrl);
    // Only the action of the frame with the press is returned; one written in the frame before it
    // stays in `written()`.
    return frame();
  }

  // Read anew in each frame, so a test can change it between frames.
  bool signed_in = true;
  // Overwritten by each frame with that frame's answer, so it must be read right after the frame
  // in which the button is released.
  bool sign_in_asked = false;
  // Drawn before the panel in the same window, when set (a focused text field).
  std::function<void()> before;

 private:
  void draw(GuiApp& a) {
    // The table is emptied before drawing, so a lookup finds only what this frame drew. Pointers
    // got from `find` in an earlier frame must not be used after this.
    a.items.clear();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::Begin("cloud-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    if (before) before();
    sign_in_asked = draw_cloud_tab(a.cloud, a, signed_in, views_);
    ImGui::End();
    // Runs after the page is drawn, when `written_` holds all of this frame's actions; `frame()`
    // empties it at the start of the next one.
    for (const CloudAction& w : written_) all_.push_back(w);
  }

  GuiFrames frames_;
  CloudViews views_;
  std::vector<CloudAction> written_;
  std::vector<CloudAction> all_;
};

// The tests below rely on these positions: 0 and 1 are folders, 2 to 4 are the files a, b and c,
// and 5 is the first stale row number.
std::vector<records::Entry> five_rows() {
  return {folder("docs"), folder("photos"), file("a.txt"), file("b.txt"), file("c.txt")};
}

// --- Selection and the item kinds ---

TEST(CloudSelection, ClickRules) {
  // `selection` and `anchor` are the state before the click, `row` and `mods` the click itself,
  // and the two `want` fields the state after it.
  struct Case {
    const char* what;
    std::set<std::size_t> selection;
    std::optional<std::size_t> anchor;
    std::size_t row;
    std::uint32_t mods;
    std::set<std::size_t> want;
    std::optional<std::size_t> want_anchor;
  };
  // With five rows, an anchor of 9 is clamped to row 4 for the range only: a shift click on row 1
  // selects 1 to 4 and the stored anchor stays 9. In these cases shift never moves the anchor, not
  // even from none, while a plain or ctrl click on a valid row sets it to that row. Rows 5 and 7
  // don't exist, so those clicks change neither the selection nor the anchor.
  const Case cases[] = {
      {"plain click replaces", {1, 2}, 1, 4, 0, {4}, 4},
      {"shift without anchor selects one row, no anchor", {}, std::nullopt, 2, CLICK_SHIFT, {2}, std::nullopt},
      {"shift replaces with the range", {0}, 2, 4, CLICK_SHIFT, {2, 3, 4}, 2},
      {"shift upwards", {}, 3, 1, CLICK_SHIFT, {1, 2, 3}, 3},
      {"anchor beyond the last row is clamped", {}, 9, 1, CLICK_SHIFT, {1, 2, 3, 4}, 9},
      {"ctrl+shift adds the range", {0}, 2, 4, CLICK_SHIFT | CLICK_CTRL, {0, 2, 3, 4}, 2},
      {"ctrl adds", {1}, 1, 3, CLICK_CTRL, {1, 3}, 3},
      {"ctrl on the only selected row empties, keeps the anchor", {3}, 1, 3, CLICK_CTRL, {}, 3},
      {"a stale row is ignored", {1}, 1, 5, 0, {1}, 1},
      {"a stale row with shift is ignored", {1}, 1, 7, CLICK_SHIFT, {1}, 1},
  };
  PageFrames page;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The page is shared by all cases, so entries, selection and anchor are set again before each
    // click.
    page.show(five_rows());
    page.tab().selection = c.selection;
    page.tab().anchor = c.anchor;
    apply_cloud_action(page.tab(), page.app(), act::Click{c.row, c.mods});
    EXPECT_EQ(page.tab().selection, c.want);
    EXPECT_EQ(page.tab().anchor, c.want_anchor);
  }
}

TEST(CloudSelection, ContextSelectSelectNoneAndDeleteAsk) {
  PageFrames page;
  page.show(five_rows());
  CloudTab& t = page.tab();
  // Rows 1 to 3 are selected so that the three context clicks differ: row 2 lies inside the
  // selection and keeps it, row 9 doesn't exist, and row 4 lies outside and replaces it, taking
  // the anchor along.
  t.selection = {1, 2, 3};
  t.anchor = 1;
  apply_cloud_action(t, page.app(), act::ContextSelect{2});  // selected: the menu acts on all three
  EXPECT_EQ(t.selection, (std::set<std::size_t>{1, 2, 3}));
  apply_cloud_action(t, page.app(), act::ContextSelect{9});  // stale
  EXPECT_EQ(t.selection, (std::set<std::size_t>{1, 2, 3}));
  apply_cloud_action(t, page.app(), act::ContextSelect{4});
  EXPECT_EQ(t.selection, (std::set<std::size_t>{4}));
  EXPECT_EQ(t.anchor, 4u);
  apply_cloud_action(t, page.app(), act::SelectNone{});
  EXPECT_TRUE(t.selection.empty());
  EXPECT_FALSE(t.anchor);

  // Stale rows are skipped, the rest kept in the order given.
  apply_cloud_action(t, page.app(), act::DeleteAsk{{3, 12, 0}});
  // Of rows 3, 12 and 0 only 12 is out of range, which leaves b.txt and then docs. The dialog
  // holds the entries themselves and not row numbers, so it doesn't depend on the rows keeping
  // their places.
  ASSERT_TRUE(t.delete_confirm);
  ASSERT_EQ(t.delete_confirm->size(), 2u);
  EXPECT_EQ((*t.delete_confirm)[0].name, "b.txt");
  EXPECT_EQ((*t.delete_confirm)[1].name, "docs");
  EXPECT_EQ(t.focus_request, CLOUD_FOCUS_DELETE);
  // Closed by hand, with the focus request cleared, so that the checks after the next ask can't be
  // met or broken by what this one left.
  t.delete_confirm.reset();
  t.focus_request = CLOUD_FOCUS_NONE;
  apply_cloud_action(t, page.app(), act::DeleteAsk{{5, 6}});  // none left: no dialog
  EXPECT_FALSE(t.delete_confirm);
  EXPECT_EQ(t.focus_request, CLOUD_FOCUS_NONE);
}

TEST(CloudSelection, InlineEditors) {
  PageFrames page;
  page.show(five_rows());
  CloudTab& t = page.tab();
  apply_cloud_action(t, page.app(), act::RenameSave{});  // nothing open: nothing
  EXPECT_FALSE(t.rename_row);
  // Row 7 is past the last of the five rows, so no editor opens.
  apply_cloud_action(t, page.app(), act::RenameStart{7});
  EXPECT_FALSE(t.rename_row);
  apply_cloud_action(t, page.app(), act::RenameStart{3});
  EXPECT_EQ(t.rename_row, 3u);
  EXPECT_EQ(t.rename_text, "b.txt");
  EXPECT_EQ(t.focus_request, CLOUD_FOCUS_RENAME);
  apply_cloud_action(t, page.app(), act::RenameCancel{});
  EXPECT_FALSE(t.rename_row);
  EXPECT_EQ(t.rename_text, "");

  // Leftover text is planted first, to show that opening the editor starts with an empty name.
  t.new_folder_name = "old";
  apply_cloud_action(t, page.app(), act::NewFolder{});
  EXPECT_TRUE(t.new_folder_open);
  EXPECT_EQ(t.new_folder_name, "");
  t.new_folder_name = "typed";
  apply_cloud_action(t, page.app(), act::NewFolderCancel{});
  EXPECT_FALSE(t.new_folder_open);
  EXPECT_EQ(t.new_folder_name, "");
  apply_cloud_action(t, page.app(), act::NewFolderCreate{});  // not open: nothing
  EXPECT_FALSE(t.new_folder_open);
}

// --- Shortcuts ---

TEST(CloudShortcuts, FirstRuleWins) {
  // A bare tab is enough here: `cloud_shortcut` takes the tab, the busy flag and the keys and
  // returns the action without drawing or applying it.
  CloudTab t;
  t.entries = five_rows();
  struct Case {
    const char* what;
    std::set<std::size_t> selection;
    bool busy;
    bool clip;
    CloudKeys keys;
    // The row whose name is being edited, if one is. While it is set, Escape cancels the rename
    // instead of clearing the selection, and copy gives nothing.
    std::optional<std::size_t> rename;
    std::optional<std::size_t> want_kind;  // the variant index, none for nothing
  };
  // Builds a key state with only the named keys set, so that each one below can be a constant.
  auto k = [](auto f) {
    CloudKeys keys;
    f(keys);
    return keys;
  };
  const CloudKeys copy = k([](CloudKeys& x) { x.copy = true; });
  const CloudKeys cut = k([](CloudKeys& x) { x.cut = true; });
  const CloudKeys paste = k([](CloudKeys& x) { x.paste = true; });
  const CloudKeys esc = k([](CloudKeys& x) { x.escape = true; });
  const CloudKeys enter_del = k([](CloudKeys& x) { x.enter = x.del = true; });
  const CloudKeys del = k([](CloudKeys& x) { x.del = true; });
  const CloudKeys f2 = k([](CloudKeys& x) { x.f2 = true; });
  const CloudKeys copy_cut = k([](CloudKeys& x) { x.copy = x.cut = true; });
  // Positions of the action types in the CloudAction variant. Adding, removing or moving an
  // alternative shifts them, and they must then be changed here and in the row menu test that
  // compares with 20, 22 and 23.
  constexpr std::size_t COPY = 19, CUT = 20, PASTE = 21, NONE = 18, OPEN = 5, ASK = 13, RENAME = 35, RCANCEL = 37;
  // Copy and cut work while the page is busy; paste and delete don't. Where Enter and Delete come
  // together on one file, the result is nothing although Delete alone would ask, since the Enter
  // rule is met first and ends the search. With the page busy the result is again nothing, this
  // time because delete itself is refused.
  const Case cases[] = {
      {"copy while busy", {2, 3, 4}, true, false, copy, {}, COPY},
      {"copy with nothing selected", {}, false, false, copy, {}, {}},
      {"cut", {2}, true, false, cut, {}, CUT},
      {"copy before cut", {2}, false, false, copy_cut, {}, COPY},
      {"paste with an empty clipboard", {}, false, false, paste, {}, {}},
      {"paste while busy", {}, true, true, paste, {}, {}},
      {"paste", {}, false, true, paste, {}, PASTE},
      {"escape with nothing selected", {}, false, false, esc, {}, {}},
      {"escape with a selection", {1}, false, false, esc, {}, NONE},
      {"enter on one folder", {0}, false, false, enter_del, {}, OPEN},
      {"enter on one file stops delete", {2}, false, false, enter_del, {}, {}},
      {"enter while busy leaves delete to its own rule", {2}, true, false, enter_del, {}, {}},
      {"delete", {2, 3}, false, false, del, {}, ASK},
      {"delete while busy", {2}, true, false, del, {}, {}},
      {"f2 on a folder", {0}, false, false, f2, {}, {}},
      {"f2 on a file", {3}, false, false, f2, {}, RENAME},
      {"f2 on two files", {2, 3}, false, false, f2, {}, {}},
      {"escape while renaming", {3}, false, false, esc, 3, RCANCEL},
      {"copy while renaming", {3}, false, false, copy, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.selection = c.selection;
    t.rename_row = c.rename;
    t.clipboard.clear();
    // The entry's content doesn't matter to the cases; paste only needs the clipboard not to be
    // empty.
    if (c.clip) t.clipboard.push_back({"x", "x", false});
    const std::optional<CloudAction> got = cloud_shortcut(t, c.busy, c.keys);
    // Checked first and fatally, so the index comparison below runs only when both sides have a
    // value.
    ASSERT_EQ(got.has_value(), c.want_kind.has_value());
    if (got) {
      EXPECT_EQ(got->index(), *c.want_kind);
    }
  }
  // The rows go ascending, the folder by its name.
  t.rename_row.reset();
  // The reset above is needed because the last table case left row 3 in rename, and copy gives
  // nothing then. The selection is an ordered set, so {4, 2, 3} comes out as 2, 3, 4.
  t.selection = {4, 2, 3};
  const auto copied = cloud_shortcut(t, false, copy);
  ASSERT_TRUE(as<act::Copy>(copied));
  EXPECT_EQ(as<act::Copy>(copied)->rows, (RowList{2, 3, 4}));
  t.selection = {1};
  const auto opened = cloud_shortcut(t, false, k([](CloudKeys& x) { x.enter = true; }));
  ASSERT_TRUE(as<act::OpenChild>(opened));
  EXPECT_EQ(as<act::OpenChild>(opened)->name, "photos");
}

// --- Controls ---

TEST(CloudControls, PasteHover) {
  std::vector<ItemRef> clip;
  EXPECT_FALSE(cloud_paste_hover(clip, false));
  // Thirteen entries are one more than the hover lists: it shows twelve names and then an
  // ellipsis, while its heading still counts all 13. The second argument tells a cut (Move) from a
  // copy (Copy).
  for (int i = 1; i <= 13; ++i) clip.push_back({fmt::format("dir/n{}", i), fmt::format("n{}", i), false});
  const std::string thirteen = *cloud_paste_hover(clip, true);
  std::string want = "Move 13 item(s) here:";
  for (int i = 1; i <= 12; ++i) want += fmt::format("\nn{}", i);
  EXPECT_EQ(thirteen, want + "\n\u2026");
  // Exactly twelve entries are all listed, so no ellipsis line follows.
  clip.pop_back();
  want = "Copy 12 item(s) here:";
  for (int i = 1; i <= 12; ++i) want += fmt::format("\nn{}", i);
  EXPECT_EQ(*cloud_paste_hover(clip, false), want);
}

TEST(CloudControls, ToolbarStates) {
  PageFrames page;
  page.show(five_rows());
  page.frame();
  // This pointer is good only until the next frame empties the item table, which is why paste is
  // looked up again after each later frame.
  const KitItem* paste = page.items().find("cloud.paste");
  ASSERT_NE(paste, nullptr);
  EXPECT_FALSE(paste->enabled);
  EXPECT_FALSE(page.items().has_text("0 selected"));
  // Changes to the tab show in the item table only after another frame is drawn.
  page.tab().clipboard = {{"docs", "docs", true}};
  page.tab().selection = {2, 3};
  page.frame();
  EXPECT_TRUE(page.items().find("cloud.paste")->enabled);
  EXPECT_TRUE(page.items().has_text("2 selected"));
  const std::string copy_label = page.items().find("cloud.paste")->label;
  page.tab().clipboard_cut = true;
  page.frame();
  EXPECT_EQ(page.items().find("cloud.paste")->label, copy_label);  // the hover tells them apart
  page.tab().op_busy = true;
  page.frame();
  // A running operation disables paste, the uploads, new folder, speed test, refresh and the QUIC
  // switch alike, even with a filled clipboard.
  for (const char* id : {"cloud.paste", "s3.upload_file", "s3.upload_folder", "s3.new_folder", "cloud.speedtest",
                         "common.refresh", "cloud.quic_switch"}) {
    const KitItem* item = page.items().find(id);
    ASSERT_NE(item, nullptr) << id;
    EXPECT_FALSE(item->enabled) << id;
  }
  page.tab().op_busy = false;
  page.frame();
  EXPECT_TRUE(as<act::StartSpeedTest>(page.click("cloud.speedtest")));
  close_cloud_speedtest(page.tab());  // the window it opened
  page.frame();
  EXPECT_TRUE(as<act::ToggleQuicUploads>(page.click("cloud.quic_switch")));
  EXPECT_TRUE(page.tab().quic_uploads);
  EXPECT_TRUE(as<act::NewFolder>(page.click("s3.new_folder")));
  EXPECT_TRUE(as<act::Reload>(page.click("common.refresh")));
  EXPECT_TRUE(page.tab().listing_busy);
}

TEST(CloudControls, Breadcrumbs) {
  PageFrames page;
  page.show(five_rows());
  page.frame();
  // At the root the first part is plain text: there is nowhere to go back to, so neither the root
  // button nor the up button is drawn.
  EXPECT_TRUE(page.items().has_text("Cloud/"));
  EXPECT_EQ(page.items().find("cloud.root"), nullptr);
  EXPECT_EQ(page.items().find("s3.nav_up"), nullptr);

  page.show(five_rows(), "docs/work/notes");
  page.frame();
  // The folder being shown is text and not a button; only the folders above it can be clicked.
  EXPECT_EQ(page.items().find("crumb:docs/work/notes"), nullptr);
  EXPECT_TRUE(page.items().has_text("notes"));
  struct Crumbed {
    const char* id;
    const char* path;
  };
  for (const Crumbed& c : {Crumbed{"cloud.root", ""}, Crumbed{"crumb:docs", "docs"}, Crumbed{"crumb:docs/work", "docs/work"}}) {
    // Each click really changes `cwd`, so the deep path is set again before the next crumb is
    // tried.
    page.show(five_rows(), "docs/work/notes");
    page.frame();
    const auto a = page.click(c.id);
    ASSERT_TRUE(as<act::GoTo>(a)) << c.id;
    EXPECT_EQ(as<act::GoTo>(a)->path, c.path);
    EXPECT_EQ(page.tab().cwd, c.path);
  }
  page.show(five_rows(), "docs/work/notes");
  page.frame();
  EXPECT_TRUE(as<act::GoUp>(page.click("s3.nav_up")));
  EXPECT_EQ(page.tab().cwd, "docs/work");

  // Empty parts of a path are dropped: "docs//work/" gives docs and work. Work is then the last
  // part and so plain text, while docs keeps its button with the path "docs".
  page.show(five_rows(), "docs//work/");
  page.frame();
  EXPECT_NE(page.items().find("crumb:docs"), nullptr);
  EXPECT_EQ(page.items().find("crumb:docs/work"), nullptr);
  EXPECT_TRUE(page.items().has_text("work"));
  const auto a = page.click("crumb:docs");
  ASSERT_TRUE(as<act::GoTo>(a));
  EXPECT_EQ(as<act::GoTo>(a)->path, "docs");
  // The leading, doubled and trailing slashes add no parts, so only a and b are left.
  EXPECT_EQ(cloud_crumbs("/a//b/").size(), 2u);

  // A folder name holding "##" shows whole on its button.
  page.show(five_rows(), "a##b/c");
  page.frame();
  const KitItem* odd = page.items().find("crumb:a##b");
  ASSERT_NE(odd, nullptr);
  // ImGui hides what follows "##" in a label. The hair space in the expected text breaks that pair
  // up in the drawn name, and the button must be wide enough for the whole text plus its padding
  // on both sides. The half pixel allows for rounding.
  EXPECT_GE(odd->rect.width,
            ImGui::CalcTextSize("a\u200a##b", nullptr, false).x + 2 * ImGui::GetStyle().FramePadding.x - 0.5f);
  EXPECT_TRUE(cloud_crumbs("").empty());
}

TEST(CloudControls, HttpsLane) {
  PageFrames page;
  page.show(five_rows());
  ASSERT_EQ(page.tab().http_mode, CLOUD_HTTP_UNSET);
  page.frame();
  EXPECT_EQ(page.items().find("cloud.http_mode"), nullptr);  // the section starts closed
  page.click("settings.advanced");
  EXPECT_EQ(page.items().find("cloud.http_mode")->label, "HTTP/1.1");  // unset shows as HTTP/1.1
  page.click("cloud.http_mode");
  // Drops the actions written while opening the section and the list, so the next check sees only
  // what the choice itself writes.
  page.clear_written();
  // HTTP/1.1 is what an unset mode already shows, so picking it writes no action and leaves the
  // mode unset instead of storing a value.
  page.click("cloud.http_http1");
  EXPECT_TRUE(page.written().empty());
  EXPECT_EQ(page.tab().http_mode, CLOUD_HTTP_UNSET);
  // The earlier choice closed the list, so it is opened again. Auto is stored as 0, which is a set
  // value and distinct from the unset one.
  page.click("cloud.http_mode");
  const auto a = page.click("cloud.http_auto");
  ASSERT_TRUE(as<act::SetHttpMode>(a));
  EXPECT_EQ(as<act::SetHttpMode>(a)->mode, 0);
  EXPECT_EQ(page.tab().http_mode, 0);
  page.frame();
  EXPECT_EQ(page.items().find("cloud.http_mode")->label, "Auto");
}

TEST(CloudControls, SignedOutWaitingAndSignIn) {
  PageFrames page;
  page.signed_in = false;
  page.frame();
  EXPECT_TRUE(page.items().has_text("Sign in to your quarn account to use cloud storage."));
  EXPECT_EQ(page.items().find("s3.upload_file"), nullptr);

  // Signed in, before the first status answer: the waiting line; with an error, Retry.
  PageFrames waiting;
  waiting.tab().status_busy = true;  // a request runs already
  waiting.frame();
  EXPECT_TRUE(waiting.items().has_text("connecting to your cloud\u2026"));
  EXPECT_EQ(waiting.items().find("common.retry"), nullptr);
  // The error is shown with its mark in front, and it brings the Retry button that the plain
  // waiting line doesn't have.
  waiting.tab().error = "network: refused";
  waiting.frame();
  EXPECT_TRUE(waiting.items().has_text("\u2715 network: refused"));
  EXPECT_NE(waiting.items().find("common.retry"), nullptr);
}

TEST(CloudControls, SignInLeavesTheTabAlone) {
  PageFrames page;
  page.signed_in = false;
  page.frame();
  const ImVec2 at = page.centre("cloud.signin_button");
  page.frames().move_mouse(at.x, at.y);
  page.frame();
  page.frames().mouse_button(true);
  page.frame();
  page.frames().mouse_button(false);
  page.frame();
  // Read straight after the release frame, since the next frame would overwrite it. The page only
  // reports the wish to sign in; the checks below show that no status or listing request was
  // started by the click.
  EXPECT_TRUE(page.sign_in_asked);
  EXPECT_FALSE(page.tab().status_busy);
  EXPECT_FALSE(page.tab().listing_busy);
  EXPECT_TRUE(page.tab().entries.empty());
}

// --- The file list ---

TEST(CloudList, Geometry) {
  // The sizes follow the argument only when there is room. A list height asked for with 100 comes
  // back as 160, more than was passed, while 400 gives 388; the name column likewise is 180 at 500
  // and 610 at 1000.
  EXPECT_EQ(cloud_name_column_width(500), 180);
  EXPECT_EQ(cloud_name_column_width(1000), 610);
  EXPECT_EQ(cloud_list_max_height(100), 160);
  EXPECT_EQ(cloud_list_max_height(400), 388);

  PageFrames page;
  // One row of each kind: a folder, a file without a time, and a file with one. The dash comes
  // from the undated rows.
  page.show({folder("docs"), file("undated.bin", 5, std::nullopt), file("dated.txt", 2048, 1'700'000'000)});
  page.frame();
  EXPECT_TRUE(page.items().has_text("\u2014"));
  // The time is shown in UTC down to the minute: 1,700,000,000 seconds is 22:13:20 on that day,
  // and the seconds are left off.
  EXPECT_TRUE(page.items().has_text("2023-11-14 22:13"));
  // Only a folder has the open button; the menu button is on files as well.
  EXPECT_NE(page.items().find("open:docs"), nullptr);
  EXPECT_EQ(page.items().find("open:dated.txt"), nullptr);
  EXPECT_NE(page.items().find("menu:dated.txt"), nullptr);
  // The header lines up with the rows.
  EXPECT_TRUE(page.items().has_text("Name"));
  EXPECT_TRUE(page.items().has_text("Actions"));

  page.tab().op_busy = true;
  page.frame();
  EXPECT_FALSE(page.items().find("open:docs")->enabled);
  EXPECT_FALSE(page.items().find("menu:docs")->enabled);
}

TEST(CloudList, EmptyAndLoading) {
  PageFrames page;
  page.show({});
  page.frame();
  EXPECT_TRUE(page.items().has_text("This folder is empty"));
  EXPECT_TRUE(as<act::UploadFiles>(page.click("s3.upload_file")));
  // The entries are still empty here, so this shows that the loading line takes the place of the
  // empty-folder text until the listing is answered.
  page.tab().listing_busy = true;
  page.frame();
  EXPECT_TRUE(page.items().has_text("listing\u2026"));
  EXPECT_FALSE(page.items().has_text("This folder is empty"));
}

// A folder whose listing failed is not shown as empty: the banner says what failed, and only an
// answered listing with no rows offers the empty folder's buttons.
TEST(CloudList, AFailedListingIsNotAnEmptyFolder) {
  PageFrames page;
  page.show({});
  page.tab().listing_busy = true;
  // The answer is handed to the page directly, with the current number so that it is not dropped
  // as outdated. It carries either the rows or an error; a refusal leaves the entries empty, which
  // must not be taken for an answer without rows.
  apply_cloud_message(page.tab(), page.app(),
                      msg::Listing{"", page.tab().listing_seq, std::unexpected(cloud::CloudError::refusal(500, "storage backend error"))});
  page.frame();
  EXPECT_TRUE(page.items().has_text("500: storage backend error"));
  EXPECT_TRUE(page.items().find("common.retry"));
  EXPECT_FALSE(page.items().has_text("This folder is empty"));
  EXPECT_FALSE(page.items().find("cloud-empty"));

  // Retried and answered with no rows: now the folder is empty.
  ++page.tab().listing_seq;
  // Raising the number first imitates a new request, and this message is its answer.
  apply_cloud_message(page.tab(), page.app(), msg::Listing{"", page.tab().listing_seq, std::vector<records::Entry>{}});
  page.frame();
  EXPECT_TRUE(page.items().has_text("This folder is empty"));

  // A later failure in a folder with rows keeps them in sight under the banner.
  ++page.tab().listing_seq;
  apply_cloud_message(page.tab(), page.app(), msg::Listing{"", page.tab().listing_seq, five_rows()});
  ++page.tab().listing_seq;
  // The failed answer sets the error but leaves the five rows of the last good listing in place.
  apply_cloud_message(page.tab(), page.app(),
                      msg::Listing{"", page.tab().listing_seq, std::unexpected(cloud::CloudError::refusal(500, "storage backend error"))});
  page.frame();
  EXPECT_TRUE(page.items().has_text("500: storage backend error"));
  EXPECT_TRUE(page.items().find("row:a.txt") || page.items().has_text("a.txt"));
}

TEST(CloudList, TenThousandRowsDrawOnlyWhatShows) {
  PageFrames page;
  std::vector<records::Entry> many;
  for (int i = 0; i < 10'000; ++i) many.push_back(file(fmt::format("f{:05}.bin", i)));
  // The vector is moved in, so `many` must not be read after this.
  page.show(std::move(many));
  page.frame();
  std::size_t rows = 0;
  for (const KitItem& item : page.items().items())
    if (item.id.starts_with("row:")) ++rows;
  // The lower bound shows that the list was drawn at all; the upper one, far below 10,000, shows
  // that rows out of sight are skipped. Both are loose, so that small changes of row height don't
  // break the test.
  EXPECT_GT(rows, 5u);
  EXPECT_LT(rows, 60u);
}

TEST(CloudList, ClicksAndDoubleClicks) {
  PageFrames page;
  page.show(five_rows());
  page.frame();
  const auto one = page.click("row:b.txt");
  ASSERT_TRUE(as<act::Click>(one));
  EXPECT_EQ(as<act::Click>(one)->row, 3u);
  EXPECT_EQ(page.tab().selection, (std::set<std::size_t>{3}));
  // The second click within the double-click time opens the folder or downloads the file.
  page.clear_written();
  page.click("row:docs");
  // The pointer is not moved between the two presses, because ImGui counts a double click only
  // when they are close in both time and place. `written()` is searched because the first click of
  // the pair writes its own action too.
  page.frames().mouse_button(true);
  page.frame();
  page.frames().mouse_button(false);
  page.frame();
  bool opened = false;
  for (const CloudAction& a : page.written())
    if (const auto* o = std::get_if<act::OpenChild>(&a)) opened = o->name == "docs";
  EXPECT_TRUE(opened);
}

// --- The row menu ---

class CloudMenu : public ::testing::Test {
 protected:
  // The first frame gives the row its current position after `show()`. Button 1 is ImGui's right
  // button. The last frame draws the open menu, so its entries can be found by the caller.
  void open_menu(const std::string& row) {
    page.frame();
    page.click("row:" + row, 1);
    page.frame();
  }
  PageFrames page;
};

TEST_F(CloudMenu, UnselectedRowActsAlone) {
  // Here d.txt is row 4, outside the selected rows 1 to 3.
  page.show({folder("docs"), file("a.txt"), file("b.txt"), file("c.txt"), file("d.txt")});
  page.tab().selection = {1, 2, 3};
  open_menu("d.txt");
  EXPECT_EQ(page.tab().selection, (std::set<std::size_t>{4}));  // ContextSelect
  const KitItem* del = page.items().find("common.delete");
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->label, "Delete");
  EXPECT_NE(page.items().find("s3.rename"), nullptr);
  EXPECT_NE(page.items().find("s3.download"), nullptr);
  // The copy takes only row 4: the right click had already replaced the selection, so the three
  // earlier rows play no part.
  const auto copy = page.click("cloud.copy");
  ASSERT_TRUE(as<act::Copy>(copy));
  EXPECT_EQ(as<act::Copy>(copy)->rows, (RowList{4}));
}

TEST_F(CloudMenu, SelectedRowActsOnTheSelection) {
  page.show({folder("docs"), file("a.txt"), file("b.txt"), file("c.txt"), file("d.txt")});
  page.tab().selection = {3, 1, 2};
  open_menu("b.txt");
  EXPECT_EQ(page.tab().selection, (std::set<std::size_t>{1, 2, 3}));
  EXPECT_EQ(page.items().find("common.delete")->label, "Delete 3 items");
  struct Entry {
    const char* id;
    std::size_t kind;
  };
  // The numbers are positions in the CloudAction variant, as in the shortcut test, and move with
  // it.
  for (const Entry& e : {Entry{"cloud.cut", 20}, Entry{"cloud.move_to", 22}, Entry{"cloud.copy_to", 23}}) {
    // Choosing an entry closes the menu, so it is opened anew for each one. The selection stays at
    // three rows, as the clicked row belongs to it.
    open_menu("b.txt");
    const auto a = page.click(e.id);
    ASSERT_TRUE(a) << e.id;
    EXPECT_EQ(a->index(), e.kind);
    std::visit(
        [&](const auto& v) {
          // Compares the rows only for actions that have them; for the other alternatives the
          // branch isn't compiled, so one lambda can visit the whole variant.
          if constexpr (requires { v.rows; }) {
            EXPECT_EQ(v.rows, (RowList{1, 2, 3})) << e.id;
          }
        },
        *a);
    page.tab().picker.reset();  // the picker Move to… and Copy to… opened
  }
  open_menu("b.txt");
  const auto share = page.click("cloud.share");  // a single-entry item: the clicked row
  ASSERT_TRUE(as<act::ShareOpen>(share));
  EXPECT_EQ(as<act::ShareOpen>(share)->row, 2u);
  page.tab().share_target.reset();  // the share dialog it opened
  open_menu("b.txt");
  page.click("common.delete");
  ASSERT_TRUE(page.tab().delete_confirm);
  EXPECT_EQ(page.tab().delete_confirm->size(), 3u);
  // The dialog lists the selection in row order, so it begins with a.txt although the menu was
  // opened on b.txt.
  EXPECT_EQ(page.tab().delete_confirm->front().name, "a.txt");
}

TEST_F(CloudMenu, FolderOffersZipAndEachAndNoRename) {
  page.show({folder("docs"), file("a.txt")});
  open_menu("docs");
  // A folder has two ways to be downloaded, as a zip or file by file, in place of the single
  // download of a file, and it can't be renamed.
  EXPECT_NE(page.items().find("cloud.download_zip"), nullptr);
  EXPECT_NE(page.items().find("cloud.download_each"), nullptr);
  EXPECT_EQ(page.items().find("s3.download"), nullptr);
  EXPECT_EQ(page.items().find("s3.rename"), nullptr);
  const auto zip = page.click("cloud.download_zip");
  ASSERT_TRUE(as<act::DownloadZip>(zip));
  EXPECT_EQ(as<act::DownloadZip>(zip)->row, 0u);
  // The "•••" button opens the same menu.
  page.frame();
  page.click("menu:a.txt");
  page.frame();
  EXPECT_NE(page.items().find("s3.rename"), nullptr);
  const auto rename = page.click("s3.rename");
  ASSERT_TRUE(as<act::RenameStart>(rename));
  // Clicking the entry both writes the action and applies it: the editor is open on row 1.
  EXPECT_EQ(page.tab().rename_row, 1u);
}

// --- Drag and drop ---

// A page and a drag of the mouse over it.
struct DragPage {
  // Press on `from`, move in steps onto `to` and release there (Ctrl held at release or not).
  void drag(const std::string& from, const std::string& to, bool ctrl) {
    page.frame();
    // Both centres are taken before the drag begins, so `from` and `to` must be visible in the
    // same frame.
    const ImVec2 a = page.centre(from), b = page.centre(to);
    page.frames().move_mouse(a.x, a.y);
    page.frame();
    page.frames().mouse_button(true);
    page.frame();
    // ImGui starts a drag only once the pointer has moved some way with the button held, and it
    // finds the target from the frames in which the pointer is over it. One jump could miss
    // either. Six even steps bring the pointer exactly onto `to`: a distance of 60 moves 10 per
    // frame.
    for (int i = 1; i <= 6; ++i) {
      page.frames().move_mouse(a.x + (b.x - a.x) * i / 6, a.y + (b.y - a.y) * i / 6);
      page.frame();
    }
    page.frame();
    // Forgets the press and the way over, so `dropped()` sees only what the release brings.
    page.clear_written();
    // Ctrl goes down only now, at the end of the drag, so the case covers the key's state at the
    // drop and not at the press.
    if (ctrl) page.frames().press(GLFW_KEY_LEFT_CONTROL, true);
    page.frames().mouse_button(false);
    page.frame();
    page.frame();
  }
  // Gives a copy of the first drop written since the release, or nothing if the release wrote
  // none.
  std::optional<act::DropInto> dropped() const {
    for (const CloudAction& w : page.written())
      if (const auto* d = std::get_if<act::DropInto>(&w)) return *d;
    return std::nullopt;
  }
  PageFrames page;
};

// Lets the TEST_F bodies name `page`, `drag` and `dropped` directly. The per-case test uses
// DragPage as a local object instead, to get a fresh page in each round of its loop.
class CloudDrag : public ::testing::Test, protected DragPage {};

// One page per case: the drop starts a job whose end reloads the folder, and a page busy with that
// takes no drop.
TEST(CloudDragCases, OntoASiblingFolderMovesOrCopies) {
  for (const bool ctrl : {false, true}) {
    SCOPED_TRACE(ctrl ? "copy" : "move");
    DragPage c;
    // Being in "home" shows how paths are made: the target photos becomes "home/photos" and the
    // dragged file "home/a.txt".
    c.page.show({folder("docs"), folder("photos"), file("a.txt")}, "home");
    c.page.tab().selection.clear();
    c.drag("row:a.txt", "row:photos", ctrl);
    const std::optional<act::DropInto> d = c.dropped();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dest, "home/photos");
    ASSERT_EQ(d->items.size(), 1u);
    EXPECT_EQ(d->items[0], (ItemRef{"home/a.txt", "a.txt", false}));
    EXPECT_EQ(d->copy, ctrl);
  }
}

TEST_F(CloudDrag, TheSelectionGoesOntoABreadcrumb) {
  page.show({folder("docs"), file("a.txt"), file("b.txt")}, "top/mid");
  // The dragged row, 2, is part of the selection, so both files go along, in row order.
  page.tab().selection = {1, 2};
  drag("row:b.txt", "crumb:top", false);
  const std::optional<act::DropInto> d = dropped();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dest, "top");
  ASSERT_EQ(d->items.size(), 2u);
  EXPECT_EQ(d->items[0].path, "top/mid/a.txt");
  EXPECT_EQ(d->items[1].path, "top/mid/b.txt");
}

TEST_F(CloudDrag, OntoItselfNothing) {
  page.show({folder("docs"), folder("photos"), file("a.txt")});
  // A folder can't be moved into itself, so no drop is written. The page therefore stays idle and
  // can be used again for the next drag.
  drag("row:docs", "row:docs", false);
  EXPECT_FALSE(dropped());
  // A folder with the folder it sits in dragged onto that folder's crumb: it is there already.
  page.show({folder("docs"), file("a.txt")}, "top/mid");
  // The folder lies at "top/mid/docs" and the crumb stands for "top", one level above the folder
  // shown, so this release does write a drop.
  drag("row:docs", "crumb:top", false);
  ASSERT_TRUE(dropped());
}

// --- Over a real listing ---

class CloudPageAtHub : public cloud::test::CloudHubTest {
 protected:
  void TearDown() override {
    // The page goes first, while the stored sign-in and the environment set by the members are
    // still there.
    page_.reset();
    EXPECT_TRUE(auth::sign_out());
    CloudHubTest::TearDown();
  }
  bool frames_until(const std::function<bool()>& done) {
    // Draws frames until `done` holds, for 60 seconds at most. Callers assert the result, as going
    // on after a timeout would read a half-loaded tab.
    return frames_until_posted(page_->app().repaint, [&] { page_->frame(); }, done, std::chrono::seconds(60));
  }
  // Looks rows up by name so that the test doesn't depend on the order in which the hub lists
  // them. Empty if the name is not listed, so dereference it only once the listing is known to be
  // complete.
  std::optional<std::size_t> row_of(const std::string& name) {
    for (std::size_t i = 0; i < page_->tab().entries.size(); ++i)
      if (page_->tab().entries[i].name == name) return i;
    return std::nullopt;
  }

  // Must stay ahead of `config_`, whose value is built from this directory's path: members are
  // constructed in the order they are declared.
  quarn::testing::TempDir dir_{"quarn-cloud-page"};
  quarn::testing::ScopedEnv no_wait_{"QUARN_CLOUD_BUSY_RETRY_SECS", "0"};
  quarn::testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", dir_.path() + "/config"};
  // Optional so that the test can build the page after the sign-in is stored, and TearDown can
  // destroy it before signing out.
  std::optional<PageFrames> page_;
};

TEST_F(CloudPageAtHub, ShortcutsAndMenuOverAListing) {
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  ASSERT_TRUE(quarn::testing::store_sign_in(hub.token("page-user"), hub.issuer));
  page_.emplace();
  PageFrames& page = *page_;
  // Replaces the closed port set by the constructor before any frame is drawn, so the page's
  // requests go to the hub.
  page.app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub.port);
  // A client of the test's own puts the folders and files in place. No frame has been drawn yet,
  // so the page's first listing should already hold all five.
  const cloud::CloudClient client = cloud_client_for(page.tab(), page.app().signal_url, CipherPolicy{});
  for (const char* dir : {"docs", "photos"}) {
    auto made = run(cloud::cloud_mkdir(client, dir));
    ASSERT_TRUE(made) << made.error().display();
  }
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const std::string local = dir_.path() + "/" + name;
    std::ofstream(local) << "bytes of " << name;
    auto sent = run(cloud::dispatch_upload(nullptr, local, name, client));
    ASSERT_TRUE(sent) << sent.error().display();
  }
  ASSERT_TRUE(frames_until([&] {
    return page.tab().status_loaded && !page.tab().listing_busy && page.tab().entries.size() == 5;
  })) << page.tab().error.value_or("no error");
  // These row numbers are used to the end of the test, also after the listing has been left and
  // loaded again, so the folder's contents must not change in between.
  const std::size_t docs = *row_of("docs"), a = *row_of("a.txt"), b = *row_of("b.txt"), c = *row_of("c.txt");

  // Ctrl+C with three rows while a listing loads: copied.
  page.tab().selection = {a, b, c};
  apply_cloud_action(page.tab(), page.app(), act::Reload{});
  // The hub answers fast; a newer request taken to be in flight keeps the listing loading until
  // this test lets it end (the answer that came is then outdated and dropped).
  ++page.tab().listing_seq;
  ASSERT_TRUE(page.tab().listing_busy);
  const auto copied = page.key(GLFW_KEY_C, true);
  ASSERT_TRUE(as<act::Copy>(copied));
  // Copy gives its rows ascending, while a, b and c have whatever places the hub's order gave
  // them, hence the sort.
  RowList three{a, b, c};
  std::sort(three.begin(), three.end());
  EXPECT_EQ(as<act::Copy>(copied)->rows, three);
  // Ctrl+V: an empty clipboard or busy does nothing.
  page.tab().clipboard.clear();
  // The copy before this filled the clipboard, so it had to be emptied to try the empty case.
  EXPECT_FALSE(page.key(GLFW_KEY_V, true));
  // Cut where it lies: the paste moves nothing, so the folder keeps its rows.
  page.tab().clipboard = {{"docs", "docs", true}};
  page.tab().clipboard_cut = true;
  // Checked before and after the key press: had the listing ended, the paste would have been
  // allowed and the refusal would prove nothing about being busy.
  ASSERT_TRUE(page.tab().listing_busy);
  EXPECT_FALSE(page.key(GLFW_KEY_V, true));
  ASSERT_TRUE(page.tab().listing_busy);
  // The request pretended above has no answer coming, so a real one is needed to bring the page
  // out of its busy state.
  apply_cloud_action(page.tab(), page.app(), act::Reload{});
  ASSERT_TRUE(frames_until([&] { return !cloud_busy(page.tab()); }));
  ASSERT_EQ(page.tab().entries.size(), 5u);
  EXPECT_TRUE(as<act::Paste>(page.key(GLFW_KEY_V, true)));
  // The paste runs as a transfer, so its notice is final only when the transfer list is empty and
  // the page is idle again.
  ASSERT_TRUE(frames_until([&] { return page.tab().transfers.empty() && !cloud_busy(page.tab()); }));
  EXPECT_EQ(page.tab().notice.value_or("-"), "Nothing to paste here.");

  // Enter on one folder opens it; on one file nothing, and Delete in that frame is ignored.
  page.tab().selection = {a};
  page.frame();
  // Both keys go down in the same frame, after one with every key up, so the Enter rule and the
  // Delete rule meet.
  page.frames().press_together({GLFW_KEY_ENTER, GLFW_KEY_DELETE});
  EXPECT_FALSE(page.frame());
  EXPECT_FALSE(page.tab().delete_confirm);
  // F2: nothing on a folder, the rename on a file.
  page.tab().selection = {docs};
  EXPECT_FALSE(page.key(GLFW_KEY_F2));
  page.tab().selection = {b};
  EXPECT_TRUE(as<act::RenameStart>(page.key(GLFW_KEY_F2)));
  EXPECT_EQ(page.tab().rename_row, b);
  // The row is still selected, yet Escape ends the rename first and doesn't clear the selection.
  EXPECT_TRUE(as<act::RenameCancel>(page.key(GLFW_KEY_ESCAPE)));
  // Escape with nothing selected: nothing.
  page.tab().selection.clear();
  EXPECT_FALSE(page.key(GLFW_KEY_ESCAPE));
  // A text field with the focus takes every key.
  std::string typed;
  page.before = [&] {
    char buf[64] = {};
    // Asked for in every frame, because Escape and Enter end ImGui's text input, and the keys
    // tried after them would otherwise reach the page with no field active.
    ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##field", buf, sizeof buf);
  };
  page.frame();
  // With one folder selected Enter and Delete would each have an effect, so getting nothing shows
  // that the field held them back.
  page.tab().selection = {docs};
  for (const int key : {GLFW_KEY_ESCAPE, GLFW_KEY_DELETE, GLFW_KEY_F2, GLFW_KEY_ENTER}) EXPECT_FALSE(page.key(key)) << key;
  EXPECT_FALSE(page.key(GLFW_KEY_C, true));
  page.before = nullptr;
  // With the field no longer drawn, ImGui needs frames to let go of it before the page gets the
  // keys again.
  page.frame();
  page.frame();
  page.tab().selection = {docs};
  const auto opened = page.key(GLFW_KEY_ENTER);
  ASSERT_TRUE(as<act::OpenChild>(opened));
  EXPECT_EQ(page.tab().cwd, "docs");
  ASSERT_TRUE(frames_until([&] { return !page.tab().listing_busy; }));
  EXPECT_TRUE(page.tab().entries.empty());

  // Back at the root: the menu of an unselected row while three others are selected.
  apply_cloud_action(page.tab(), page.app(), act::GoUp{});
  ASSERT_TRUE(frames_until([&] { return !page.tab().listing_busy && page.tab().entries.size() == 5; }));
  // Every row but photos and c.txt is selected, so the right click falls outside the selection and
  // must act on c.txt alone, leaving the other three out of the delete question.
  page.tab().selection = {a, b, docs};
  page.frame();
  page.click("row:c.txt", 1);
  page.frame();
  EXPECT_EQ(page.items().find("common.delete")->label, "Delete");
  page.click("common.delete");
  ASSERT_TRUE(page.tab().delete_confirm);
  ASSERT_EQ(page.tab().delete_confirm->size(), 1u);
  EXPECT_EQ(page.tab().delete_confirm->front().name, "c.txt");
}

}  // namespace
}  // namespace quarn::gui

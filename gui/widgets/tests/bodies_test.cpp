// The shared bodies on headless frames: what each draws and records, and what its controls set.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/bodies/storage_bodies.hpp"
#include "gui/widgets/bodies/value_bodies.hpp"
#include "gui/widgets/dialog_keys.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Frames whose body draws `draw` inside one window at the top left.
struct BodyFrames {
  GuiFrames f;
  // Set by a test before its first frame, since calling an empty std::function throws. It runs
  // again in each frame, so whatever it captures by reference has to outlive the last one.
  std::function<void(ItemTable&)> draw;
  void frame() {
    f.run_frame_with([&](GuiApp& app, Frame&) {
      // Emptied first, so after a frame the table holds that frame's records alone. Pointers from
      // an earlier find() are dead from here on.
      app.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      // Wide enough to leave more than 800 for the content, the figure that the tests of
      // full-width items compare with.
      ImGui::SetNextWindowSize(ImVec2(900, 400));
      ImGui::Begin("bodies");
      draw(app.items);
      ImGui::End();
    });
  }
  const ItemTable& items() { return f.app().items; }
  // Aims at the centre of the rectangle the previous frame recorded, so a frame has to be drawn
  // before this is called. What a test reads afterwards is the second of the two frames drawn
  // here.
  void hover(std::string_view id) {
    const KitItem* item = items().find(id);
    // A fatal failure returns from this helper alone; the calling test carries on.
    ASSERT_NE(item, nullptr) << id;
    f.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    frame();
    frame();
  }
  // The harness gets a callback that draws a frame, so the body sees the mouse input the click is
  // made of. CloudConnectionRow relies on the answer being false when no item has this id.
  bool click(std::string_view id) { return f.click(id, [&] { frame(); }); }
};

TEST(SidebarNavItem, CollapsedShowsTheIconAloneWithTheLabelAsTooltipAndExpandedShowsTheLabel) {
  for (const bool collapsed : {true, false}) {
    SCOPED_TRACE(collapsed ? "collapsed" : "expanded");
    BodyFrames b;
    NavItemResponse last;
    int clicks = 0;
    b.draw = [&](ItemTable& items) {
      last = sidebar_nav_item(items, "nav.send", false, collapsed, "\u2B06", "Send");
      // Counted and not just stored: a later frame overwrites last, and a click reported in two
      // frames would show up as 2.
      if (last.clicked) ++clicks;
    };
    b.frame();
    // Points into the table, so everything about the item is checked before hover() draws another
    // frame.
    const KitItem* item = b.items().find("nav.send");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->rect.height, 34);
    EXPECT_EQ(item->rect.width, last.rect.width);
    EXPECT_GT(item->rect.width, 800);  // the full width of the window's content
    EXPECT_EQ(item->label, "Send");
    // Expanded, the label is drawn; collapsed, it appears only as the hovered row's tooltip.
    EXPECT_EQ(b.items().has_text("Send"), !collapsed);
    b.hover("nav.send");
    EXPECT_TRUE(last.hovered);
    // Collapsed, this text can come from the tooltip alone, as the check before the hover found
    // none. Expanded, the row's own label satisfies it too.
    EXPECT_TRUE(b.items().has_text("Send"));
    EXPECT_TRUE(b.click("nav.send"));
    EXPECT_EQ(clicks, 1);
  }
}

TEST(HostFilesHeader, DownloadAllIsOfferedWhileSomeFileIsNeitherSavedNorRequested) {
  struct Case {
    const char* name;
    // Two flags for each file, saved and requested. The button is expected to be enabled as soon
    // as one pair is {false, false}; an empty list has no such pair, so it stays disabled.
    std::vector<HostFileFlags> files;
    bool enabled;
  };
  const Case cases[] = {
      {"every file saved or requested", {{true, false}, {false, true}, {true, true}}, false},
      {"one file still to ask for", {{true, false}, {false, false}}, true},
      {"no files", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFrames b;
    bool download_all = false;
    b.draw = [&](ItemTable& items) { host_files_header(items, c.files, download_all); };
    b.frame();
    EXPECT_TRUE(b.items().has_text("Files on the host \u2014 click Download:"));
    const KitItem* button = b.items().find("client.download_all");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->enabled, c.enabled);
    // The disabled button is clicked as well, and then download_all has to stay false.
    b.click("client.download_all");
    EXPECT_EQ(download_all, c.enabled);
  }
}

TEST(TransferStopButton, SpeaksForTheCurrentRoleElseTheStoredOne) {
  using R = TransferRole;
  struct Case {
    R current, stored;
    const char* key;
  };
  // The current role decides unless it is None: {Receiving, Hosting} disconnects although the
  // stored role is Hosting. {None, Hosting} falls back to the stored role and stops hosting, and
  // with None twice the button is the client's.
  const Case cases[] = {
      {R::Hosting, R::Receiving, "host.stop"},         {R::Hosting, R::None, "host.stop"},
      {R::Receiving, R::Hosting, "client.disconnect"}, {R::None, R::Receiving, "client.disconnect"},
      {R::None, R::Hosting, "host.stop"},              {R::None, R::None, "client.disconnect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    BodyFrames b;
    bool stop = false;
    b.draw = [&](ItemTable& items) { transfer_stop_button(items, c.current, c.stored, stop); };
    b.frame();
    const KitItem* button = b.items().find(c.key);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->label, std::string(c.key) == "host.stop" ? "Stop hosting" : "Disconnect");
    // Drawing the button must not set the flag; the click below has to.
    EXPECT_FALSE(stop);
    b.click(c.key);
    EXPECT_TRUE(stop);
  }
}

TEST(RunningStripActivityButton, OpensTheActivityPageAndClearsTheOtherTwo) {
  BodyFrames b;
  // The other two pages start as open, so that clearing them can be seen at all.
  bool activity = false, start = true, speedtest = true;
  b.draw = [&](ItemTable& items) { running_strip_activity_button(items, activity, start, speedtest); };
  b.frame();
  EXPECT_FALSE(activity);
  b.click("activity.open");
  EXPECT_TRUE(activity);
  EXPECT_FALSE(start);
  EXPECT_FALSE(speedtest);
}

TEST(NoticesHeaderRow, DismissAnswersTheClick) {
  BodyFrames b;
  int dismissed = 0;
  // Adds 1 for each frame that answers, so a final count of 1 also shows that one click is not
  // answered twice.
  b.draw = [&](ItemTable& items) { dismissed += notices_header_row(items, Rgba{220, 160, 40, 255}) ? 1 : 0; };
  b.frame();
  EXPECT_TRUE(b.items().has_text("\u26A0"));
  EXPECT_TRUE(b.items().has_text("Some items weren't transferred:"));
  EXPECT_EQ(dismissed, 0);
  b.click("common.dismiss");
  EXPECT_EQ(dismissed, 1);
}

TEST(CloudConnectionRow, RetryShowsOnlyWithAnError) {
  for (const bool failed : {false, true}) {
    BodyFrames b;
    const std::optional<std::string> error = failed ? std::optional<std::string>("network: refused") : std::nullopt;
    int retries = 0;
    b.draw = [&](ItemTable& items) { retries += cloud_connection_row(items, error, nullptr, "common.retry") ? 1 : 0; };
    b.frame();
    EXPECT_TRUE(b.items().has_text("connecting to your cloud\u2026"));
    EXPECT_EQ(b.items().has_text("\u2715 network: refused"), failed);
    // Without an error there is no retry button: the click finds nothing, answers false, and the
    // count stays 0.
    EXPECT_EQ(b.click("common.retry"), failed);
    EXPECT_EQ(retries, failed ? 1 : 0);
  }
}

TEST(CloudViewTabs, TheShownViewIsSelectedAndAClickAsksForTheOther) {
  BodyFrames b;
  std::optional<CloudView> chosen;
  b.draw = [&](ItemTable& items) {
    // Stored when a frame has an answer and left alone otherwise, so an empty answer from a later
    // frame does not wipe the choice. The question tests below keep their answers in the same way.
    if (auto c = cloud_view_tabs(items, false, 3, Rgba{90, 140, 255, 255})) chosen = c;
  };
  b.frame();
  const KitItem* shares = b.items().find("cloud.shared_links_count");
  ASSERT_NE(shares, nullptr);
  // The count handed to the tabs, 3, is part of the label, so the item is looked up by its key.
  EXPECT_EQ(shares->label, "Shared links (3)");
  b.click("cloud.shared_links_count");
  EXPECT_EQ(chosen, CloudView::Shares);
}

TEST(PlanLine, ThePlanInCapitalsAndTheFileLimitOnlyWhenKnown) {
  for (const bool known : {true, false}) {
    BodyFrames b;
    const std::optional<std::string> limit = known ? std::optional<std::string>("2 GB") : std::nullopt;
    b.draw = [&](ItemTable& items) { plan_line(items, "straße", limit); };
    b.frame();
    // The capitals have to go beyond ASCII: ß turns into the two letters SS, which a conversion
    // byte by byte would not give.
    EXPECT_TRUE(b.items().has_text("Plan: STRASSE"));
    EXPECT_EQ(b.items().has_text("\u00b7 Max file size: 2 GB"), known);
    // The number of texts shows that an unknown limit leaves no placeholder behind: two texts with
    // it, one without.
    EXPECT_EQ(b.items().texts().size(), known ? 2u : 1u);
  }
}

TEST(SharesTableHeader, SixCellsAtTheirWidthsOnOneRow) {
  BodyFrames b;
  ImVec2 size;
  b.draw = [&](ItemTable& items) {
    shares_table_header(items, 200);
    // Read inside the draw function, while the header is still ImGui's last item.
    size = ImGui::GetItemRectSize();
  };
  b.frame();
  // The first column is as wide as the 200 passed in and the other five are fixed, 699 together.
  EXPECT_EQ(size.x, 200 + 120 + 120 + 130 + 44 + 85);
  EXPECT_EQ(size.y, 24);
  // The fifth column has no title but still records its empty text, so six cells give six entries.
  const std::vector<std::string> titles = {"Shared item", "Access", "Downloads", "Expiry", "", "Actions"};
  EXPECT_EQ(b.items().texts(), titles);
}

TEST(BoundedScrollArea, GrowsWithItsContentUpToTheBoundThenScrolls) {
  struct Case {
    int rows;
    bool bounded;
  };
  for (const Case c : {Case{2, false}, Case{40, true}}) {
    SCOPED_TRACE(c.rows);
    BodyFrames b;
    ImVec2 area;
    float spacing = 0;
    b.draw = [&](ItemTable&) {
      bounded_scroll_area("list", 0, 150, [&] {
        for (int i = 0; i < c.rows; ++i) ImGui::Dummy(ImVec2(10, 20));
        // Taken from the style inside the area, so the expected height follows whatever spacing is
        // in force there.
        spacing = ImGui::GetStyle().ItemSpacing.y;
      });
      area = ImGui::GetItemRectSize();
    };
    // area is overwritten in each frame, so the checks see the size of the second one.
    b.frame();
    b.frame();
    // A column of n rows has n - 1 gaps, hence one spacing is taken off. With a spacing of 8, two
    // rows need 2 * 28 - 8 = 48 and stay under the bound; forty need 40 * 28 - 8 = 1112 and are
    // held at 150.
    const float content = (20 + spacing) * static_cast<float>(c.rows) - spacing;
    EXPECT_EQ(area.y, c.bounded ? 150 : content);
    EXPECT_GT(area.x, 800);
  }
}

TEST(RevokeShareText, TheEnglishStandsInEveryLanguage) {
  const std::string english = "People with the link to \u201c/docs/a b.pdf\u201d will no longer be able to download it.";
  for (const char* language : {"de", "fr", "en"}) {
    set_language(language);
    EXPECT_EQ(revoke_share_text("/docs/a b.pdf"), english) << language;
  }
  set_language("de");
  EXPECT_NE(translate_or("common.cancel", "Cancel"), "Cancel");  // the catalog is in use
  // The language outlives the test, so it goes back to English for the tests after this one that
  // compare English labels.
  set_language("en");
}

// A question's buttons as plain kit buttons, the keys read when none of them has the focus.
QuestionButtons plain_buttons(ItemTable& items) {
  QuestionButtons b;
  // The first-focus flag and the colour are dropped here. The table is held by reference, so the
  // result must not outlive the draw call it was made for.
  b.button = [&items](std::string_view key, std::string_view label, bool, std::optional<Rgba>) {
    return kit_button(items, key, label);
  };
  b.keys = [] { return dialog_key_actions({}); };
  return b;
}

TEST(RevokeShareBody, ShowsTheEnglishInGermanAndAnswersButtonsEnterAndEscape) {
  struct Case {
    const char* name;
    std::function<void(BodyFrames&)> act;
    std::optional<RevokeChoice> choice;
  };
  // Each case starts from an unanswered question and does one thing. The first draws one more
  // frame without input, to show that the body does not answer by itself.
  const Case cases[] = {
      {"nothing", [](BodyFrames& b) { b.frame(); }, std::nullopt},
      {"Revoke", [](BodyFrames& b) { b.click("cloud.share_revoke"); }, RevokeChoice::Revoke},
      {"Cancel", [](BodyFrames& b) { b.click("common.cancel"); }, RevokeChoice::Cancel},
      {"Enter", [](BodyFrames& b) { b.f.press(GLFW_KEY_ENTER); b.frame(); }, RevokeChoice::Revoke},
      {"Escape", [](BodyFrames& b) { b.f.press(GLFW_KEY_ESCAPE); b.frame(); }, RevokeChoice::Cancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFrames b;
    set_language("de");  // after the window's start, which sets the language of its settings
    std::optional<RevokeChoice> choice;
    b.draw = [&](ItemTable& items) {
      if (auto answer = revoke_share_body(items, "/docs/a b.pdf", plain_buttons(items))) choice = answer;
    };
    b.frame();
    EXPECT_TRUE(b.items().has_text("People with the link to \u201c/docs/a b.pdf\u201d will no longer be able to download it."));
    ASSERT_NE(b.items().find("cloud.share_revoke"), nullptr);
    EXPECT_NE(b.items().find("common.cancel")->label, "Cancel");  // the buttons speak German
    // Checked before the case acts, so the answer compared below must come from its click or key.
    EXPECT_FALSE(choice);
    c.act(b);
    EXPECT_EQ(choice, c.choice);
  }
  // Undoes the German set inside the loop, since later tests expect English texts.
  set_language("en");
}

TEST(DownloadConflictBody, NamesTheItemShowsTheDetailAndAnswersButtonsEnterAndEscape) {
  struct Case {
    const char* name;
    std::function<void(BodyFrames&)> act;
    std::optional<DownloadChoice> choice;
  };
  // Enter has to pick Keep both, the same button that first_focus names below, and not Replace,
  // which is listed first.
  const Case cases[] = {
      {"Replace", [](BodyFrames& b) { b.click("cloud.download_replace"); }, DownloadChoice::Replace},
      {"Keep both", [](BodyFrames& b) { b.click("cloud.download_keep_both"); }, DownloadChoice::KeepBoth},
      {"Cancel", [](BodyFrames& b) { b.click("common.cancel"); }, DownloadChoice::Cancel},
      {"Enter", [](BodyFrames& b) { b.f.press(GLFW_KEY_ENTER); b.frame(); }, DownloadChoice::KeepBoth},
      {"Escape", [](BodyFrames& b) { b.f.press(GLFW_KEY_ESCAPE); b.frame(); }, DownloadChoice::Cancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFrames b;
    std::optional<DownloadChoice> choice;
    // Grows with each frame and is not emptied, so it is compared after exactly one. A single
    // entry then means that one button asked for the focus.
    std::vector<std::string> first_focus;
    b.draw = [&](ItemTable& items) {
      QuestionButtons buttons = plain_buttons(items);
      const auto plain = buttons.button;
      // Wraps the plain button to note which key asks for the first focus. The original is copied
      // into the lambda because buttons.button is replaced here, and a call through it would end
      // up in this lambda again.
      buttons.button = [&, plain](std::string_view key, std::string_view label, bool first, std::optional<Rgba> colour) {
        if (first) first_focus.emplace_back(key);
        return plain(key, label, first, colour);
      };
      if (auto answer = download_conflict_body(items, "report.pdf", "/home/u/Downloads/report.pdf", buttons))
        choice = answer;
    };
    b.frame();
    const std::vector<std::string> texts = {"\u201creport.pdf\u201d already exists in the download folder.",
                                            "/home/u/Downloads/report.pdf",
                                            "Choose how Quarn should save this download:"};
    // Comparing the whole list fixes the order of the texts and rules out extra ones, which
    // has_text would not notice.
    EXPECT_EQ(b.items().texts(), texts);
    EXPECT_EQ(first_focus, std::vector<std::string>{"cloud.download_keep_both"});
    c.act(b);
    EXPECT_EQ(choice, c.choice);
  }
}

TEST(ShareCardDetails, ThePathThenTheCreationTimeInUtcOnOneClippedLine) {
  // The expected line contains an English word, so the test sets the language itself and does not
  // lean on what ran before it.
  set_language("en");
  BodyFrames b;
  ImVec2 size;
  b.draw = [&](ItemTable& items) {
    share_card_details(items, "docs/a b.pdf", 1'700'000'000, 300);
    size = ImGui::GetItemRectSize();
  };
  b.frame();
  // The time passed in is 2023-11-14 22:13:20 in UTC. The seconds are dropped, and a machine in
  // another time zone has to show the same text.
  EXPECT_EQ(b.items().texts(), std::vector<std::string>{"docs/a b.pdf \u00b7 created 2023-11-14 22:13"});
  EXPECT_EQ(size.x, 300);
  EXPECT_EQ(size.y, SHARE_DETAILS_HEIGHT);
}

TEST(CloudTreeRow, IndentsByDepthShowsItsArrowAndAsksToToggleOrOpen) {
  struct Case {
    int depth;
    bool expanded;
    const char* arrow;
  };
  // The two cases differ in depth and state together: an open row at the root with the arrow
  // pointing down, and a closed one two levels deep with the arrow pointing right.
  for (const Case c : {Case{0, true, "\u25BE"}, Case{2, false, "\u25B8"}}) {
    SCOPED_TRACE(c.depth);
    BodyFrames b;
    std::vector<TreeRowClick> clicks;
    float left = 0;
    b.draw = [&](ItemTable& items) {
      // The cursor before the row is drawn is the unindented left edge that the arrow's position
      // is measured from.
      left = ImGui::GetCursorScreenPos().x;
      clicks.push_back(cloud_tree_row(items, "cloud.picker", c.depth, c.expanded, "docs/2024", "docs", "2024"));
    };
    b.frame();
    const KitItem* toggle = b.items().find("cloud.picker_toggle.docs/2024");
    const KitItem* folder = b.items().find("cloud.picker_folder.docs/2024");
    ASSERT_NE(toggle, nullptr);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(toggle->label, c.arrow);
    // Each level moves the arrow by 16: depth 0 leaves it at the edge, depth 2 puts it 32 to the
    // right.
    EXPECT_EQ(toggle->rect.x, left + 16.0f * static_cast<float>(c.depth));
    EXPECT_GE(toggle->rect.width, 18);
    EXPECT_GE(toggle->rect.height, 20);
    EXPECT_EQ(folder->label, std::string(icon_glyph(Icon::Folder)) + " 2024");
    // The folder button has to start beyond the arrow's right edge, so the two click targets do
    // not overlap.
    EXPECT_GT(folder->rect.x, toggle->rect.x + toggle->rect.width);
    // Drops the answer of the first frame, so the list holds just what the two clicks bring.
    clicks.clear();
    b.click("cloud.picker_toggle.docs/2024");
    b.click("cloud.picker_folder.docs/2024");
    // Frames without a click answer None. With those gone, the list shows the order of the two
    // answers and would reveal a doubled one.
    std::erase(clicks, TreeRowClick::None);
    EXPECT_EQ(clicks, (std::vector<TreeRowClick>{TreeRowClick::Toggle, TreeRowClick::Open}));
  }
}

// The browser's toolbar: refresh always (its tooltip names F5), "⬆ Up" only below the root; both
// greyed while the page is busy, and each click answers its own.
TEST(StorageToolbar, RefreshAlwaysUpOnlyBelowTheRootBothGreyedWhileBusy) {
  for (const bool at_root : {true, false}) {
    for (const bool busy : {false, true}) {
      SCOPED_TRACE(std::string(at_root ? "root" : "folder") + (busy ? " busy" : ""));
      BodyFrames b;
      std::optional<StorageToolbarClick> clicked;
      b.draw = [&](ItemTable& items) {
        if (auto c = storage_toolbar_buttons(items, busy, at_root)) clicked = c;
      };
      b.frame();
      const KitItem* refresh = b.items().find("s3.refresh");
      ASSERT_NE(refresh, nullptr);
      EXPECT_EQ(refresh->enabled, !busy);
      EXPECT_GE(refresh->rect.width, 32.0f);
      EXPECT_GE(refresh->rect.height, 32.0f);
      // Looked up and checked before the hover, which draws new frames and so invalidates both
      // pointers.
      const KitItem* up = b.items().find("s3.up");
      EXPECT_EQ(up != nullptr, !at_root);
      if (up) {
        EXPECT_EQ(up->label, "\xE2\xAC\x86 Up");
        EXPECT_EQ(up->enabled, !busy);
      }
      // Runs while busy too, so the tooltip has to appear over a disabled button, which ImGui's
      // plain hover test passes over.
      b.hover("s3.refresh");
      EXPECT_TRUE(b.items().has_text("Refresh (F5)"));
      // A greyed toolbar has no click to answer, so the rest applies to the idle page.
      if (busy) continue;
      b.click("s3.refresh");
      EXPECT_EQ(clicked, StorageToolbarClick::Refresh);
      // There is no Up button at the root, so its click is tried in the folder case alone.
      if (at_root) continue;
      b.click("s3.up");
      EXPECT_EQ(clicked, StorageToolbarClick::Up);
    }
  }
}

TEST(StorageQuestions, RemoveAndDeleteAnswerTheirButtons) {
  struct Case {
    const char* name;
    // Gives functions with different parameters one signature, so the same checks run over all
    // three.
    std::function<std::optional<StorageAnswer>(ItemTable&)> draw;
    const char* confirm_key;
    const char* confirm_label;
  };
  const Case cases[] = {
      {"remove integration", [](ItemTable& items) { return remove_integration_buttons(items); },
       "s3.remove_integration_confirm", "Remove integration"},
      {"delete buttons", [](ItemTable& items) { return delete_object_buttons(items); }, "common.delete", "Delete"},
      {"delete body", [](ItemTable& items) { return delete_object_body(items, "a.txt", "docs/a.txt", false); },
       "common.delete", "Delete"},
  };
  for (const Case& c : cases) {
    // Each body is drawn afresh for its two outcomes, so the answer to Confirm cannot be mistaken
    // for the answer to Cancel.
    for (const auto& [click, want] : {std::pair{c.confirm_key, StorageAnswer::Confirm},
                                      std::pair{"common.cancel", StorageAnswer::Cancel}}) {
      SCOPED_TRACE(std::string(c.name) + " / " + click);
      BodyFrames b;
      std::optional<StorageAnswer> answer;
      b.draw = [&](ItemTable& items) {
        if (auto a = c.draw(items)) answer = a;
      };
      b.frame();
      ASSERT_NE(b.items().find(c.confirm_key), nullptr);
      EXPECT_EQ(b.items().find(c.confirm_key)->label, c.confirm_label);
      EXPECT_FALSE(answer);
      b.click(click);
      EXPECT_EQ(answer, want);
    }
  }
}

TEST(StorageQuestions, TheDeleteAndUploadConflictTextsFollowTheItemsKind) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "object");
    BodyFrames b;
    float top = 0, line = 0;
    int buttons = 0;
    b.draw = [&](ItemTable& items) {
      top = ImGui::GetCursorScreenPos().y;
      line = ImGui::GetTextLineHeight();
      // Both bodies go into one frame, so the expected list below is the delete texts followed by
      // the conflict texts.
      delete_object_body(items, "2024", "photos/2024/", folder);
      upload_conflict_body(items, "report.pdf", folder, [&] { ++buttons; });
    };
    b.frame();
    std::vector<std::string> texts = {
        "2024", "photos/2024/",
        folder ? "Every object under this folder prefix will be permanently deleted. This cannot be undone."
               : "This object will be permanently deleted. This cannot be undone.",
        "report.pdf", "Replace the remote item, keep both with a numbered name, or cancel the upload."};
    // The note about merging belongs to folders; for a single object the list has to end one entry
    // earlier.
    if (folder) texts.emplace_back("Replacing a folder merges its contents and replaces files with matching names.");
    EXPECT_EQ(b.items().texts(), texts);
    // One frame was drawn, so the body has to call the callback for its buttons exactly once.
    EXPECT_EQ(buttons, 1);
    // The delete buttons sit under the name, the key, the warning and the 8 + 12 pt between them.
    const KitItem* del = b.items().find("common.delete");
    ASSERT_NE(del, nullptr);
    // A lower bound and not an exact position, so further item spacing between the lines does not
    // break it.
    EXPECT_GE(del->rect.y, top + 3 * line + 20);
  }
}

TEST(SplitVersionText, KeepsEmptyPiecesAndStopsAtTheFirstDash) {
  // The result has at least one piece: the empty text and "-1", where the dash comes first, both
  // give a single empty one. "2..1" keeps the gap between its dots as an empty middle piece.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"1.2.3-beta.1", {"1", "2", "3"}}, {"7", {"7"}}, {"2..1", {"2", "", "1"}}, {"", {""}}, {"-1", {""}},
  };
  for (const auto& [label, pieces] : cases) EXPECT_EQ(split_version_text(label), pieces) << label;
}

TEST(PackageSizeText, ANegativeCountReadsAsZero) {
  EXPECT_EQ(package_size_text(-5), package_size_text(0));
  EXPECT_EQ(package_size_text(-5), "0 B");
  // Compared with the shared formatter and not with a literal, so the cell text has to follow that
  // formatter's wording.
  EXPECT_EQ(package_size_text(2048), format_bytes(2048));
}

TEST(PackageSizeCell, TheCountInWeakTextOnACellOfTheGivenSize) {
  // The largest count is wider than a 20 pt cell: its last glyphs fall outside and are not drawn.
  struct Case {
    std::int64_t bytes;
    std::string text;
    float width;
    bool cut;
  };
  const Case cases[] = {{-5, "0 B", 80, false},
                        {0, "0 B", 80, false},
                        {1536, format_bytes(1536), 80, false},
                        {INT64_MAX, format_bytes(INT64_MAX), 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    BodyFrames b;
    ImVec2 min, size;
    Rgba weak{}, text{};
    int glyph_vertices = 0, other_colours = 0;
    bool clipped_to_cell = false;
    b.draw = [&](ItemTable& items) {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      // The window's draw list already holds vertices from before the cell, so the loop below
      // starts at this mark and looks at the cell's own.
      const int before = dl->VtxBuffer.Size;
      package_size_cell(items, c.width, 34, c.bytes);
      min = ImGui::GetItemRectMin();
      size = ImGui::GetItemRectSize();
      // Both colours are read in the same frame as the cell, so they come from the palette it was
      // painted with.
      weak = weak_text_colour();
      text = current_palette().text;
      const ImU32 want = IM_COL32(weak.r, weak.g, weak.b, weak.a);
      // Sorts the cell's vertices by colour: those in the weak text colour are counted as glyphs
      // and must lie within the 34 pt height, and anything else is counted as a stray colour,
      // which has to stay at 0.
      for (int i = before; i < dl->VtxBuffer.Size; ++i) {
        const ImDrawVert& v = dl->VtxBuffer[i];
        if (v.col != want) {
          ++other_colours;
          continue;
        }
        ++glyph_vertices;
        EXPECT_GE(v.pos.y, min.y);
        EXPECT_LE(v.pos.y, min.y + 34);
      }
      // At least one draw command must be clipped to exactly the cell. ClipRect holds two corners,
      // not a size, so z and w are compared with the position plus the width and height.
      for (const ImDrawCmd& cmd : dl->CmdBuffer)
        clipped_to_cell |= cmd.ClipRect.x == min.x && cmd.ClipRect.y == min.y && cmd.ClipRect.z == min.x + c.width &&
                           cmd.ClipRect.w == min.y + 34;
    };
    b.frame();
    EXPECT_EQ(b.items().texts(), std::vector<std::string>{c.text});
    EXPECT_EQ(size.x, c.width);
    EXPECT_EQ(size.y, 34);
    // If the two colours were equal, the count by colour above could not tell weak text from body
    // text.
    EXPECT_NE(weak, text) << "weak text is not the body text";
    // ImGui emits four vertices for a visible glyph and none for a space: "0 B" has two glyphs, so
    // 8 vertices are expected.
    const int glyphs = static_cast<int>(c.text.size() - std::ranges::count(c.text, ' '));
    if (c.cut) {
      EXPECT_GT(glyph_vertices, 0);
      // Some glyphs have to be left out, yet not all of them: the cell clips the text and does not
      // hide it.
      EXPECT_LT(glyph_vertices, 4 * glyphs);
    } else {
      EXPECT_EQ(glyph_vertices, 4 * glyphs);
    }
    EXPECT_EQ(other_colours, 0);
    EXPECT_TRUE(clipped_to_cell);
  }
}

TEST(OffsetProgressCallback, AddsThePartsOffsetToTheBytesDone) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  const auto report = offset_progress_callback([&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); },
                                               1000);
  report(0, 5000);
  report(250, 5000);
  // The offset goes onto the bytes done, 0 + 1000 and 250 + 1000, while the total is passed on
  // unchanged.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1000, 5000}, {1250, 5000}}));
  offset_progress_callback({}, 7)(1, 2);  // without an inner callback nothing happens
}

TEST(MinSizeArea, TheNextChildIsAtLeastTheGivenSize) {
  struct Case {
    ImVec2 asked;
    ImVec2 minimum;
    ImVec2 got;
  };
  // The minimum works on each axis by itself: 100 x 300 against 300 x 200 gives 300 x 300, widened
  // but not made lower.
  const Case cases[] = {{{100, 50}, {300, 200}, {300, 200}},
                        {{500, 250}, {300, 200}, {500, 250}},
                        {{100, 300}, {300, 200}, {300, 300}}};
  for (const Case& c : cases) {
    BodyFrames b;
    ImVec2 size;
    b.draw = [&](ItemTable&) {
      // Applies to the next child window, so it has to come directly before its BeginChild.
      min_size_area(c.minimum.x, c.minimum.y);
      ImGui::BeginChild("area", c.asked, false);
      ImGui::EndChild();
      // After EndChild the child counts as the parent's last item, so this is the size it really
      // got.
      size = ImGui::GetItemRectSize();
    };
    b.frame();
    b.frame();
    EXPECT_EQ(size.x, c.got.x) << c.asked.x << "x" << c.asked.y;
    EXPECT_EQ(size.y, c.got.y) << c.asked.x << "x" << c.asked.y;
  }
}

TEST(RunRegExe, WithoutTheToolNothingStarts) {
  // A fresh directory takes the place of the Windows root, so the tool is missing there whatever
  // the machine has installed. It is declared before the variable that points to it and so is
  // destroyed after it.
  quarn::testing::TempDir root("quarn-sysroot");
  quarn::testing::ProcessEnv system_root("SystemRoot", root.path().c_str());
  auto ran = run_reg_exe({"query", "HKCU\\Software"});
  // Fatal, because the error read below exists only when the call has failed.
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "reg.exe not found in System32");
}

}  // namespace
}  // namespace quarn::gui

// The cloud page's questions on headless frames: their texts, which button holds the focus and
// what Enter, Space and Escape answer, the order in which they are drawn, the answers themselves,
// and the rename strip and the new-folder row with their keys and focus.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_dialogs.hpp"
#include "gui/pages/cloud/cloud_ops.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/widgets/icons.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui::cloud_dialogs_test {
namespace {

using testing::GuiFrames;

records::Entry file(std::string name) { return {std::move(name), 10, false, 1'700'000'000}; }
records::Entry folder(std::string name) { return {std::move(name), 0, true, std::nullopt}; }

template <class T>
bool is(const std::optional<CloudAction>& a) {
  return a && std::holds_alternative<T>(*a);
}

// Frames of the whole page over a listing, with what the dialog bodies and the main panel wrote
// recorded before the frame applies it.
class DialogFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    // Whatever a hub request the answers start goes to a closed port.
    app().signal_url = "ws://127.0.0.1:9/ws";
    tab().status_loaded = true;
    tab().entries = {folder("docs"), file("a.txt"), file("b.txt")};
    auto record = [this](CloudViews::Body body) {
      return [this, body](CloudTab& t, GuiApp& a, CloudSlot& s) {
        body(t, a, s);
        if (s) written_.push_back(*s);
      };
    };
    views_.remove = record(draw_delete_body);
    views_.revoke = record(draw_revoke_body);
    views_.overwrite = record(draw_overwrite_body);
    views_.download_conflict = record(draw_download_conflict_body);
    views_.move_conflict = record(draw_move_conflict_body);
    views_.main_panel = [this](CloudTab& t, GuiApp& a, CloudSlot& s, bool modal, bool signed_in) {
      draw_cloud_main_panel(t, a, s, modal, signed_in);
      if (s) written_.push_back(*s);
    };
  }
  GuiApp& app() { return frames_.app(); }
  CloudTab& tab() { return frames_.app().cloud; }
  ItemTable& items() { return frames_.app().items; }

  // One frame; the last action written in it (before the frame applied it).
  std::optional<CloudAction> frame() {
    written_.clear();
    frames_.run_frame_with([this](GuiApp& a, Frame&) {
      a.items.clear();
      const ImGuiViewport* vp = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(vp->WorkPos);
      ImGui::SetNextWindowSize(vp->WorkSize);
      ImGui::Begin("cloud-page", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                       ImGuiWindowFlags_NoBringToFrontOnFocus);
      (void)draw_cloud_tab(a.cloud, a, true, views_);
      ImGui::End();
    });
    if (written_.empty()) return std::nullopt;
    return written_.back();
  }
  // A key pressed after a frame with every key up.
  std::optional<CloudAction> key(int glfw_key) {
    frame();
    frames_.press(glfw_key);
    return frame();
  }
  ImVec2 centre(std::string_view id) {
    const KitItem* item = items().find(id);
    EXPECT_NE(item, nullptr) << id;
    if (item == nullptr) return {};
    return {item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2};
  }
  // The button pressed and the pointer taken off it before the release: it holds the focus and
  // was not clicked.
  void focus_without_click(std::string_view id) {
    const ImVec2 at = centre(id);
    frames_.move_mouse(at.x, at.y);
    frame();
    frames_.mouse_button(true);
    frame();
    frames_.move_mouse(5, 900);
    frame();
    frames_.mouse_button(false);
    frame();
  }
  bool window_drawn(const std::string& title) {
    const ImGuiWindow* w = ImGui::FindWindowByName(title.c_str());
    return w != nullptr && w->Active;  // begun in the last frame
  }
  bool has_text(std::string_view text) { return items().has_text(text); }
  // The buttons among `ids` that the last frame drew with a ring in the focus colour round them.
  std::vector<std::string> ringed(const std::vector<std::string>& ids) {
    const ImU32 ring = ImGui::GetColorU32(ImGuiCol_NavHighlight);
    std::vector<std::string> out;
    for (const std::string& id : ids) {
      const KitItem* item = items().find(id);
      if (item == nullptr) continue;
      // A ring runs just outside the button on both sides; a neighbour's ring reaches one side at most.
      const float x0 = item->rect.x, x1 = item->rect.x + item->rect.width;
      const float y0 = item->rect.y, y1 = item->rect.y + item->rect.height;
      bool left = false, right = false;
      for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (!w->Active || w->DrawList == nullptr) continue;
        for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
          if (v.col != ring || v.pos.y < y0 || v.pos.y > y1) continue;
          if (v.pos.x >= x0 - 4 && v.pos.x < x0) left = true;
          if (v.pos.x > x1 && v.pos.x <= x1 + 4) right = true;
        }
      }
      const bool found = left && right;
      if (found) out.push_back(id);
    }
    return out;
  }

  GuiFrames frames_;
  CloudViews views_;
  std::string other_;
  std::vector<CloudAction> written_;
};

// --- Texts ---

TEST(CloudDialogTexts, DeleteQuestionListsEightNamesThenAnEllipsis) {
  set_language("en");
  EXPECT_EQ(delete_question({file("a.txt")}).body, "The file will be permanently deleted.");
  EXPECT_TRUE(delete_question({file("a.txt")}).lines.empty());
  EXPECT_EQ(delete_question({folder("docs")}).body, "The folder and everything inside it will be permanently deleted.");
  std::vector<records::Entry> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(i == 0 ? folder("f0") : file("n" + std::to_string(i)));
  const DeleteQuestion q8 = delete_question(eight);
  EXPECT_EQ(q8.body, "The selected files and folders will be permanently deleted.");
  ASSERT_EQ(q8.lines.size(), 8u);
  const std::string folder_sign(icon_glyph(Icon::Folder)), file_sign(icon_glyph(Icon::File));
  EXPECT_EQ(q8.lines[0], folder_sign + " f0");
  EXPECT_EQ(q8.lines[7], file_sign + " n7");
  std::vector<records::Entry> nine = eight;
  nine.push_back(file("n8"));
  const DeleteQuestion q9 = delete_question(nine);
  ASSERT_EQ(q9.lines.size(), 9u);
  EXPECT_EQ(q9.lines[7], file_sign + " n7");
  EXPECT_EQ(q9.lines[8], "\u2026");
  EXPECT_EQ(cloud_delete_title({file("a.txt")}), "Delete \u201ca.txt\u201d?");
  EXPECT_EQ(cloud_delete_title(nine), "Delete 9 items?");
  // An object's name may come from anyone who could write to the store (a portal's sender): an override
  // shows as its escape.
  EXPECT_EQ(cloud_delete_title({file("bob\u202egnp.exe")}), "Delete \u201cbob\\u{202e}gnp.exe\u201d?");
}

TEST(CloudDialogTexts, RevokeOverwriteAndConflictTexts) {
  set_language("en");
  CloudTab tab;
  records::ShareInfo share;
  share.token = "t1";
  share.path = "docs/report.pdf";
  tab.shares = {share};
  tab.revoke_confirm = "t1";
  EXPECT_EQ(revoke_path(tab), "docs/report.pdf");
  tab.revoke_confirm = "gone";
  EXPECT_EQ(revoke_path(tab), "this item");

  EXPECT_EQ(overwrite_line({"a.txt", 2048, 1'700'000'000}),
            "\u2022 a.txt \u2014 " + format_bytes(2048) + ", modified " + format_utc_datetime(1'700'000'000));
  EXPECT_EQ(overwrite_line({"b", 0, std::nullopt}), "\u2022 b \u2014 " + format_bytes(0) + ", modified \u2014");
  const std::string most = format_bytes(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(overwrite_line({"big", std::uint64_t{1} << 63, std::nullopt}), "\u2022 big \u2014 " + most + ", modified \u2014");
  EXPECT_EQ(overwrite_line({"big", std::numeric_limits<std::uint64_t>::max(), std::nullopt}),
            "\u2022 big \u2014 " + most + ", modified \u2014");

  struct Case {
    std::string dest;
    std::string folder;
  };
  for (const Case& c : {Case{"", "Cloud"}, Case{"/", "Cloud"}, Case{"a/b", "b"}, Case{"a/b/", "b"}, Case{"x", "x"}})
    EXPECT_EQ(conflict_folder_name(c.dest), c.folder) << c.dest;
  MoveJob job;
  job.dest = "";
  job.items = {{"a.txt", "a.txt", false}};
  ConflictQuestion q = conflict_question(job);
  EXPECT_EQ(q.body, "A file with this name already exists in \u201cCloud\u201d.");
  EXPECT_EQ(q.confirm, "Replace");
  EXPECT_EQ(q.remaining, 0u);
  job.items = {{"p", "p", true}, {"x", "x", false}, {"y", "y", false}};
  q = conflict_question(job);
  EXPECT_EQ(q.body, "Files with the same name are replaced; other files in the existing folder stay.");
  EXPECT_EQ(q.confirm, "Merge");
  EXPECT_EQ(q.remaining, 2u);
}

TEST(CloudDialogTexts, DeleteSummaries) {
  set_language("en");
  const std::vector<DeleteItem> three = {{"a", false, "first"}, {"b", false, "second"}, {"c", true, "third"}};
  EXPECT_EQ(delete_summary(three, 1, "second: no such file"), "second: no such file (1 deleted)");
  EXPECT_EQ(delete_summary(three, 0, "first: no such file"), "first: no such file");
  EXPECT_EQ(delete_summary({{"a.txt", false, "a.txt"}}, 0, "a.txt: network: refused"), "a.txt: network: refused");
  EXPECT_EQ(delete_summary({{"a.txt", false, "a.txt"}}, 1, std::nullopt), "Deleted a.txt");
  EXPECT_EQ(delete_summary({{"bob\u202egnp.exe", false, "bob\u202egnp.exe"}}, 1, std::nullopt),
            "Deleted bob\\u{202e}gnp.exe");
  EXPECT_EQ(delete_summary(three, 3, std::nullopt), "Deleted 3 object(s)");
  const std::vector<DeleteItem> items = delete_items("w/x", {file("a.txt"), folder("docs")});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, "w/x/a.txt");
  EXPECT_FALSE(items[0].is_dir);
  EXPECT_EQ(items[1].path, "w/x/docs");
  EXPECT_TRUE(items[1].is_dir);
  EXPECT_EQ(delete_items("", {file("a.txt")})[0].path, "a.txt");
}

// --- Windows, focus and keys ---

TEST_F(DialogFrames, DeleteFocusesDeleteSoEnterAndSpaceDeleteAndEscapeCancels) {
  std::vector<records::Entry> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(file("f" + std::to_string(i)));
  struct Case {
    int key;
    bool confirm;
  };
  for (const Case c : {Case{GLFW_KEY_ENTER, true}, Case{GLFW_KEY_SPACE, true}, Case{GLFW_KEY_ESCAPE, false}}) {
    SCOPED_TRACE(c.key);
    apply_cloud_action(tab(), app(), act::DeleteAsk{{1}});
    tab().delete_confirm = nine;
    EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_DELETE);
    frame();
    frame();
    EXPECT_TRUE(window_drawn("Delete 9 items?"));
    EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
    const std::string file_sign(icon_glyph(Icon::File));
    EXPECT_TRUE(has_text(file_sign + " f7"));
    EXPECT_TRUE(has_text("\u2026"));
    EXPECT_FALSE(has_text(file_sign + " f8"));
    const std::optional<CloudAction> got = key(c.key);
    if (c.confirm) {
      EXPECT_TRUE(is<act::DeleteConfirm>(got));
      // The run started on the confirmed rows and the question closed.
      EXPECT_TRUE(tab().op_busy);
    } else {
      EXPECT_TRUE(is<act::DeleteCancel>(got));
      EXPECT_FALSE(tab().op_busy);
    }
    EXPECT_FALSE(tab().delete_confirm);
    frame();
    EXPECT_FALSE(window_drawn("Delete 9 items?"));
    tab().op_busy = false;
  }
}

TEST_F(DialogFrames, EnterWithCancelFocusedCancelsWithNothingFocusedConfirms) {
  tab().overwrite = UploadOverwrite{{{"/tmp/a.txt", false}}, {{"a.txt", 10, std::nullopt}}};
  frame();
  frame();
  EXPECT_TRUE(has_text("These already exist in this folder:"));
  EXPECT_TRUE(has_text("\u2022 a.txt \u2014 " + format_bytes(10) + ", modified \u2014"));
  // Nothing focused (no request): the body's Enter confirms.
  EXPECT_TRUE(is<act::OverwriteConfirm>(key(GLFW_KEY_ENTER)));
  EXPECT_FALSE(tab().overwrite);

  tab().overwrite = UploadOverwrite{{{"/tmp/a.txt", false}}, {{"a.txt", 10, std::nullopt}}};
  frame();
  frame();
  focus_without_click("common.cancel");
  EXPECT_TRUE(tab().overwrite) << "pressing and leaving Cancel is no click";
  EXPECT_TRUE(is<act::OverwriteCancel>(key(GLFW_KEY_ENTER)));
  EXPECT_FALSE(tab().overwrite);

  // The Overwrite button takes the focus when asked to: then Space confirms too.
  tab().overwrite = UploadOverwrite{{{"/tmp/a.txt", false}}, {{"a.txt", 10, std::nullopt}}};
  tab().focus_request = CLOUD_FOCUS_OVERWRITE;
  frame();
  frame();
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  EXPECT_TRUE(is<act::OverwriteConfirm>(key(GLFW_KEY_SPACE)));
}

TEST_F(DialogFrames, EnterOnTheFocusedKeepBothActivatesItOnce) {
  tab().download_conflict = DownloadConflict{file("a.txt"), "/tmp/dl/a.txt", false};
  tab().focus_request = CLOUD_FOCUS_DOWNLOAD_CONFLICT;
  frame();
  frame();
  EXPECT_TRUE(window_drawn("An item already exists"));
  EXPECT_TRUE(has_text("\u201ca.txt\u201d already exists in the download folder."));
  EXPECT_TRUE(has_text("Choose how Quarn should save this download:"));
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  frame();
  frames_.press(GLFW_KEY_ENTER);
  written_.clear();
  std::vector<CloudAction> all;
  for (int i = 0; i < 4; ++i) {
    frame();
    all.insert(all.end(), written_.begin(), written_.end());
  }
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<act::DownloadKeepBoth>(all[0]));
  EXPECT_FALSE(tab().download_conflict);

  // Escape drops the download.
  tab().download_conflict = DownloadConflict{file("a.txt"), "/tmp/dl/a.txt", false};
  frame();
  frame();
  EXPECT_TRUE(is<act::DownloadConflictClose>(key(GLFW_KEY_ESCAPE)));
  EXPECT_FALSE(tab().download_conflict);
}

// The answer Enter gives is the one ringed button, from the question's first visible frame on,
// also when the toolkit's own focus had landed on the first button of the new window.
TEST_F(DialogFrames, TheDownloadQuestionRingsKeepBothAloneInEveryFrame) {
  const std::vector<std::string> buttons = {"cloud.download_replace", "cloud.download_keep_both", "common.cancel"};
  for (const bool by_mouse : {false, true}) {
    SCOPED_TRACE(by_mouse);
    tab().download_conflict.reset();
    frame();
    if (by_mouse) {
      // A click elsewhere in the page, as the row menu's Download is, just before the question opens.
      frames_.move_mouse(300, 300);
      frame();
      frames_.mouse_button(true);
      frame();
      frames_.mouse_button(false);
      frame();
    }
    tab().download_conflict = DownloadConflict{file("a.txt"), "/tmp/dl/a.txt", false};
    tab().focus_request = CLOUD_FOCUS_DOWNLOAD_CONFLICT;
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      frame();
      if (!window_drawn("An item already exists") || items().find("cloud.download_keep_both") == nullptr) continue;
      const std::vector<std::string> rings = ringed(buttons);
      EXPECT_LE(rings.size(), 1u);
      if (i >= 2) {
        EXPECT_EQ(rings, std::vector<std::string>{"cloud.download_keep_both"});
      }
    }
  }
}

TEST_F(DialogFrames, RevokeOfAnUnlistedLinkNamesThisItem) {
  apply_cloud_action(tab(), app(), act::RevokeAsk{"gone"});
  tab().revoke_confirm = "gone";
  tab().focus_request = CLOUD_FOCUS_REVOKE;
  frame();
  frame();
  EXPECT_TRUE(window_drawn("Revoke shared link?"));
  EXPECT_TRUE(has_text("People with the link to \u201cthis item\u201d will no longer be able to download it."));
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  EXPECT_TRUE(is<act::RevokeCancel>(key(GLFW_KEY_ESCAPE)));
  EXPECT_FALSE(tab().revoke_confirm);
}

TEST_F(DialogFrames, TwoQuestionsAtOnceAreBothDrawnAndTheMoveConflictWaitsThenTakesTheFocusOnce) {
  tab().delete_confirm = std::vector<records::Entry>{file("a.txt")};
  tab().overwrite = UploadOverwrite{{{"/tmp/b.txt", false}}, {{"b.txt", 10, std::nullopt}}};
  MoveJob job;
  job.total = 3;
  job.dest = "";
  job.items = {{"x/a.txt", "a.txt", false}, {"x/b.txt", "b.txt", false}, {"x/c.txt", "c.txt", false}};
  tab().move_job = job;
  frame();
  frame();
  EXPECT_TRUE(window_drawn("Delete \u201ca.txt\u201d?"));
  EXPECT_TRUE(window_drawn("Overwrite existing files?"));
  EXPECT_FALSE(window_drawn("Replace \u201ca.txt\u201d?"));
  EXPECT_FALSE(tab().modal_latch);

  apply_cloud_action(tab(), app(), act::DeleteCancel{});
  frame();
  EXPECT_FALSE(window_drawn("Replace \u201ca.txt\u201d?"));
  apply_cloud_action(tab(), app(), act::OverwriteCancel{});
  frame();
  EXPECT_TRUE(window_drawn("Replace \u201ca.txt\u201d?"));
  EXPECT_TRUE(tab().modal_latch);
  frame();
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  EXPECT_TRUE(has_text("A file with this name already exists in \u201cCloud\u201d."));
  EXPECT_TRUE(has_text("2 more item(s) follow."));
  ASSERT_NE(items().find("cloud.conflict_confirm"), nullptr);
  EXPECT_EQ(items().find("cloud.conflict_confirm")->label, "Replace");
  // The user moves the focus to Skip: later frames leave it there.
  focus_without_click("cloud.skip");
  frame();
  frame();
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  EXPECT_TRUE(is<act::ConflictSkip>(key(GLFW_KEY_ENTER)));
}

TEST_F(DialogFrames, WithTwoQuestionsOpenTheKeysGoToTheOneTheUserIsIn) {
  tab().delete_confirm = std::vector<records::Entry>{file("a.txt")};
  tab().overwrite = UploadOverwrite{{{"/tmp/b.txt", false}}, {{"b.txt", 10, std::nullopt}}};
  frame();
  frame();
  // The delete question opened last and holds the focus: Escape answers it alone.
  EXPECT_TRUE(is<act::DeleteCancel>(key(GLFW_KEY_ESCAPE)));
  EXPECT_FALSE(tab().delete_confirm);
  EXPECT_TRUE(tab().overwrite);

  // A click on the page behind: the question in front (the one drawn last) takes the keys.
  tab().delete_confirm = std::vector<records::Entry>{file("a.txt")};
  frame();
  frame();
  frames_.move_mouse(5, 900);
  frame();
  frames_.mouse_button(true);
  frame();
  frames_.mouse_button(false);
  frame();
  EXPECT_TRUE(is<act::DeleteCancel>(key(GLFW_KEY_ESCAPE)));
  EXPECT_TRUE(tab().overwrite);

  // Into the overwrite question: now Enter confirms it.
  tab().delete_confirm = std::vector<records::Entry>{file("a.txt")};
  frame();
  frame();
  const ImGuiWindow* w = ImGui::FindWindowByName("Overwrite existing files?");
  ASSERT_NE(w, nullptr);
  frames_.move_mouse(w->Pos.x + 10, w->Pos.y + w->Size.y - 4);
  frame();
  frames_.mouse_button(true);
  frame();
  frames_.mouse_button(false);
  frame();
  EXPECT_TRUE(is<act::OverwriteConfirm>(key(GLFW_KEY_ENTER)));
  EXPECT_FALSE(tab().overwrite);
  EXPECT_TRUE(tab().delete_confirm);
}

TEST_F(DialogFrames, ConflictAnswersTakeTheJob) {
  MoveJob job;
  job.total = 2;
  job.done = 0;
  job.items = {{"a", "a", false}};
  job.conflict_target = "dest/a";
  // Skipping the last item finishes the job: nothing is left waiting.
  tab().move_job = job;
  apply_cloud_action(tab(), app(), act::ConflictSkip{});
  EXPECT_FALSE(tab().move_job);
  tab().move_job = job;
  apply_cloud_action(tab(), app(), act::ConflictCancel{});
  EXPECT_FALSE(tab().move_job);
  tab().move_job = job;
  apply_cloud_action(tab(), app(), act::ConflictReplace{});
  EXPECT_FALSE(tab().move_job);
  // With no job the answers do nothing.
  apply_cloud_action(tab(), app(), act::ConflictReplace{});
  apply_cloud_action(tab(), app(), act::ConflictSkip{});
  EXPECT_FALSE(tab().move_job);
}

TEST_F(DialogFrames, ASecondAnswerAfterTheDialogClosedDoesNothing) {
  tab().delete_confirm = std::vector<records::Entry>{file("a.txt")};
  apply_cloud_action(tab(), app(), act::DeleteConfirm{});
  EXPECT_TRUE(tab().op_busy);
  tab().op_busy = false;
  apply_cloud_action(tab(), app(), act::DeleteConfirm{});
  EXPECT_FALSE(tab().op_busy);
  // An empty confirmation starts nothing either.
  tab().delete_confirm = std::vector<records::Entry>{};
  apply_cloud_action(tab(), app(), act::DeleteConfirm{});
  EXPECT_FALSE(tab().op_busy);
  apply_cloud_action(tab(), app(), act::RevokeConfirm{});
  apply_cloud_action(tab(), app(), act::OverwriteConfirm{});
  apply_cloud_action(tab(), app(), act::DownloadKeepBoth{});
  apply_cloud_action(tab(), app(), act::PickerConfirm{});
  EXPECT_FALSE(tab().op_busy);
}

TEST_F(DialogFrames, PickerKindsOnTheTreeState) {
  PickerState p;
  p.items = {{"a/b", "b", true}};
  p.folder = "";
  p.cache[""] = std::vector<std::string>{"a"};
  p.cache["a"] = std::vector<std::string>{"b"};
  p.expanded = {""};
  tab().picker = p;
  // A closed node whose folders are cached opens without a fetch; an open one closes.
  apply_cloud_action(tab(), app(), act::PickerExpand{"a"});
  EXPECT_TRUE(tab().picker->expanded.contains("a"));
  apply_cloud_action(tab(), app(), act::PickerExpand{"a"});
  EXPECT_FALSE(tab().picker->expanded.contains("a"));
  tab().picker->error = "old";
  apply_cloud_action(tab(), app(), act::PickerOpen{"a"});
  EXPECT_EQ(tab().picker->folder, "a");
  EXPECT_FALSE(tab().picker->error);
  EXPECT_TRUE(tab().picker->expanded.contains("a"));
  apply_cloud_action(tab(), app(), act::PickerNewFolder{});
  EXPECT_EQ(tab().picker->new_folder, "");
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_PICKER_FOLDER);
  apply_cloud_action(tab(), app(), act::PickerNewFolderCancel{});
  EXPECT_FALSE(tab().picker->new_folder);
  // A folder into itself is never confirmed: the picker closes and nothing starts.
  apply_cloud_action(tab(), app(), act::PickerOpen{"a/b"});
  apply_cloud_action(tab(), app(), act::PickerConfirm{});
  EXPECT_FALSE(tab().picker);
  EXPECT_TRUE(tab().transfers.empty());
  tab().picker = p;
  apply_cloud_action(tab(), app(), act::PickerClose{});
  EXPECT_FALSE(tab().picker);
}

// --- The rename strip and the new-folder row ---

TEST_F(DialogFrames, TheRenameStripTakesTheCaretOnceEnterSavesEscapeCancels) {
  apply_cloud_action(tab(), app(), act::RenameStart{1});
  frame();
  frame();
  EXPECT_TRUE(has_text("Rename \u201ca.txt\u201d to:"));
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  const ImGuiID field = ImGui::GetCurrentContext()->InputTextState.ID;
  EXPECT_NE(field, 0u);
  EXPECT_EQ(ImGui::GetActiveID(), field) << "the caret is in the field without a click";
  // The user clicks the page elsewhere: the field lets go and is not taken back.
  frames_.move_mouse(700, 900);
  frame();
  frames_.mouse_button(true);
  frame();
  frames_.mouse_button(false);
  frame();
  frame();
  EXPECT_NE(ImGui::GetActiveID(), field);
  EXPECT_TRUE(tab().rename_row);

  // Escape in the field cancels.
  apply_cloud_action(tab(), app(), act::RenameStart{1});
  frame();
  frame();
  EXPECT_TRUE(is<act::RenameCancel>(key(GLFW_KEY_ESCAPE)));
  EXPECT_FALSE(tab().rename_row);
  EXPECT_EQ(tab().rename_text, "");

  // Enter saves what was typed: the rename starts (a task, `op_busy` set).
  apply_cloud_action(tab(), app(), act::RenameStart{1});
  frame();
  frame();
  frames_.type("x");
  frame();
  // The caret came with the whole name selected: typing replaces it.
  EXPECT_EQ(tab().rename_text, "x");
  EXPECT_TRUE(is<act::RenameSave>(key(GLFW_KEY_ENTER)));
  EXPECT_FALSE(tab().rename_row);
  EXPECT_TRUE(tab().op_busy);
}

TEST_F(DialogFrames, RenameAndNewFolderInputThatSendsNothing) {
  // Blanks, a folder row and a stale row start nothing.
  start_rename_task(tab(), app(), 1, " \t ");
  start_rename_task(tab(), app(), 0, "other");
  start_rename_task(tab(), app(), 9, "other");
  start_new_folder_task(tab(), app(), "  ");
  EXPECT_FALSE(tab().op_busy);
  EXPECT_FALSE(tab().client) << "no client was even made";
  // The same name is still sent.
  start_rename_task(tab(), app(), 1, "a.txt");
  EXPECT_TRUE(tab().op_busy);
}

TEST_F(DialogFrames, TheNewFolderRowKeepsTheFocusAndEnterCreatesOnce) {
  // A second text field drawn on the page, as another view's would be.
  views_.main_panel = [this](CloudTab& t, GuiApp& a, CloudSlot& s, bool modal, bool signed_in) {
    ImGui::InputText("##other-field", &other_);
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    a.items.add_item({"other-field", "", "", {min.x, min.y, size.x, size.y}, true});
    draw_cloud_main_panel(t, a, s, modal, signed_in);
    if (s) written_.push_back(*s);
  };
  apply_cloud_action(tab(), app(), act::NewFolder{});
  frame();
  frame();
  const ImGuiID field = ImGui::GetActiveID();
  EXPECT_NE(field, 0u);
  EXPECT_EQ(ImGui::GetCurrentContext()->InputTextState.ID, field);
  // A click into the other field: the name field takes the focus back.
  const ImVec2 at = centre("other-field");
  frames_.move_mouse(at.x, at.y);
  frame();
  frames_.mouse_button(true);
  frame();
  frames_.mouse_button(false);
  frame();
  frame();
  frame();
  EXPECT_EQ(ImGui::GetActiveID(), field);

  frames_.type(" docs ");
  frame();
  EXPECT_EQ(tab().new_folder_name, " docs ");
  frame();
  frames_.press(GLFW_KEY_ENTER);
  std::vector<CloudAction> all;
  // Read in the frame that applied the create: the refused request's answer may come a frame later.
  std::optional<bool> busy_when_applied;
  for (int i = 0; i < 4; ++i) {
    frame();
    if (!written_.empty() && !busy_when_applied) busy_when_applied = tab().op_busy;
    all.insert(all.end(), written_.begin(), written_.end());
  }
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<act::NewFolderCreate>(all[0]));
  EXPECT_FALSE(tab().new_folder_open);
  EXPECT_EQ(tab().new_folder_name, "");
  EXPECT_EQ(busy_when_applied, std::optional<bool>(true));

  // A name of blanks closes the row and creates nothing.
  tab().op_busy = false;
  apply_cloud_action(tab(), app(), act::NewFolder{});
  frame();
  frame();
  frames_.type("   ");
  frame();
  EXPECT_TRUE(is<act::NewFolderCreate>(key(GLFW_KEY_ENTER)));
  EXPECT_FALSE(tab().new_folder_open);
  EXPECT_FALSE(tab().op_busy);
}

// --- Small pieces ---

TEST(CloudDialogPieces, DragLabelNameFieldAndExpiryEntries) {
  set_language("en");
  GuiFrames frames;
  std::string name(101, 'n');
  std::uint8_t focus = CLOUD_FOCUS_EDIT_SHARE;
  std::uint32_t expiry = 0;
  const auto draw = [&] {
    frames.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 600));
      ImGui::Begin("pieces");
      drag_label_body(a.items, "\U0001F4C4 a.txt");
      package_name_field(a.items, name, focus);
      edit_expiry_choices(a.items, expiry);
      ImGui::End();
    });
  };
  draw();
  draw();
  const KitItem* never = frames.app().items.find("cloud.edit_expiry.1");
  ASSERT_NE(never, nullptr);
  frames.move_mouse(never->rect.x + 10, never->rect.y + never->rect.height / 2);
  draw();
  frames.mouse_button(true);
  draw();
  frames.mouse_button(false);
  draw();
  const ItemTable& items = frames.app().items;
  EXPECT_TRUE(items.has_text("\U0001F4C4 a.txt"));
  EXPECT_TRUE(items.has_text("hold Ctrl to copy"));
  EXPECT_TRUE(items.has_text("101 / 100"));
  EXPECT_EQ(focus, CLOUD_FOCUS_NONE);
  const KitItem* field = items.find("cloud.edit_name");
  ASSERT_NE(field, nullptr);
  EXPECT_FLOAT_EQ(field->rect.width, CLOUD_NAME_FIELD_WIDTH);
  EXPECT_EQ(expiry, 1u);
  const char* labels[] = {"(keep current)", "never", "in 1 hour", "in 24 hours", "in 7 days", "in 30 days"};
  for (std::uint32_t v = 0; v < EDIT_EXPIRY_CHOICES; ++v) {
    EXPECT_EQ(edit_expiry_label(v), labels[v]);
    ASSERT_NE(items.find("cloud.edit_expiry." + std::to_string(v)), nullptr);
  }
}

}  // namespace
}  // namespace quarn::gui::cloud_dialogs_test

/*
 * Draws the cloud page in headless ImGui frames and checks how it applies answers, settles on one
 * action and shows its dialogs. The fixture holds the frames and a set of replaceable views, and
 * frame() draws the page once with a chosen time step. Tests put an action in the slot through a
 * view, push a message into the page's channel, click at a point, or call apply_cloud_action
 * directly. The outcome is then read from the tab that the frames share. The clock moves by the
 * step given, so waits can be checked exactly, while layout and focus need earlier frames to
 * settle.
 */
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/widgets/kit.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

// A loopback address, so the requests that the frames start stay on this machine.
constexpr const char* FRAME_DEAD_HUB = "ws://127.0.0.1:9/ws";

// The page's record as text, for "nothing changed" checks.
std::string tab_fingerprint(const CloudTab& t) {
  // Lists other than the selection are written by their size and most dialogs by their presence.
  // The text therefore shows that something opened, closed or grew, not that a value inside it
  // changed.
  std::ostringstream o;
  o << t.cwd << '|' << t.entries.size() << '|' << t.listing_busy << t.listing_seq << '|' << t.error.value_or("-")
    << '|' << t.notice.value_or("-") << '|' << t.status_loaded << t.status_busy << t.last_status_try.has_value()
    << t.signed_out_flag << t.op_busy << '|';
  for (std::size_t s : t.selection) o << s << ',';
  o << '|' << t.anchor.value_or(99) << t.rename_row.value_or(99) << t.rename_text << t.new_folder_open
    << t.new_folder_name << t.clipboard.size() << t.clipboard_cut << t.delete_confirm.has_value()
    << t.revoke_confirm.has_value() << t.share_target.has_value() << t.share_busy << t.edit_share.has_value()
    << t.picker.has_value() << t.move_job.has_value() << t.overwrite.has_value() << t.download_conflict.has_value()
    << t.modal_latch << int(t.focus_request) << t.shares.size() << t.shares_view << t.shares_busy
    << t.transfers.size() << t.next_transfer_id << t.speedtest_busy << t.speedtest_open << int(t.needs_reload)
    << t.client.has_value() << t.client_base_url << t.quic_uploads << int(t.http_mode);
  return o.str();
}

class CloudFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests find windows by their English titles and compare English notices, so the language
    // is fixed before the first frame.
    set_language("en");
    app().signal_url = FRAME_DEAD_HUB;
  }
  GuiApp& app() { return frames_.app(); }
  CloudTab& tab() { return frames_.app().cloud; }

  // One frame of the page in a window filling the display; whether it asked for the sign-in.
  bool frame(bool signed_in, std::chrono::milliseconds dt = 16ms) {
    bool asked = false;
    frames_.run_frame_with(
        [&](GuiApp& a, Frame&) {
          // Empties the record of drawn controls, so that a later find() sees only what this frame
          // drew and not a control left from an earlier one.
          a.items.clear();
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImVec2(1280, 940));
          ImGui::Begin("cloud-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
          // The page's answer leaves the callback through the captured variable, which is read
          // once the frame has run.
          asked = draw_cloud_tab(a.cloud, a, signed_in, views);
          ImGui::End();
        },
        dt);
    return asked;
  }
  // Until the status request's answer was applied: the task asks for a frame after sending, and so
  // does the waiting line's spinner each time it is drawn, so each asked-for frame (taking no time)
  // looks whether the answer came.
  void wait_for_answer(RepaintRecorder& repaints, std::uint64_t seen) {
    while (tab().status_busy) {
      ASSERT_TRUE(repaints.wait_for_post_after(seen, 60s));
      // The count is taken before the frame is drawn. A request for a frame made during the
      // drawing then counts as new, and the next wait returns at once instead of missing it.
      seen = repaints.posts();
      frame(true, 0ms);
    }
  }
  // A click at a point: pointer there, pressed in one frame, released in the next.
  void click_at(ImVec2 at, bool signed_in = false) {
    // ImGui tells a press and a release by the change between two frames, so each step has its own
    // frame. The first lets the control become hovered before the button goes down.
    frames_.move_mouse(at.x, at.y);
    frame(signed_in);
    frames_.mouse_button(true);
    frame(signed_in);
    frames_.mouse_button(false);
    frame(signed_in);
  }
  ImVec2 centre_of(std::string_view key) {
    const KitItem* item = app().items.find(key);
    EXPECT_NE(item, nullptr) << key;
    // A missing key has already failed the test above; the zero point only lets the helper return
    // without reading a null item.
    if (!item) return {};
    return ImVec2(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
  }
  // The centre of the title bar's close button of the window with this title.
  ImVec2 close_button_of(const std::string& title) {
    // A window is found by the same text it was begun with, so the title must match to the letter,
    // curly quotes included.
    ImGuiWindow* w = ImGui::FindWindowByName(title.c_str());
    EXPECT_NE(w, nullptr) << title;
    if (!w) return {};
    const ImRect bar = w->TitleBarRect();
    const float font = ImGui::GetFontSize();
    // With a font size of 16, a vertical padding of 3 and a bar whose right edge is 500 and top is
    // 100, the point is (492, 111).
    return ImVec2(bar.Max.x - font / 2, bar.Min.y + ImGui::GetStyle().FramePadding.y + font / 2);
  }

  // Kept in the fixture, so a view that a test replaces stays in place for its later frames until
  // it is set again.
  CloudViews views;
  GuiFrames frames_;
};

TEST_F(CloudFrame, TheAutomaticStatusRequestWaitsFiveSecondsBetweenStarts) {
  RepaintRecorder repaints(app().repaint);
  // Read before the first frame, so a request for a frame posted while that frame runs is not
  // missed by the wait.
  const std::uint64_t seen = repaints.posts();
  frame(true);
  ASSERT_TRUE(tab().last_status_try);
  // A copy, since a later start overwrites the field and the test compares against the first one.
  const auto first = *tab().last_status_try;
  EXPECT_TRUE(tab().status_busy);
  wait_for_answer(repaints, seen);
  // No sign-in is stored here, so the answer is "not signed in"; the page keeps waiting.
  for (int i = 0; i < 49; ++i) frame(true, 100ms);
  EXPECT_FALSE(tab().status_busy);
  EXPECT_FALSE(tab().status_loaded);
  EXPECT_FALSE(tab().signed_out_flag);
  // The waiting frames took no time and the 49 frames of 100 ms make 4.9 s, so no second start is
  // due yet.
  EXPECT_EQ(*tab().last_status_try, first);
  frame(true, 100ms);  // 5 s after the first start
  EXPECT_EQ(*tab().last_status_try, first + 5s);
  EXPECT_TRUE(tab().status_busy);
}

TEST_F(CloudFrame, ASignedInAccountTheHubRefusesKeepsWaitingAndRetries) {
  frame(true);
  const auto first = *tab().last_status_try;
  // Lowers the flag of the request just started and pushes a refusal by hand, so the next frame
  // applies an answer the test has chosen.
  tab().status_busy = false;
  ASSERT_TRUE(tab().tx.push(msg::Status{std::unexpected(quarn::cloud::CloudError::not_signed_in("revoked"))}));
  frame(true, 1s);
  // The flag is cleared again at once while the application holds an account: the waiting state.
  EXPECT_FALSE(tab().signed_out_flag);
  EXPECT_FALSE(tab().status_busy);
  // One second and three make 4 s since the first start, still under the five. The refusal has not
  // brought the retry forward, and the next second reaches it.
  frame(true, 3s);
  EXPECT_EQ(*tab().last_status_try, first);
  frame(true, 1s);
  EXPECT_EQ(*tab().last_status_try, first + 5s);
}

TEST_F(CloudFrame, SignedOutNoStatusIsAskedAndTheFlagStays) {
  ASSERT_TRUE(tab().tx.push(msg::Status{std::unexpected(quarn::cloud::CloudError::not_signed_in("none"))}));
  // Ten seconds pass the five-second interval twice, so a missing request is due to being signed
  // out and not to the wait.
  for (int i = 0; i < 10; ++i) frame(false, 1s);
  EXPECT_FALSE(tab().last_status_try);
  EXPECT_FALSE(tab().status_busy);
  EXPECT_TRUE(tab().signed_out_flag);
}

TEST_F(CloudFrame, SignInChangesNothingInTheTabAndAsksTheCaller) {
  frame(false);  // the first pump reads the stored speed test
  tab().cwd = "docs";
  tab().entries = {{.name = "a"}};
  tab().selection = {0};
  tab().error = "shown";
  const std::string before = tab_fingerprint(tab());
  // Stands in for the panel and records the sign-in as if its control had been pressed.
  views.main_panel = [](CloudTab&, GuiApp&, CloudSlot& slot, bool, bool) { slot = act::SignIn{}; };
  EXPECT_TRUE(frame(false));
  // The error is part of the text, so this also shows that asking for the sign-in does not dismiss
  // it.
  EXPECT_EQ(tab_fingerprint(tab()), before);
  // The counterpart: this action is applied inside the page, so the caller is asked for nothing
  // and the error goes.
  views.main_panel = [](CloudTab&, GuiApp&, CloudSlot& slot, bool, bool) { slot = act::DismissError{}; };
  EXPECT_FALSE(frame(false));
  EXPECT_FALSE(tab().error);
}

TEST_F(CloudFrame, ALaterControlWinsAndADialogsCloseButtonRecordsItsCancelAfterItsBody) {
  views.main_panel = [](CloudTab&, GuiApp&, CloudSlot& slot, bool, bool) {
    // The slot holds one action, so the second assignment replaces the first and the reload never
    // reaches the page.
    slot = act::Reload{};
    slot = act::DismissError{};
  };
  tab().error = "shown";
  frame(false);
  EXPECT_FALSE(tab().error);
  EXPECT_FALSE(tab().listing_busy);  // the reload was replaced

  // The delete dialog's body records a dismissal every frame; the close button replaces it.
  views.main_panel = nullptr;
  views.remove = [](CloudTab&, GuiApp&, CloudSlot& slot) { slot = act::DismissError{}; };
  // Two entries, which gives the title "Delete 2 items?" looked up below.
  tab().delete_confirm = std::vector<records::Entry>{{.name = "a"}, {.name = "b"}};
  tab().error = "kept";
  frame(false);
  EXPECT_FALSE(tab().error);  // the body's answer applies
  tab().error = "kept";
  const std::string title = "Delete 2 items?";
  ASSERT_NE(ImGui::FindWindowByName(title.c_str()), nullptr);
  frame(false);
  frame(false);  // the window has its size and place
  const ImVec2 close = close_button_of(title);
  ImGuiWindow* shown = ImGui::FindWindowByName(title.c_str());
  ASSERT_NE(shown, nullptr);
  EXPECT_GE(shown->Size.x, ImGui::CalcTextSize(title.c_str()).x);  // the title is not clipped
  frames_.move_mouse(close.x, close.y);
  frame(false);
  // Set again before each frame of the click, because the body's dismissal clears it in every
  // frame where the close button records nothing. Only the value after the release frame tells
  // which action won.
  tab().error = "kept";
  frames_.mouse_button(true);
  frame(false);
  tab().error = "kept";
  frames_.mouse_button(false);
  frame(false);
  // In the frame of the release the cancel was recorded after the body: the error stayed.
  EXPECT_EQ(tab().error, "kept");
}

TEST_F(CloudFrame, WhileADialogIsOpenThePanelRecordsNothing) {
  views.main_panel = [](CloudTab&, GuiApp& app, CloudSlot& slot, bool, bool) {
    // The button is recorded under its key, which lets the test read its enabled state and its
    // rectangle after the frame.
    if (kit_button(app.items, "test.reload", "Reload")) slot = act::Reload{};
  };
  tab().revoke_confirm = "token";
  frame(false);
  const KitItem* item = app().items.find("test.reload");
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->enabled);
  click_at(centre_of("test.reload"));
  EXPECT_FALSE(tab().listing_busy);
  // The sequence number would keep a trace of a reload even if its busy flag had dropped again, so
  // zero shows none was started.
  EXPECT_EQ(tab().listing_seq, 0u);

  // With the dialog answered the same press reloads.
  tab().revoke_confirm.reset();
  frame(false);
  EXPECT_TRUE(app().items.find("test.reload")->enabled);
  click_at(centre_of("test.reload"));
  // One, although the click spans three frames: the press is reported in a single frame.
  EXPECT_EQ(tab().listing_seq, 1u);
}

TEST_F(CloudFrame, TheMoveConflictWaitsForTheOtherDialogsAndTakesTheFocusOnce) {
  MoveJob job;
  job.items = {{"a/x.txt", "x.txt", false}};
  job.dest = "";
  tab().move_job = job;
  tab().delete_confirm = std::vector<records::Entry>{{.name = "y"}};
  tab().overwrite = UploadOverwrite{};
  frame(false);
  EXPECT_NE(ImGui::FindWindowByName(cloud_delete_title(*tab().delete_confirm).c_str()), nullptr);
  EXPECT_NE(ImGui::FindWindowByName("Overwrite existing files?"), nullptr);
  // The conflict dialog gives way to the two others, and while it does the latch stays down, so
  // its request for the focus is still to come.
  EXPECT_FALSE(tab().modal_latch);
  tab().delete_confirm.reset();
  tab().overwrite.reset();
  frame(false);
  EXPECT_TRUE(tab().modal_latch);
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_MOVE_CONFLICT);
  tab().focus_request = CLOUD_FOCUS_NONE;  // the dialog's control took it
  frame(false);
  // The latch is still up from the frame before, so the dialog does not ask again and would not
  // pull the focus back from another control.
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  ImGuiWindow* shown = ImGui::FindWindowByName("Replace \u201cx.txt\u201d?");
  ASSERT_NE(shown, nullptr);
  // ImGui remembers windows that are no longer drawn, so finding one is not enough; Active says
  // that it was drawn in the last frame.
  EXPECT_TRUE(shown->Active);
}

TEST_F(CloudFrame, ADialogTitleShowsANameHoldingTheSignsOfAHiddenIdentity) {
  // ImGui hides everything in a title from "##" on. The page puts a hair space between the two
  // signs, so "x##y" is shown whole.
  tab().picker = PickerState{.items = {{"x##y", "x##y", false}}, .is_move = true};
  frame(false);
  frame(false);
  ImGuiWindow* w = ImGui::FindWindowByName("Move x#\u200a#y to\u2026");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Active);
  // The visible part ends where the whole name ends, so nothing of it was taken for a hidden
  // identity.
  EXPECT_EQ(ImGui::FindRenderedTextEnd(w->Name), w->Name + std::strlen(w->Name));
}

TEST_F(CloudFrame, TheBusyRepaintIsAskedOnlyWhileWorkRuns) {
  RepaintRecorder repaints(app().repaint);
  frame(false);
  const auto now = app_clock().mono_now();
  EXPECT_FALSE(repaints.deadline_from(now));

  struct Case {
    const char* name;
    std::function<void(CloudTab&)> set;
  };
  const std::vector<Case> cases = {
      {"listing", [](CloudTab& t) { t.listing_busy = true; }},
      {"op", [](CloudTab& t) { t.op_busy = true; }},
      {"share", [](CloudTab& t) { t.share_busy = true; }},
      {"edit", [](CloudTab& t) { t.edit_busy = true; }},
      {"speed test", [](CloudTab& t) { t.speedtest_busy = true; }},
      {"status", [](CloudTab& t) { t.status_busy = true; }},
      {"a transfer", [&](CloudTab& t) { start_transfer_slot(t, app(), TransferKind::Upload, "up"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tab for each case, so the deadline found can only come from the one flag that the
    // case sets.
    app().cloud = CloudTab("/tmp");
    app().signal_url = FRAME_DEAD_HUB;
    c.set(tab());
    frame(false);
    EXPECT_EQ(repaints.deadline_from(app_clock().mono_now()), CLOUD_BUSY_REPAINT);
    // An hour ahead lies past the deadline this case asked for, so the next case does not find it
    // still standing.
    app().repaint.end_wait(app_clock().mono_now() + 1h);
  }
  app().cloud = CloudTab("/tmp");
  frame(false);
  EXPECT_FALSE(repaints.deadline_from(app_clock().mono_now()));
}

TEST_F(CloudFrame, GoingIntoAFolderDropsWhatWaitedOnTheOldOne) {
  tab().cwd = "docs";
  tab().entries = {{.name = "sub", .is_dir = true}, {.name = "a.txt"}};
  tab().selection = {1};
  tab().anchor = 1;
  tab().rename_row = 1;
  tab().rename_text = "b.txt";
  // An upload that waits for the user's answer about a file already in "docs"; its conflict
  // belongs to that folder only.
  tab().overwrite = UploadOverwrite{.items = {{"/tmp/a.txt", false}}, .conflicts = {{"a.txt", 1, std::nullopt}}};
  tab().focus_request = CLOUD_FOCUS_OVERWRITE;
  apply_cloud_action(tab(), app(), act::OpenChild{"sub"});
  EXPECT_EQ(tab().cwd, "docs/sub");
  EXPECT_FALSE(tab().overwrite);
  EXPECT_TRUE(tab().transfers.empty());  // no upload started
  EXPECT_EQ(tab().notice, "Pending action cancelled \u2014 the folder changed.");
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  EXPECT_TRUE(tab().selection.empty());
  EXPECT_FALSE(tab().rename_row);
  EXPECT_TRUE(tab().listing_busy);

  // With nothing held, only the selection and the rename go, without a notice.
  tab().notice.reset();
  tab().selection = {0};
  tab().rename_row = 0;
  // This focus request belongs to no question about the folder, so unlike the overwrite one above
  // it must survive the change.
  tab().focus_request = CLOUD_FOCUS_EDIT_SHARE;
  apply_cloud_action(tab(), app(), act::GoUp{});
  EXPECT_EQ(tab().cwd, "docs");
  EXPECT_FALSE(tab().notice);
  EXPECT_TRUE(tab().selection.empty());
  EXPECT_FALSE(tab().rename_row);
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_EDIT_SHARE);

  tab().download_conflict = DownloadConflict{.entry = {.name = "a.txt"}, .dest = "/tmp/a.txt"};
  // An empty path is the root. The waiting download question is dropped on this way as well, again
  // with a notice.
  apply_cloud_action(tab(), app(), act::GoTo{""});
  EXPECT_EQ(tab().cwd, "");
  EXPECT_FALSE(tab().download_conflict);
  EXPECT_TRUE(tab().notice);
}

TEST_F(CloudFrame, TheGeneralActionsChangeTheirFields) {
  apply_cloud_action(tab(), app(), act::ToggleQuicUploads{});
  EXPECT_TRUE(tab().quic_uploads);
  apply_cloud_action(tab(), app(), act::SetHttpMode{0});
  EXPECT_EQ(tab().http_mode, 0);
  apply_cloud_action(tab(), app(), act::ShowShares{});
  EXPECT_TRUE(tab().shares_view);
  EXPECT_TRUE(tab().shares_busy);
  // Retry in the shares view with a status asks for the shares alone.
  tab().status_loaded = true;
  tab().shares_busy = false;
  tab().error = "x";
  apply_cloud_action(tab(), app(), act::Refresh{});
  EXPECT_FALSE(tab().error);
  EXPECT_TRUE(tab().shares_busy);
  EXPECT_FALSE(tab().listing_busy);
  apply_cloud_action(tab(), app(), act::ShowFiles{});
  EXPECT_FALSE(tab().shares_view);
  apply_cloud_action(tab(), app(), act::Refresh{});
  EXPECT_TRUE(tab().listing_busy);
  // A download of a row that is gone is ignored.
  EXPECT_FALSE(apply_cloud_action(tab(), app(), act::Download{5}));
  // The result tells the caller to open the sign-in, the same answer that a drawn frame hands
  // back.
  EXPECT_TRUE(apply_cloud_action(tab(), app(), act::SignIn{}));
}

}  // namespace
}  // namespace quarn::gui

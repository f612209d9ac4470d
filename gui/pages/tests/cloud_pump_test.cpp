/*
 * Feeds hand-built cloud messages to the Cloud page's state and checks what each one changes: busy
 * flags, errors, entries, the folder picker, transfers and account usage. The fixture owns a
 * headless app, and its deliver helper applies one message directly, with no network answer
 * awaited. Tests therefore set the tab's fields, deliver, then read the same fields back. Folder,
 * request number and transfer id have to be in place before a message that names them is
 * delivered. One test at the end exercises the transfer progress counter by itself.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/app/account_views.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/status_bar.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::cloud::CloudError;
using testing::GuiFrames;

// Nothing listens there: the tasks the messages start end in a refused connection, on loopback.
constexpr const char* PUMP_DEAD_HUB = "ws://127.0.0.1:9/ws";

// The size is fixed at 1, so two calls with the same names in the same order give equal lists; the
// comparisons with tab().entries rely on that.
std::vector<records::Entry> pump_rows(std::initializer_list<const char*> names) {
  std::vector<records::Entry> rows;
  for (const char* n : names) rows.push_back({.name = n, .size = 1});
  return rows;
}

// GoogleTest builds a new fixture object for each test, so the app and its tab start afresh and
// nothing set in one test reaches the next.
class CloudPump : public ::testing::Test {
 protected:
  void SetUp() override {
    // Notices and the usage line are compared with English text, so the language is fixed before a
    // message produces any.
    set_language("en");
    app().signal_url = PUMP_DEAD_HUB;
  }
  GuiApp& app() { return frames_.app(); }
  // Looked up anew on each call, so a test can assign a fresh CloudTab to app().cloud and go on
  // using tab().
  CloudTab& tab() { return frames_.app().cloud; }
  // Applied as the pump applies it; the pump itself is not run, so an answer of a task the message
  // started cannot arrive in the same drain and settle the flag the test looks at.
  void deliver(CloudMsg m) { apply_cloud_message(tab(), app(), std::move(m)); }
  // A listing answer for the current folder to the newest request.
  msg::Listing listing(std::vector<records::Entry> rows) {
    // Folder and request number are read at the moment of the call. Set cwd and listing_seq first,
    // or the answer is built for the old values.
    return msg::Listing{tab().cwd, tab().listing_seq, std::move(rows)};
  }

  GuiFrames frames_;
};

TEST_F(CloudPump, EveryKindClearsItsBusyFlagOnSuccessAndOnFailure) {
  // Several lambdas in the table hold this by reference, so it must be declared before the table
  // and outlive it.
  const CloudError refused = CloudError::refusal(500, "boom");
  struct Case {
    const char* name;
    // Returns a reference, so one accessor both raises the flag before delivery and reads it
    // afterwards.
    std::function<bool&(CloudTab&)> flag;
    // Built from the tab rather than stored ready-made, because a listing answer must carry the
    // folder and request number of the tab that the loop has just set up.
    std::function<CloudMsg(CloudTab&)> message;
    // Not the same as failure: the "not signed in" row fails, yet leaves the error empty.
    bool sets_error;
  };
  const std::vector<Case> cases = {
      {"status", [](CloudTab& t) -> bool& { return t.status_busy; },
       [](CloudTab&) { return CloudMsg{msg::Status{records::CloudStatus{.plan = "basic"}}}; }, false},
      {"status refused", [](CloudTab& t) -> bool& { return t.status_busy; },
       [&](CloudTab&) { return CloudMsg{msg::Status{std::unexpected(refused)}}; }, true},
      {"status not signed in", [](CloudTab& t) -> bool& { return t.status_busy; },
       [](CloudTab&) { return CloudMsg{msg::Status{std::unexpected(CloudError::not_signed_in("expired"))}}; }, false},
      {"listing", [](CloudTab& t) -> bool& { return t.listing_busy; },
       [](CloudTab& t) { return CloudMsg{msg::Listing{t.cwd, t.listing_seq, pump_rows({"a"})}}; }, false},
      {"listing refused", [](CloudTab& t) -> bool& { return t.listing_busy; },
       [&](CloudTab& t) { return CloudMsg{msg::Listing{t.cwd, t.listing_seq, std::unexpected(refused)}}; }, true},
      {"op done", [](CloudTab& t) -> bool& { return t.op_busy; },
       [](CloudTab&) { return CloudMsg{msg::OpDone{std::string("Deleted.")}}; }, false},
      {"op failed", [](CloudTab& t) -> bool& { return t.op_busy; },
       [](CloudTab&) { return CloudMsg{msg::OpDone{std::unexpected(std::string("409: exists"))}}; }, true},
      {"link created", [](CloudTab& t) -> bool& { return t.share_busy; },
       [](CloudTab&) { return CloudMsg{msg::LinkCreated{records::ShareCreated{"tok", "https://x/s/tok"}}}; }, false},
      {"link refused", [](CloudTab& t) -> bool& { return t.share_busy; },
       [](CloudTab&) { return CloudMsg{msg::LinkCreated{std::unexpected(std::string("no"))}}; }, true},
      {"shares", [](CloudTab& t) -> bool& { return t.shares_busy; },
       [](CloudTab&) { return CloudMsg{msg::Shares{std::vector<records::ShareInfo>{{.token = "t"}}}}; }, false},
      {"shares refused", [](CloudTab& t) -> bool& { return t.shares_busy; },
       [](CloudTab&) { return CloudMsg{msg::Shares{std::unexpected(std::string("no"))}}; }, true},
      {"revoked", [](CloudTab& t) -> bool& { return t.op_busy; },
       [](CloudTab&) { return CloudMsg{msg::ShareRevoked{}}; }, false},
      {"revoke refused", [](CloudTab& t) -> bool& { return t.op_busy; },
       [](CloudTab&) { return CloudMsg{msg::ShareRevoked{std::unexpected(std::string("no"))}}; }, true},
      {"updated", [](CloudTab& t) -> bool& { return t.edit_busy; },
       [](CloudTab&) { return CloudMsg{msg::ShareUpdated{}}; }, false},
      {"update refused", [](CloudTab& t) -> bool& { return t.edit_busy; },
       [](CloudTab&) { return CloudMsg{msg::ShareUpdated{std::unexpected(std::string("no"))}}; }, true},
      {"speed test", [](CloudTab& t) -> bool& { return t.speedtest_busy; },
       [](CloudTab&) { return CloudMsg{msg::SpeedTestDone{quarn::cloud::SpeedtestOutcome{}}}; }, false},
      {"speed test failed", [](CloudTab& t) -> bool& { return t.speedtest_busy; },
       [](CloudTab&) { return CloudMsg{msg::SpeedTestDone{std::unexpected(std::string("no"))}}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tab for each row keeps an earlier error from leaking: "status refused" sets one, and
    // the next row expects none.
    app().cloud = CloudTab("/tmp");
    tab().listing_seq = 4;
    // Opened for the check after the loop, which sees the tab of the last row only. The failed
    // speed test must therefore stay last in the table.
    tab().speedtest_open = true;
    c.flag(tab()) = true;
    deliver(c.message(tab()));
    EXPECT_FALSE(c.flag(tab()));
    EXPECT_EQ(tab().error.has_value(), c.sets_error);
  }
  // The failed speed test closes its window; a refusal's text is the client's display text.
  EXPECT_FALSE(tab().speedtest_open);
  app().cloud = CloudTab("/tmp");
  deliver(msg::Status{std::unexpected(refused)});
  EXPECT_EQ(tab().error, refused.display());
}

TEST_F(CloudPump, AListingKeepsTheSelectionByName) {
  tab().entries = pump_rows({"a", "b", "c", "d"});
  // Selection, anchor and rename hold row numbers, not names: here rows 1 and 3 are "b" and "d".
  tab().selection = {1, 3};
  tab().anchor = 3;
  tab().rename_row = 3;
  tab().rename_text = "d2";
  tab().listing_seq = 1;
  tab().listing_busy = true;
  tab().error = "old";
  // "c" is gone, "b" now sits twice: both rows are selected; the anchor follows "d".
  deliver(listing(pump_rows({"d", "b", "x", "b"})));
  // "d" moved from row 3 to row 0, and "b" now sits at rows 1 and 3, which gives 0, 1 and 3.
  EXPECT_EQ(tab().selection, (std::set<std::size_t>{0, 1, 3}));
  EXPECT_EQ(tab().anchor, 0u);
  // Unlike the selection, the rename stays on its row number: a list of four still has a row 3, so
  // row and typed text are kept.
  EXPECT_EQ(tab().rename_row, 3u);
  EXPECT_EQ(tab().rename_text, "d2");
  EXPECT_FALSE(tab().error);

  // Every selected name gone: nothing selected, no anchor, and the rename beyond the end cancelled.
  deliver(listing(pump_rows({"x"})));
  EXPECT_TRUE(tab().selection.empty());
  EXPECT_FALSE(tab().anchor);
  EXPECT_FALSE(tab().rename_row);
  EXPECT_TRUE(tab().rename_text.empty());
  EXPECT_EQ(tab().entries.size(), 1u);
}

TEST_F(CloudPump, OnlyTheNewestListingOfTheCurrentFolderIsApplied) {
  tab().cwd = "docs";
  tab().entries = pump_rows({"kept"});
  tab().listing_seq = 7;
  tab().listing_busy = true;
  // An older request's answer, for this folder or one left since: nothing changes.
  deliver(msg::Listing{"docs", 6, pump_rows({"old"})});
  deliver(msg::Listing{"", 5, std::unexpected(CloudError::refusal(500, "late"))});
  EXPECT_EQ(tab().entries, pump_rows({"kept"}));
  // Request 7 is still unanswered, so answers 5 and 6 must not end its busy state.
  EXPECT_TRUE(tab().listing_busy);
  EXPECT_FALSE(tab().error);
  // The newest request's answer for a folder that is no longer shown settles the request only.
  deliver(msg::Listing{"elsewhere", 7, pump_rows({"other"})});
  EXPECT_EQ(tab().entries, pump_rows({"kept"}));
  // The number matches even though the folder does not. No newer request is out, so nothing else
  // would clear the flag.
  EXPECT_FALSE(tab().listing_busy);
  // The newest answer for the folder shown is applied.
  tab().listing_busy = true;
  deliver(msg::Listing{"docs", 7, pump_rows({"new"})});
  EXPECT_EQ(tab().entries, pump_rows({"new"}));
  EXPECT_FALSE(tab().listing_busy);
}

TEST_F(CloudPump, AFinishedTransferShowsItsRateOnlyWhenItRanAndMovedBytes) {
  struct Case {
    const char* name;
    // False leaves out the upload's slot, so the finish message names an id that no slot has.
    bool slot;
    std::chrono::milliseconds ran;
    std::uint64_t done, total;
    std::string notice;
  };
  // The rate divides the larger of done and total by the time run: 1,000 bytes over 2 s gives 500
  // a second though only 500 are counted as done, and 4,000 over 4 s gives 1,000 though the total
  // says 1,000. A run of 50 ms shows no rate, however many bytes it moved.
  const std::vector<Case> cases = {
      {"too short", true, 50ms, 1'000'000, 1'000'000, "Saved x"},
      {"no bytes", true, 2s, 0, 0, "Saved x"},
      {"bytes over two seconds", true, 2s, 500, 1'000, "Saved x \u00b7 " + format_rate(500.0)},
      {"done beyond the total", true, 4s, 4'000, 1'000, "Saved x \u00b7 " + format_rate(1'000.0)},
      {"cancelled before", false, 2s, 500, 1'000, "Saved x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app().cloud = CloudTab("/tmp");
    // Takes id 0 in the fresh tab, so the upload started next gets id 1, the id in the finish
    // message. It must also survive that message, which shows that only the named slot is removed.
    TransferSlot& other = start_transfer_slot(tab(), app(), TransferKind::Download, "other");
    (void)other;
    if (c.slot) {
      TransferSlot& s = start_transfer_slot(tab(), app(), TransferKind::Upload, "up");
      s.progress->store(c.done, c.total);
    }
    // Moves the test clock instead of sleeping. It has to come after the slot is started, since
    // the run time counts from there.
    frames_.clock().advance(c.ran);
    deliver(msg::TransferFinished{1, std::string("Saved x")});
    EXPECT_EQ(tab().notice, c.notice);
    // Stops the test here on a wrong count, so the index below never reads an empty list.
    ASSERT_EQ(tab().transfers.size(), 1u);
    EXPECT_EQ(tab().transfers[0].id, 0u);
    // The listing and the status are reloaded.
    EXPECT_TRUE(tab().listing_busy);
  }
  // Works on what the last row left behind, the slot with id 0. A failed transfer also gives up
  // its slot, and its text becomes the page's error unchanged.
  deliver(msg::TransferFinished{0, std::unexpected(std::string("download x: refused"))});
  EXPECT_TRUE(tab().transfers.empty());
  EXPECT_EQ(tab().error, "download x: refused");
}

TEST_F(CloudPump, TheFirstStatusAfterStartOrASignedOutAnswerLoadsTheShares) {
  // Delivered three times: deliver takes its message by value, so each call consumes a copy and
  // this one stays whole.
  const CloudMsg ok = msg::Status{records::CloudStatus{.plan = "premium"}};
  deliver(ok);
  EXPECT_TRUE(tab().status_loaded);
  EXPECT_EQ(tab().status->plan, "premium");
  EXPECT_TRUE(tab().shares_busy);
  EXPECT_TRUE(tab().listing_busy);

  // No answer arrives to settle these flags, so they are lowered by hand. If they stay down after
  // the second status, that status started no reload.
  tab().shares_busy = false;
  tab().listing_busy = false;
  deliver(ok);
  EXPECT_FALSE(tab().shares_busy);
  EXPECT_FALSE(tab().listing_busy);

  tab().error = "shown";
  deliver(msg::Status{std::unexpected(CloudError::not_signed_in("token expired"))});
  EXPECT_TRUE(tab().signed_out_flag);
  // Clearing this makes the next good status count as a first one again, which is why the shares
  // load once more below.
  EXPECT_FALSE(tab().status_loaded);
  EXPECT_EQ(tab().error, "shown");  // the not-signed-in answer is a state, not a text
  deliver(ok);
  EXPECT_FALSE(tab().signed_out_flag);
  EXPECT_FALSE(tab().error);
  EXPECT_TRUE(tab().shares_busy);
}

TEST_F(CloudPump, PickerAnswersApplyOnlyWhileThePickerIsOpen) {
  tab().cwd = "docs";
  deliver(msg::PickerListing{"docs", pump_rows({"x"})});
  deliver(msg::PickerFolderCreated{"docs", "new", std::nullopt});
  // The answers name the folder being shown, and still they neither open a picker nor start a
  // reload.
  EXPECT_FALSE(tab().picker);
  EXPECT_FALSE(tab().listing_busy);

  tab().picker = PickerState{.folder = ""};
  // Refers into the optional itself, so it is valid only while the picker stays open; nothing
  // below closes or replaces it.
  PickerState& p = *tab().picker;
  std::vector<records::Entry> rows = pump_rows({"z.txt"});
  for (const char* dir : {"beta", "Alpha", "alpha"}) rows.push_back({.name = dir, .is_dir = true});
  deliver(msg::PickerListing{"docs", rows});
  // The file z.txt is left out, "beta" is sorted behind the others although it came first, and
  // names that differ only in case both stay.
  EXPECT_EQ(p.cache.at("docs"), (std::vector<std::string>{"Alpha", "alpha", "beta"}));

  p.new_folder = "gamma";
  p.busy = true;
  p.error = "old";
  deliver(msg::PickerFolderCreated{"docs", "gamma", std::nullopt});
  EXPECT_EQ(p.cache.at("docs"), (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma"}));
  // The key is present with an empty list: the new folder is recorded as having no subfolders.
  EXPECT_EQ(p.cache.at("docs/gamma"), std::vector<std::string>{});
  EXPECT_TRUE(p.expanded.contains("docs/gamma"));
  EXPECT_EQ(p.folder, "docs/gamma");
  EXPECT_FALSE(p.new_folder);
  EXPECT_FALSE(p.busy);
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(tab().listing_busy);  // made in the folder shown

  p.expanded.insert("broken");
  p.cache["broken"] = std::nullopt;
  deliver(msg::PickerListing{"broken", std::unexpected(std::string("500: boom"))});
  // A refused listing takes away both the cache key and the expansion, so no entry without a list
  // remains for that folder.
  EXPECT_FALSE(p.cache.contains("broken"));
  EXPECT_FALSE(p.expanded.contains("broken"));
  EXPECT_EQ(p.error, "500: boom");
  EXPECT_FALSE(tab().error);  // the page's banner is not the picker's
}

TEST_F(CloudPump, TwoSlotsStartedInOneFrameTakeConsecutiveIdsInStartOrder) {
  // A start value other than 0 shows that ids come from this counter and not from a slot's
  // position: 41, then 42, leaving 43 for the next.
  tab().next_transfer_id = 41;
  start_transfer_slot(tab(), app(), TransferKind::Upload, "first");
  start_transfer_slot(tab(), app(), TransferKind::Job, "second");
  ASSERT_EQ(tab().transfers.size(), 2u);
  EXPECT_EQ(tab().transfers[0].id, 41u);
  EXPECT_EQ(tab().transfers[0].label, "first");
  EXPECT_EQ(tab().transfers[1].id, 42u);
  EXPECT_EQ(tab().transfers[1].kind, TransferKind::Job);
  EXPECT_EQ(tab().next_transfer_id, 43u);
}

TEST_F(CloudPump, AnAccountResetStopsTheOldWorkAndDropsItsAnswers) {
  TransferSlot& job = start_transfer_slot(tab(), app(), TransferKind::Job, "moving");
  job.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  // A second owner of the flag, so it can still be read after the reset has dropped the slot that
  // held it.
  const auto flag = job.cancel_flag;
  tab().cwd = "docs";
  // Copied before the reset, this sender stays tied to the old tab's queue, as a task still
  // running would be.
  const CloudSender old = tab().tx;
  // Must come before the new view is set up: the cancel flags are reached through the old tab's
  // transfers, and those are gone afterwards.
  stop_cloud_work(app());
  init_cloud_view(app(), "/tmp/downloads");
  EXPECT_TRUE(flag->load());
  // A refused push is how a late answer gets dropped, so it cannot show up in the new account's
  // page.
  EXPECT_FALSE(old.push(msg::OpDone{std::string("late")}));
  EXPECT_EQ(tab().download_dir, "/tmp/downloads");
  EXPECT_EQ(tab().cwd, "");
  EXPECT_TRUE(tab().transfers.empty());
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE);
  EXPECT_EQ(tab().http_mode, CLOUD_HTTP_UNSET);
  EXPECT_EQ(tab().needs_reload, 1);
  // Index 3 is the seven-day preset, the default for a new link.
  EXPECT_EQ(tab().share_expiry, 3u);
  EXPECT_TRUE(tab().tx.push(msg::OpDone{std::string("fresh")}));
}

TEST(CloudTransferProgress, EveryStoreReplacesBothCountsAndJobProgressEventsFillThem) {
  auto progress = std::make_shared<TransferProgress>();
  progress->store(10, 100);
  progress->store(5, 0);  // a later store wins whole, a total of 0 included
  EXPECT_EQ(progress->read(), (TransferProgress::Counts{5, 0}));
  progress->apply(jobs::JobEvent{jobs::Progress{.done_bytes = 7, .total_bytes = 9}});
  EXPECT_EQ(progress->read(), (TransferProgress::Counts{7, 9}));
  // An event that carries no byte counts leaves the last pair as it was.
  progress->apply(jobs::JobEvent{jobs::FileStarted{"x"}});
  EXPECT_EQ(progress->read(), (TransferProgress::Counts{7, 9}));
}

// The status bar's usage line (and through it the usage card) stands on the account's usage as the
// hub last gave it: each status answer fills it, a refusal keeps the last one, and an answer that
// the account is no longer signed in takes it away.
TEST_F(CloudPump, AStatusAnswerIsTheUsageTheStatusBarShows) {
  // The non-zero amounts all differ, so a mixed-up field would show. Ingress is expected as upload
  // and egress as download.
  const records::CloudStatus status{.plan = "premium",
                                    .limits = {.storage_bytes = 5'000'000, .ingress_bytes = 0, .egress_bytes = 9'000},
                                    .usage = {.objects = 3, .bytes = 1'234'567},
                                    .traffic = {.month = "2027-01", .ingress = 2'500'000, .egress = 4'321}};
  EXPECT_FALSE(usage_line_text(app().account_usage));
  deliver(msg::Status{status});
  const AccountUsage& u = app().account_usage;
  EXPECT_EQ(u.plan, "premium");
  EXPECT_EQ(u.storage_used, 1'234'567u);
  EXPECT_EQ(u.storage_cap, 5'000'000u);
  EXPECT_EQ(u.upload_used, 2'500'000u);
  // A cap of 0 means no limit and is printed as "unlimited" in the line below.
  EXPECT_EQ(u.upload_cap, 0u);
  EXPECT_EQ(u.download_used, 4'321u);
  EXPECT_EQ(u.download_cap, 9'000u);
  // Units step by 1,000 and are rounded to one decimal: 1,234,567 bytes read 1.2 MB and 4,321 read
  // 4.3 KB. The plan is put in capitals for display only; the stored value stays "premium".
  EXPECT_EQ(usage_line_text(u),
            "Plan: PREMIUM \u00b7 Storage: 1.2 MB / 5.0 MB \u00b7 \u2b06 2.5 MB / unlimited \u00b7 \u2b07 4.3 KB / 9.0 KB");

  deliver(msg::Status{std::unexpected(CloudError::refusal(500, "boom"))});
  EXPECT_EQ(app().account_usage.plan, "premium");
  EXPECT_EQ(app().account_usage.storage_used, 1'234'567u);

  deliver(msg::Status{std::unexpected(CloudError::not_signed_in("expired"))});
  EXPECT_FALSE(app().account_usage.plan);
  EXPECT_FALSE(usage_line_text(app().account_usage));
}

}  // namespace
}  // namespace quarn::gui

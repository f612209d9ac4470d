// The cloud page's move and copy jobs, clipboard and paste, destination picker and speed test
// against the hub program on PostgreSQL with s3rver as its store, behind a TLS front that logs
// each request, signed in the way a sign-in stores it; driven through headless frames.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/files.hpp"
#include "cloud/shares.hpp"
#include "cloud/store.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "cloud/upload.hpp"
#include "core/auth/token_store.hpp"
#include "core/clock.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_jobs.hpp"
#include "gui/pages/cloud/cloud_page.hpp"
#include "gui/pages/cloud/cloud_picker.hpp"
#include "gui/pages/cloud/cloud_speedtest.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/tests/cloud_page_on_s3.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::gui::cloud_jobs_hub_test {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::frames_until_posted;

constexpr const char* USER = "jobs-user";

// The window's clipboard as the frames see it (the headless context has none of its own).
std::string& clipboard() {
  // Static, because ImGui is handed a pointer into this string and reads it after the callback has
  // returned.
  static std::string text;
  return text;
}

// Ties the page to a running hub. Tests act on the page through its actions, keys and frames,
// while upload, mkdir and names go to the hub with a client of their own. What they change is
// therefore unknown to the page until it lists the folder again, and what they read does not
// depend on the page's state.
class CloudJobsAtHub : public testing::CloudPageOnS3 {
 protected:
  void start() {
    start_world("jobs", USER);
    // A fatal failure in a helper only leaves that helper, so it is looked for here before the
    // ImGui context is used.
    if (HasFatalFailure()) return;
    ImGuiIO& io = ImGui::GetIO();
    // The hooks are plain function pointers and can capture nothing, which is why the text is
    // reached through a function.
    io.SetClipboardTextFn = [](void*, const char* text) { clipboard() = text; };
    io.GetClipboardTextFn = [](void*) { return clipboard().c_str(); };
    // The text is shared by all tests of the process, so what an earlier one copied is removed.
    clipboard().clear();
    // Waits for the status and for the first listing as well, so a test begins with nothing of the
    // start still running.
    ASSERT_TRUE(frames_until([&] { return tab().status_loaded && settled(); })) << tab().error.value_or("-");
  }
  bool settled() {
    // Covers the listing, the status, single operations, transfer slots and the picker's own work.
    // A speed test is not part of it, so those tests wait on its own flag.
    return !tab().listing_busy && !tab().status_busy && !tab().op_busy && tab().transfers.empty() &&
           !(tab().picker && tab().picker->busy);
  }
  // The job's outcome applied and the listing it asked for back.
  bool finished() { return frames_until([&] { return settled(); }); }
  RowList rows(const std::vector<std::string>& names) {
    RowList out;
    for (const std::string& n : names) {
      // Looks the name up in the folder now shown. A missing name fails the test but is left out
      // of the result, so the remaining rows keep their order.
      const auto r = row(n);
      EXPECT_TRUE(r) << n;
      if (r) out.push_back(*r);
    }
    return out;
  }
  void show(const std::string& folder) {
    go_to(tab(), app(), folder);
    ASSERT_TRUE(finished());
  }

  void upload(const std::string& path, std::uint64_t size = 100) {
    // One local file serves every upload and is overwritten each time, which works because a call
    // ends only after its upload has.
    const std::string local = dir_.path() + "/upload.bin";
    const std::string bytes = cloud::test::pattern(size);
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the source opens the file.
    std::ofstream(local, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto source = cloud::file_upload_source(local);
    ASSERT_TRUE(source) << source.error().message;
    auto done = run(cloud::upload_multipart(hub_->client(USER), *source, path, size, 1'700'000'000));
    ASSERT_TRUE(done) << done.error().display();
  }
  void mkdir(const std::string& path) {
    auto made = run(cloud::cloud_mkdir(hub_->client(USER), path));
    ASSERT_TRUE(made) << made.error().display();
  }
  // The names the hub lists in `folder`, sorted.
  std::vector<std::string> names(const std::string& folder) {
    // Asks the hub and not the tab's entries, so it shows what is stored even while the page has
    // an old listing.
    auto listed = run(cloud::cloud_list(hub_->client(USER), folder));
    EXPECT_TRUE(listed) << listed.error().display();
    std::vector<std::string> out;
    if (listed)
      for (const auto& e : *listed) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A job of `items` (names in the current folder) into `dest`, run to its outcome.
  MoveJob job_of(const std::vector<std::string>& items, std::string dest, bool is_move) {
    // Only builds the job from the rows now shown; start_move_job runs it. The paths come from the
    // tab's folder, so that folder must be listed first.
    MoveJob job;
    job.items = selected_item_refs(tab().entries, tab().cwd, rows(items));
    // Counted from the rows that were found, so labels and outcomes speak of the same number of
    // items.
    job.total = job.items.size();
    job.dest = std::move(dest);
    job.is_move = is_move;
    return job;
  }

};

// --- Jobs, clipboard and outcomes ---

TEST_F(CloudJobsAtHub, CopyOfThreeRowsThenACutPasteIntoTheirOwnFolderSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) ASSERT_NO_FATAL_FAILURE(upload(name));
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  ASSERT_EQ(tab().entries.size(), 3u);

  // The rows' paths go onto the system clipboard one a line, in row order.
  apply_cloud_action(tab(), app(), act::Copy{RowList{0, 1, 2}});
  EXPECT_EQ(clipboard(), "a.txt\nb.txt\nc.txt");
  EXPECT_EQ(tab().notice.value_or("-"), "3 item(s) ready to paste");
  EXPECT_FALSE(tab().clipboard_cut);
  ASSERT_EQ(tab().clipboard.size(), 3u);

  // Cut replaces the clipboard; pasting into the same folder moves nothing.
  apply_cloud_action(tab(), app(), act::Cut{RowList{1, 2}});
  EXPECT_EQ(clipboard(), "b.txt\nc.txt");
  EXPECT_EQ(tab().notice.value_or("-"), "2 item(s) cut \u2014 paste to move");
  apply_cloud_action(tab(), app(), act::Paste{});
  // The job gets its slot before it is known that there is nothing to do, so the label still
  // counts both items.
  ASSERT_EQ(tab().transfers.size(), 1u);
  EXPECT_EQ(tab().transfers[0].label, "Moving 2 items\u2026");
  EXPECT_EQ(tab().transfers[0].kind, TransferKind::Job);
  ASSERT_TRUE(finished());
  EXPECT_EQ(tab().notice.value_or("-"), "Nothing to paste here.");
  EXPECT_TRUE(tab().clipboard.empty());
  EXPECT_FALSE(tab().clipboard_cut);
  // Both items already lie in the target folder, so they were passed over without asking the hub.
  EXPECT_TRUE(logged("POST /storage/move", 0));

  // Nothing valid selected leaves the clipboard as it was.
  apply_cloud_action(tab(), app(), act::Copy{RowList{0}});
  // Row 7 does not exist among the three. Had the cut gone through, the clipboard would be empty
  // or marked as cut.
  apply_cloud_action(tab(), app(), act::Cut{RowList{7}});
  EXPECT_EQ(tab().clipboard.size(), 1u);
  EXPECT_FALSE(tab().clipboard_cut);
}

TEST_F(CloudJobsAtHub, AFolderIsSkippedBelowItselfWhileTheJobsOtherItemsMove) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mkdir("a"));
  ASSERT_NO_FATAL_FAILURE(mkdir("a/b"));
  ASSERT_NO_FATAL_FAILURE(upload("f.txt"));
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  // Moving "a" into "a/b" would put it below itself, so it is skipped, while "f.txt" has no such
  // tie and moves.
  start_move_job(tab(), app(), job_of({"a", "f.txt"}, "a/b", true));
  ASSERT_EQ(tab().transfers.size(), 1u);
  EXPECT_EQ(tab().transfers[0].label, "Moving 2 items\u2026");
  ASSERT_TRUE(finished());
  EXPECT_FALSE(tab().error) << *tab().error;
  // The label counted the two items asked for, the outcome counts the one that really moved; a
  // skipped folder is no error.
  EXPECT_EQ(tab().notice.value_or("-"), "Moved 1 item(s)");
  EXPECT_EQ(names(""), std::vector<std::string>{"a"});
  EXPECT_EQ(names("a/b"), std::vector<std::string>{"f.txt"});
  // One request in all: the folder was ruled out before anything was sent for it.
  EXPECT_TRUE(logged("POST /storage/move", 1));
}

TEST_F(CloudJobsAtHub, ACopyInItsOwnFolderTakesTheCopyNamesAndPausesAfterTheHundredth) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(upload("report.pdf"));
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  apply_cloud_action(tab(), app(), act::Copy{rows({"report.pdf"})});
  apply_cloud_action(tab(), app(), act::Paste{});
  EXPECT_EQ(tab().transfers.at(0).label, "Copying \u201creport.pdf\u201d\u2026");
  ASSERT_TRUE(finished());
  EXPECT_EQ(tab().notice.value_or("-"), "Copied 1 item(s)");
  EXPECT_EQ(tab().clipboard.size(), 1u) << "a copy paste keeps the clipboard";
  apply_cloud_action(tab(), app(), act::Paste{});
  ASSERT_TRUE(finished());
  // Byte order puts "(copy 2)" first, since the space after "copy" sorts before the closing
  // bracket.
  EXPECT_EQ(names(""), (std::vector<std::string>{"report (copy 2).pdf", "report (copy).pdf", "report.pdf"}));
  // The first paste sent one request. The second sent two, "(copy)" being refused and "(copy 2)"
  // accepted, which makes three.
  EXPECT_TRUE(logged("POST /storage/copy", 3));  // the second paste's first name was taken

  // With every name up to "copy 100" taken the job asks, naming the last one it tried.
  for (int n = 3; n <= 100; ++n) {
    auto made = run(cloud::cloud_copy_or_move(hub_->client(USER), "copy", "report.pdf",
                                              fmt::format("report (copy {}).pdf", n), false, false));
    ASSERT_TRUE(made) << made.error().display();
  }
  // Counted after the names were filled, so only the tries of the next paste add to it.
  const std::size_t before = log_count("POST /storage/copy");
  apply_cloud_action(tab(), app(), act::Paste{});
  ASSERT_TRUE(frames_until([&] { return tab().move_job.has_value(); }));
  EXPECT_EQ(tab().move_job->conflict_target.value_or("-"), "report (copy 100).pdf");
  EXPECT_FALSE(tab().move_job->replace);
  EXPECT_EQ(tab().move_job->done, 0u);
  // The tries are "(copy)" and then "(copy 2)" to "(copy 100)", 1 + 99 = 100 requests for the
  // single item.
  EXPECT_TRUE(logged("POST /storage/copy", before + 100));
  // Cancel ends it as stopped, the copy clipboard kept.
  frame();
  apply_cloud_action(tab(), app(), act::ConflictCancel{});
  EXPECT_EQ(tab().notice.value_or("-"), "Stopped after 0 of 1 item(s)");
  EXPECT_EQ(tab().clipboard.size(), 1u);
}

TEST_F(CloudJobsAtHub, ReplaceOverwritesTheConflictingItemOnlyAndSkipOnTheLastEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mkdir("d"));
  for (const char* name : {"x.txt", "y.txt", "z.txt"}) ASSERT_NO_FATAL_FAILURE(upload(name, 10));
  // The files in "d" have 30 bytes and those in the root 10, so the size later tells a replaced
  // file from a kept one.
  ASSERT_NO_FATAL_FAILURE(upload("d/x.txt", 30));
  ASSERT_NO_FATAL_FAILURE(upload("d/z.txt", 30));
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  apply_cloud_action(tab(), app(), act::Copy{rows({"x.txt", "y.txt", "z.txt"})});
  ASSERT_NO_FATAL_FAILURE(show("d"));
  apply_cloud_action(tab(), app(), act::Paste{});
  // Another folder holding the name: paused at once, no other name tried.
  ASSERT_TRUE(frames_until([&] { return tab().move_job.has_value(); }));
  EXPECT_EQ(tab().move_job->conflict_target.value_or("-"), "d/x.txt");
  EXPECT_TRUE(logged("POST /storage/copy", 1));
  frame();
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_NONE) << "the dialog's primary button took the focus";

  apply_cloud_action(tab(), app(), act::ConflictReplace{});
  EXPECT_EQ(tab().transfers.at(0).label, "Copying 3 items\u2026") << "labelled from the first total";
  ASSERT_TRUE(frames_until([&] { return tab().move_job.has_value(); }));
  // x replaced, y copied, z asks again: replace held for the first item only.
  EXPECT_EQ(tab().move_job->conflict_target.value_or("-"), "d/z.txt");
  // Done counts the items dealt with, here x and y, and both also succeeded; z is still open.
  EXPECT_EQ(tab().move_job->done, 2u);
  EXPECT_EQ(tab().move_job->succeeded, 2u);
  // Read while the job is paused, so the sizes show what the one replacement did before z is
  // answered.
  auto listed = run(cloud::cloud_list(hub_->client(USER), "d"));
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) {
    if (e.name == "x.txt") {
      EXPECT_EQ(e.size, 10u) << "replaced";
    }
    if (e.name == "z.txt") {
      EXPECT_EQ(e.size, 30u) << "kept";
    }
  }
  frame();
  apply_cloud_action(tab(), app(), act::ConflictSkip{});
  EXPECT_TRUE(tab().transfers.empty()) << "no new run for the last item";
  EXPECT_EQ(tab().notice.value_or("-"), "Copied 2 item(s)");
  // The four are x refused, x again with replace, y, and z refused. Skipping z sends nothing more.
  EXPECT_TRUE(logged("POST /storage/copy", 4));
}

TEST_F(CloudJobsAtHub, ACutPasteCancelledAtAConflictAfterTwoOfFive) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mkdir("d"));
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) ASSERT_NO_FATAL_FAILURE(upload(name));
  // Only the third name is taken in the target, so the job pauses with two items moved and two not
  // yet tried.
  ASSERT_NO_FATAL_FAILURE(upload("d/3.txt"));
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  apply_cloud_action(tab(), app(), act::Cut{rows({"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"})});
  ASSERT_NO_FATAL_FAILURE(show("d"));
  apply_cloud_action(tab(), app(), act::Paste{});
  ASSERT_TRUE(frames_until([&] { return tab().move_job.has_value(); }));
  EXPECT_EQ(tab().move_job->done, 2u);
  // These are the source paths, not the new ones, so they can be matched against the paths held by
  // the clipboard.
  EXPECT_EQ(tab().move_job->moved, (std::vector<std::string>{"1.txt", "2.txt"}));
  frame();
  apply_cloud_action(tab(), app(), act::ConflictCancel{});
  EXPECT_EQ(tab().notice.value_or("-"), "Stopped after 2 of 5 item(s)");
  // Cancelling gives up the whole cut, including the items that were never moved.
  EXPECT_TRUE(tab().clipboard.empty());
  EXPECT_FALSE(tab().clipboard_cut);
  // The 3.txt here is the one uploaded beforehand; 4.txt and 5.txt were not reached.
  EXPECT_EQ(names("d"), (std::vector<std::string>{"1.txt", "2.txt", "3.txt"}));
}

TEST_F(CloudJobsAtHub, AFailedJobPrunesExactlyWhatItMoved) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mkdir("d"));
  for (const char* name : {"a.txt", "b.txt", "c.txt", "e.txt"}) ASSERT_NO_FATAL_FAILURE(upload(name));
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  apply_cloud_action(tab(), app(), act::Cut{rows({"a.txt", "b.txt", "c.txt", "e.txt"})});
  // The third names a path the hub refuses: its move fails.
  tab().clipboard[2].path = "../c.txt";
  ASSERT_NO_FATAL_FAILURE(show("d"));
  apply_cloud_action(tab(), app(), act::Paste{});
  ASSERT_TRUE(finished());
  // The banner outlasts the reload the outcome started.
  ASSERT_TRUE(tab().error) << tab().notice.value_or("-");
  // a and b were moved, the third failed and e was not tried, hence two of four.
  EXPECT_TRUE(tab().error->ends_with(" \u2014 2 of 4 item(s) done")) << *tab().error;
  EXPECT_TRUE(lists("a.txt") && lists("b.txt")) << "d listed again";
  // What was moved is taken out, while the failed item and the untried one stay in their order.
  // The clipboard is still marked as cut, so another paste would go on with just these two.
  ASSERT_EQ(tab().clipboard.size(), 2u);
  EXPECT_EQ(tab().clipboard[0].path, "../c.txt");
  EXPECT_EQ(tab().clipboard[1].path, "e.txt");
  EXPECT_TRUE(tab().clipboard_cut);
  EXPECT_EQ(names("d"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(CloudJobsAtHub, AMovedFileKeepsItsShareLink) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mkdir("d"));
  ASSERT_NO_FATAL_FAILURE(upload("a.txt", 300));
  // The link is made for the old path, before the page learns of the file, so the move has to
  // carry it along.
  cloud::ShareCreate create;
  create.path = "a.txt";
  auto link = run(cloud::create_share(hub_->client(USER), create));
  ASSERT_TRUE(link) << link.error().display();
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  apply_cloud_action(tab(), app(), act::Cut{rows({"a.txt"})});
  ASSERT_NO_FATAL_FAILURE(show("d"));
  apply_cloud_action(tab(), app(), act::Paste{});
  ASSERT_TRUE(finished());
  EXPECT_EQ(tab().notice.value_or("-"), "Moved 1 item(s)");
  ASSERT_EQ(names("d"), std::vector<std::string>{"a.txt"});
  // The public link, fetched as anyone would, still gives the file's bytes.
  const auto got = quarn::testing::run_command(
      {"curl", "-sk", "--fail", front_->base_url() + "/storage/s/" + link->token + "/dl"}, {}, 30s);
  EXPECT_EQ(got.exit_code, 0) << got.output;
  EXPECT_EQ(got.output, cloud::test::pattern(300));
}

TEST_F(CloudJobsAtHub, CancelLetsTheItemInFlightFinishAndStops) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mkdir("d"));
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) {
    // Two digits keep the names in the same order whether sorted as text or by number.
    files.push_back(fmt::format("f{:02}.txt", i));
    ASSERT_NO_FATAL_FAILURE(upload(files.back(), 10));
  }
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  start_move_job(tab(), app(), job_of(files, "d", false));
  ASSERT_EQ(tab().transfers.size(), 1u);
  // Refers into the transfer list, so it holds only as long as the slot stays there. No frame is
  // drawn up to the cancel, so no outcome can remove it meanwhile.
  const TransferSlot& slot = tab().transfers[0];
  ASSERT_TRUE(slot.cancel_flag);
  // Raised once the first item is done: the flag is read before each next one.
  ASSERT_TRUE(quarn::testing::eventually([&] { return slot.progress->read().done >= 1; }, 30s));
  // The row's Cancel control: a job's slot stays until its task answers, with its flag raised.
  const std::uint64_t id = slot.id;
  (void)apply_cloud_action(tab(), app(), act::CancelTransfer{id});
  EXPECT_TRUE(slot.cancel_flag->load());
  ASSERT_TRUE(finished());
  ASSERT_TRUE(tab().notice);
  std::uint64_t done = 0;
  // Takes the count out of the notice, because how many items were done before the flag was seen
  // depends on timing.
  ASSERT_EQ(std::sscanf(tab().notice->c_str(), "Stopped after %lu of 30 item(s)", &done), 1) << *tab().notice;
  EXPECT_GE(done, 1u);
  // Fewer than 30 shows that the cancel stopped the job and did not arrive after its end.
  EXPECT_LT(done, 30u);
  EXPECT_EQ(names("d").size(), done) << "each counted item was copied, none after";
}

// --- Picker ---

TEST_F(CloudJobsAtHub, PickerListsTheWayDownAndMakesItsOwnFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mkdir("a"));
  ASSERT_NO_FATAL_FAILURE(mkdir("a/b"));
  ASSERT_NO_FATAL_FAILURE(mkdir("a/bc"));
  ASSERT_NO_FATAL_FAILURE(upload("a/b/f.txt"));
  ASSERT_NO_FATAL_FAILURE(show("a/b"));
  // The shown folder's listing is in the log, and with it the earlier ones.
  ASSERT_TRUE(logged_at_least("GET /storage/list?path=a/b ", 1));
  // The space at the end closes the path in the request line, so "path=a " does not count the
  // requests for "a/b" or "a/bc".
  const std::size_t lists_root = log_count("GET /storage/list?path= ");
  const std::size_t lists_a = log_count("GET /storage/list?path=a ");
  const std::size_t lists_ab = log_count("GET /storage/list?path=a/b ");
  apply_cloud_action(tab(), app(), act::MoveTo{RowList{0}});
  ASSERT_TRUE(tab().picker);
  // The way down to the file's folder: the root as the empty path, then "a", then "a/b".
  EXPECT_EQ(tab().picker->expanded, (std::set<std::string>{"", "a", "a/b"}));
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_PICKER);
  ASSERT_TRUE(frames_until([&] {
    const auto& c = tab().picker->cache;
    // A folder is in the cache as soon as it is asked for, with no value until its answer comes,
    // so both the count and the values are checked.
    return c.size() == 3 && std::ranges::all_of(c, [](const auto& kv) { return kv.second.has_value(); });
  }));
  EXPECT_TRUE(logged("GET /storage/list?path= ", lists_root + 1));
  EXPECT_TRUE(logged("GET /storage/list?path=a ", lists_a + 1));
  EXPECT_TRUE(logged("GET /storage/list?path=a/b ", lists_ab + 1));
  EXPECT_EQ(*tab().picker->cache.at("a"), (std::vector<std::string>{"b", "bc"}));
  // The folder the file lies in refuses a move; the primary button is off.
  frame();
  // "a/b" is where f.txt already lies and is the folder the picker opened on.
  EXPECT_TRUE(app().items.has_text("Already in this folder."));
  ASSERT_TRUE(app().items.find("cloud.picker_move_here"));
  EXPECT_FALSE(app().items.find("cloud.picker_move_here")->enabled);

  // Closing an open node fetches nothing; opening a/bc lists it once.
  apply_cloud_action(tab(), app(), act::PickerExpand{"a"});
  EXPECT_FALSE(tab().picker->expanded.contains("a"));
  apply_cloud_action(tab(), app(), act::PickerOpen{"a/bc"});
  ASSERT_TRUE(frames_until([&] { return tab().picker->cache.contains("a/bc") && tab().picker->cache.at("a/bc").has_value(); }));
  // Still the one listing from the opening: neither closing "a" nor opening a folder below it
  // asked for it again.
  EXPECT_TRUE(logged("GET /storage/list?path=a ", lists_a + 1));
  frame();
  EXPECT_FALSE(app().items.has_text("Already in this folder."));
  EXPECT_TRUE(app().items.find("cloud.picker_move_here")->enabled);

  // Its own new folder: a name holding "/" is not sent, a second confirm while one runs is ignored.
  apply_cloud_action(tab(), app(), act::PickerNewFolder{});
  // A slash would name a folder inside another one, so the name is turned down before the busy
  // flag is raised.
  tab().picker->new_folder = "x/y";
  apply_cloud_action(tab(), app(), act::PickerNewFolderCreate{});
  EXPECT_FALSE(tab().picker->busy);
  // The blanks around the name are cut off, which gives "a/bc/new" below.
  tab().picker->new_folder = "  new ";
  apply_cloud_action(tab(), app(), act::PickerNewFolderCreate{});
  EXPECT_TRUE(tab().picker->busy);
  apply_cloud_action(tab(), app(), act::PickerNewFolderCreate{});
  ASSERT_TRUE(finished());
  // One request in all, so neither the name with the slash nor the second confirm was sent.
  EXPECT_TRUE(logged("POST /storage/mkdir", 1));
  // The picker steps into the folder it made, so a confirm goes there without another choice.
  EXPECT_EQ(tab().picker->folder, "a/bc/new");
  EXPECT_FALSE(tab().picker->new_folder);
  EXPECT_EQ(names("a/bc"), std::vector<std::string>{"new"});

  // Confirming moves the file there.
  frame();
  frame();
  key(GLFW_KEY_ENTER);
  EXPECT_FALSE(tab().picker);
  ASSERT_TRUE(finished());
  EXPECT_EQ(tab().notice.value_or("-"), "Moved 1 item(s)");
  EXPECT_EQ(names("a/bc/new"), std::vector<std::string>{"f.txt"});
}

TEST_F(CloudJobsAtHub, PickerAtTheRootListsOnceAndItsKeys) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(mkdir("a"));
  ASSERT_NO_FATAL_FAILURE(mkdir("a/b"));
  reload_cloud(tab(), app());
  ASSERT_TRUE(finished());
  // The first load's and the reload's listings of the root are in the log.
  ASSERT_TRUE(logged_at_least("GET /storage/list?path= ", 2));
  // Without a space at the end this matches the listing of any folder, so one more below means
  // that the root alone was asked for.
  const std::size_t lists = log_count("GET /storage/list?path=");
  apply_cloud_action(tab(), app(), act::MoveTo{RowList{0}});
  ASSERT_TRUE(tab().picker);
  // The folder shown is the root, so there is no way down to open.
  EXPECT_EQ(tab().picker->expanded, std::set<std::string>{""});
  ASSERT_TRUE(frames_until([&] { return tab().picker->cache.at("").has_value(); }));
  EXPECT_TRUE(logged("GET /storage/list?path=", lists + 1));
  // a into itself and below itself.
  apply_cloud_action(tab(), app(), act::PickerOpen{"a"});
  frame();
  EXPECT_TRUE(app().items.has_text("A folder cannot be moved into itself."));
  // "a/b" is not the moved folder itself but lies below it, and the same refusal must hold.
  apply_cloud_action(tab(), app(), act::PickerOpen{"a/b"});
  ASSERT_TRUE(frames_until([&] { return tab().picker->cache.contains("a/b") && tab().picker->cache.at("a/b").has_value(); }));
  frame();
  EXPECT_TRUE(app().items.has_text("A folder cannot be moved into itself."));
  // Enter on a refused folder does nothing.
  key(GLFW_KEY_ENTER);
  EXPECT_TRUE(tab().picker);

  // Enter in the new-folder field makes the folder but confirms no move.
  apply_cloud_action(tab(), app(), act::PickerOpen{""});
  apply_cloud_action(tab(), app(), act::PickerNewFolder{});
  // The field needs to be drawn and to take the focus before typed text can reach it.
  frame();
  frame();
  frames_->type("n");
  frame();
  key(GLFW_KEY_ENTER);
  ASSERT_TRUE(tab().picker) << "the field took Enter";
  ASSERT_TRUE(finished());
  EXPECT_EQ(tab().picker->folder, "n");
  // Enter was used up by the field, so it made the folder and did not also press the dialog's
  // primary button.
  EXPECT_TRUE(logged("POST /storage/move", 0));

  // Escape closes it with the field open as well.
  apply_cloud_action(tab(), app(), act::PickerNewFolder{});
  frame();
  frame();
  key(GLFW_KEY_ESCAPE);
  EXPECT_FALSE(tab().picker);
}

// --- Speed test ---

TEST_F(CloudJobsAtHub, SpeedTestStoresItsRecordAndForgetEmptiesTheLine) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Lies in the folder that the speed test uses, to show at the end that the clean-up removes only
  // the run's own objects.
  ASSERT_NO_FATAL_FAILURE(upload(".quarn-speedtest/keep.txt"));
  // With QUIC uploads off the run has no QUIC phase, which the checks on the phases and the record
  // rely on.
  ASSERT_FALSE(tab().quic_uploads);
  frame();
  EXPECT_EQ(stored_speedtest_text(tab().speedtest_store, 0),
            "No measurement stored for this server yet \u2014 run the Speedtest; its result steers the next uploads.");
  apply_cloud_action(tab(), app(), act::StartSpeedTest{});
  EXPECT_TRUE(tab().speedtest_open);
  frame();
  // The phase is set by the running task, so this frame may show either the first phase or the
  // text used before there is one.
  EXPECT_TRUE(app().items.has_text("testing\u2026") || app().items.has_text("Measuring upload \u2014 1 stream\u2026"));
  std::set<std::string> phases;
  ASSERT_TRUE(frames_until([&] {
    // The task writes the phase while the frames run, so it is read under its lock. Each look adds
    // the present phase to the set, and the lock is gone before the next frame draws.
    std::lock_guard lock(*tab().speedtest_phase_mu);
    if (!tab().speedtest_phase->empty()) phases.insert(*tab().speedtest_phase);
    return !tab().speedtest_busy;
  }));
  ASSERT_TRUE(tab().speedtest_result) << tab().error.value_or("-");
  EXPECT_FALSE(phases.contains("quic"));
  const auto& r = tab().speedtest_result->record;
  EXPECT_FALSE(r.quic_up_bps);
  EXPECT_EQ(r.parallel, 4u);
  EXPECT_GE(r.mb, 1u);
  frame();
  EXPECT_TRUE(app().items.has_text("QUIC upload"));
  // A figure that was not measured has no value in the record but is shown as a rate of zero.
  EXPECT_TRUE(app().items.has_text(format_rate(0)));
  EXPECT_TRUE(app().items.find("common.ok"));
  // The record is the hub's in the local store, and the line shows it.
  ASSERT_TRUE(tab().client);
  // Records are kept by the hub's base address, so the lookup uses the one the page's client has.
  const auto stored = quarn::cloud::lookup_speed_tune(tab().client->base_url);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->parallel_up_bps, r.parallel_up_bps);
  EXPECT_TRUE(std::filesystem::exists(*quarn::cloud::cloud_store_path()));
  ASSERT_TRUE(tab().speedtest_store);
  // Given the present time, because the age in the line is counted from when the record was
  // stored.
  const std::string line = stored_speedtest_text(tab().speedtest_store, unix_now_seconds());
  EXPECT_TRUE(line.starts_with("Measured just now over ")) << line;
  EXPECT_TRUE(line.ends_with(", QUIC not measured")) << line;
  // Only the run's own objects went.
  EXPECT_EQ(names(".quarn-speedtest"), std::vector<std::string>{"keep.txt"});

  apply_cloud_action(tab(), app(), act::ForgetSpeedtests{});
  frame();
  EXPECT_FALSE(tab().speedtest_store);
  EXPECT_FALSE(quarn::cloud::lookup_speed_tune(tab().client->base_url));
  EXPECT_TRUE(tab().speedtest_result) << "the window's result stays";
  // Forgetting again with nothing stored must go through quietly and leave the line empty.
  apply_cloud_action(tab(), app(), act::ForgetSpeedtests{});
  frame();
  EXPECT_FALSE(tab().speedtest_store);
}

// A record that cannot be written leaves the figures on screen but says it steers nothing.
TEST_F(CloudJobsAtHub, ASpeedTestWhoseRecordCannotBeWrittenSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto store = quarn::cloud::cloud_store_path();
  ASSERT_TRUE(store);
  std::error_code ec;
  // The error code is not looked at, because there may be no file yet and that suits the test just
  // as well.
  std::filesystem::remove(*store, ec);
  // A folder where the store's file goes: reading finds nothing, writing fails.
  ASSERT_TRUE(std::filesystem::create_directories(*store / "in-the-way"));
  apply_cloud_action(tab(), app(), act::StartSpeedTest{});
  ASSERT_TRUE(frames_until([&] { return !tab().speedtest_busy; }));
  ASSERT_TRUE(tab().speedtest_result) << tab().error.value_or("-");
  // The result is kept although the write failed; only this mark says that the record was not
  // stored.
  EXPECT_FALSE(tab().speedtest_result->stored);
  frame();
  EXPECT_TRUE(app().items.has_text("QUIC upload"));
  EXPECT_FALSE(app().items.has_text(
      "Stored as this server's steering record \u2014 the next uploads pick their lane and fan-out from it."));
  // Only the start of the text is compared, because the reason that follows depends on the error
  // the system gives.
  bool said = false;
  for (const std::string& t : app().items.texts())
    said = said || t.starts_with("Not stored as this server's steering record: ");
  EXPECT_TRUE(said);
  EXPECT_FALSE(quarn::cloud::lookup_speed_tune(tab().client->base_url));
  // Clears the path again, so that a file can be written there afterwards.
  std::filesystem::remove_all(*store);
}

TEST_F(CloudJobsAtHub, AClosedSpeedTestStoresNothingAndLeavesNoTestObjects) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(upload(".quarn-speedtest/keep.txt"));
  apply_cloud_action(tab(), app(), act::StartSpeedTest{});
  ASSERT_TRUE(frames_until([&] {
    std::lock_guard lock(*tab().speedtest_phase_mu);
    // The second half ends the wait if the run is over before a phase is seen, and the check below
    // then reports that instead of a timeout.
    return !tab().speedtest_phase->empty() || !tab().speedtest_busy;
  }));
  ASSERT_TRUE(tab().speedtest_busy) << "still running when closed";
  close_cloud_speedtest(tab());
  EXPECT_FALSE(tab().speedtest_open);
  // The page's flags drop at once, while the task behind them is still stopping and removing its
  // objects.
  EXPECT_FALSE(tab().speedtest_busy);
  // The start control waits for the wind-down.
  frame();
  ASSERT_TRUE(app().items.find("cloud.speedtest"));
  // A new run started now would meet the old one's clean-up, so the control stays off although the
  // busy flag is down.
  EXPECT_FALSE(app().items.find("cloud.speedtest")->enabled);
  ASSERT_TRUE(frames_until([&] { return !speedtest_winding_down(tab()); }));
  frame();
  EXPECT_TRUE(app().items.find("cloud.speedtest")->enabled);
  // Closing is no failure, so the stopped task must leave neither an error nor a late result.
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_FALSE(tab().speedtest_result);
  EXPECT_FALSE(quarn::cloud::lookup_speed_tune(tab().client->base_url));
  EXPECT_EQ(names(".quarn-speedtest"), std::vector<std::string>{"keep.txt"});
  // Besides the hub's listing, the objects are searched by parts of their keys, so leftovers of
  // the run would show here too.
  EXPECT_TRUE(keys_holding("single").empty());
  EXPECT_TRUE(keys_holding("/p0").empty());
}

}  // namespace
}  // namespace quarn::gui::cloud_jobs_hub_test

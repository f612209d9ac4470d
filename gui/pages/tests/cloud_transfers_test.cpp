// The cloud view's transfer rows, cancel, the clean-up after a cancelled download, the walk's name
// check and the frame's drop step and overlay, on headless frames (no hub: the uploads a drop
// starts end in a refused connection on loopback).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <imgui.h>

#include "cloud/local_install.hpp"
#include "gui/app/dropped_files.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/cloud/cloud_transfers.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GuiFrames;

// Checks the code behind the cloud view's transfer rows, from plain text and name helpers up to
// whole frames. The helpers are called directly with tables of values; the fixture tests start
// slots in an app's cloud tab, then cancel them, draw them or apply messages, and read the result
// from the slot list, the notice and the items drawn. Work on the app's runtime ends at its own
// pace, so those tests wait for a promise, a future or a posted message before they look at what
// it left. Apps that may start uploads get this address, so that no test needs a server.
constexpr const char* DEAD_HUB = "ws://127.0.0.1:9/ws";

TEST(TransferRowText, BarStateAndCancelByKind) {
  set_language("en");
  struct Case {
    const char* name;
    TransferKind kind;
    // A total of 0 means the size is unknown: the bar then shows the done amount alone and the
    // fraction stays 0.
    std::uint64_t done, total;
    // Seconds since the start, from which the rate follows: 1024 bytes in 2 s expects 512 a
    // second. At 0 s a single byte expects 1000, which is what dividing by a floor of 0.001 s
    // gives instead of dividing by zero.
    double elapsed;
    bool stopping;
    float fraction;
    std::string bar;
    bool spinner;
    std::string state;
    // Only the presence of a duration is compared, not its wording; the stopping job is the one
    // case without it.
    bool has_duration;
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"upload all sent", TransferKind::Upload, 2048, 2048, 3, false, 1.0f, format_bytes(2048) + " / " + format_bytes(2048), true,
       "Finishing \u2014 waiting for the server\u2026", true, true},
      {"upload halfway", TransferKind::Upload, 1024, 2048, 2, false, 0.5f, format_bytes(1024) + " / " + format_bytes(2048), false,
       format_rate(512), true, true},
      {"download, total unknown", TransferKind::Download, 1024, 0, 1, false, 0.0f, format_bytes(1024), false,
       format_rate(1024), true, true},
      {"download just started", TransferKind::Download, 1, 10, 0, false, 0.1f, format_bytes(1) + " / " + format_bytes(10), false,
       format_rate(1000), true, true},
      {"job 2 of 5", TransferKind::Job, 2, 5, 4, false, 0.4f, "2 / 5", false, "", true, true},
      {"job stopping", TransferKind::Job, 2, 5, 4, true, 0.4f, "2 / 5", true,
       "Stopping after the current item\u2026", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferRowText t = transfer_row_text(c.kind, "label", c.done, c.total, c.elapsed, c.stopping);
    EXPECT_FLOAT_EQ(t.fraction, c.fraction);
    EXPECT_EQ(t.bar, c.bar);
    EXPECT_EQ(t.spinner, c.spinner);
    EXPECT_EQ(t.state, c.state);
    EXPECT_EQ(!t.duration.empty(), c.has_duration);
    EXPECT_EQ(t.cancel_enabled, c.cancel);
  }
  // The arrow in front of the label depends on the kind alone; 0 of 0 also runs each kind with
  // nothing counted yet.
  EXPECT_EQ(transfer_row_text(TransferKind::Upload, "Uploading a", 0, 0, 1, false).title, "\u2b06 Uploading a");
  EXPECT_EQ(transfer_row_text(TransferKind::Download, "d", 0, 0, 1, false).title, "\u2b07 d");
  EXPECT_EQ(transfer_row_text(TransferKind::Job, "j", 0, 0, 1, false).title, "\u21c4 j");
}

TEST(SlotReport, ProgressFillsTheRowAndTheFinishedEventPostsTheTextOrTheError) {
  EventChannel<CloudMsg> channel;
  auto progress = std::make_shared<TransferProgress>();
  // Records each call for the completion text, so the test sees both how often it is asked for and
  // with which file count.
  std::vector<std::uint32_t> asked;
  const auto report = slot_report(progress, channel.sender(), RepaintHandle(), 7, [&](std::uint32_t files) {
    asked.push_back(files);
    return fmt::format("Uploaded {} file(s) from tree/", files);
  });
  report->set_total(10);
  report->file_started("tree/a");
  // Progress adds up across files: 4 here and 6 for the second file make the 10 of the total, and
  // finishing a file does not reset the count.
  report->progress(4, 4);
  report->file_done("tree/a", {});
  EXPECT_EQ(progress->read(), (TransferProgress::Counts{4, 10}));
  report->file_started("tree/b");
  report->progress(6, 6);
  report->file_done("tree/b", {});
  // An empty step must leave the counts as they are.
  report->progress(0, 0);
  EXPECT_EQ(progress->read(), (TransferProgress::Counts{10, 10}));
  EXPECT_FALSE(channel.try_next());  // nothing before the end
  // Success posts one message under the slot's id, with the text built from the files reported
  // done, here 2.
  report->finish({});
  std::optional<CloudMsg> m = channel.try_next();
  ASSERT_TRUE(m);
  const auto* done = std::get_if<msg::TransferFinished>(&*m);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, 7u);
  ASSERT_TRUE(done->result);
  EXPECT_EQ(*done->result, "Uploaded 2 file(s) from tree/");
  EXPECT_EQ(asked, std::vector<std::uint32_t>{2});
  EXPECT_FALSE(channel.try_next());

  // A failure posts its own text and asks for no completion text.
  const auto failing = slot_report(progress, channel.sender(), RepaintHandle(), 8, [&](std::uint32_t files) {
    asked.push_back(files);
    return std::string("never");
  });
  // Only the error's message reaches the result, without its kind. The callback would add to the
  // same record, so a size still at 1 proves it was not called.
  failing->finish(std::unexpected(Error{ErrorKind::Io, "read tree/c: No such file or directory"}));
  m = channel.try_next();
  ASSERT_TRUE(m);
  done = std::get_if<msg::TransferFinished>(&*m);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, 8u);
  ASSERT_FALSE(done->result);
  EXPECT_EQ(done->result.error(), "read tree/c: No such file or directory");
  EXPECT_EQ(asked.size(), 1u);
}

TEST(TransferTexts, EveryLanguageHasThemWithTheirPlaceholders) {
  // Each key is paired with the pieces its text must keep. The slash in "{name}/" is part of the
  // check, since it marks the name as a folder's.
  const std::vector<std::pair<const char*, std::vector<const char*>>> keys = {
      {"s3.uploading", {"{name}"}},          {"s3.uploading_folder", {"{name}/"}},
      {"s3.uploaded", {"{name}"}},           {"s3.uploaded_folder", {"{n}", "{name}/"}},
      {"s3.downloading", {"{name}"}},        {"s3.downloading_folder", {"{name}/"}},
      {"s3.saved", {"{name}", "{dir}"}},     {"s3.saved_folder", {"{n}", "{name}/", "{dir}"}},
      {"cloud.xfer_finishing", {}},          {"cloud.paste_stopping", {}},
      {"cloud.drop_upload_hint", {"{folder}"}},
  };
  std::size_t languages = 0;
  for (const CatalogText& catalog : embedded_catalogs()) {
    SCOPED_TRACE(std::string(catalog.code));
    ++languages;
    // The language's catalog alone, so a key it lacks is not found in English instead.
    Translator one(std::span(&catalog, 1));
    one.set_language(catalog.code);
    for (const auto& [key, placeholders] : keys) {
      const std::string text = one.translate(key);
      // A missing key comes back as the key itself, so a text equal to its key means the catalog
      // lacks it.
      EXPECT_NE(text, key);
      for (const char* p : placeholders) EXPECT_NE(text.find(p), std::string::npos) << key << ": " << p;
    }
    // The race text is left to English everywhere.
    EXPECT_EQ(one.translate("cloud.download_destination_race"), "cloud.download_destination_race");
  }
  // Keeps the loop from passing on an empty or shortened catalog list; the number has to change
  // along with the set of languages.
  EXPECT_EQ(languages, 9u);
}

TEST(WalkNames, OnlyOrdinaryNamesAreWritten) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "c:", "/"})
    EXPECT_FALSE(walk_name_ok(bad)) << bad;
  // The length is given because a view built from the bare literal would end at the zero byte and
  // test just "a".
  EXPECT_FALSE(walk_name_ok(std::string_view("a\0b", 3)));
  // A colon is refused only where it follows a single leading letter, as in a drive prefix: "C:x"
  // fails, while "1:2" and "ab:c" pass.
  for (const char* good : {"a.txt", ".hidden", "...", "1:2", "ab:c"}) EXPECT_TRUE(walk_name_ok(good)) << good;
}

TEST(UploadDisplayName, LastComponentOrNothing) {
  EXPECT_EQ(upload_display_name("/home/u/a.txt"), "a.txt");
  // A trailing slash is ignored, so a folder path still yields its name.
  EXPECT_EQ(upload_display_name("/home/u/Photos/"), "Photos");
  EXPECT_EQ(upload_display_name("/"), "");
  // The last component ".." names no entry of its own and gives an empty name, as the root does.
  EXPECT_EQ(upload_display_name("/home/.."), "");
  // A byte that is not valid UTF-8 becomes the replacement character, so the name can be shown.
  // The dot after the escape also ends it: a hex digit there would be read as part of the same
  // escape.
  EXPECT_EQ(upload_display_name("/tmp/\xff.bin"), "\ufffd.bin");
}

// Gives each test a fresh app with its cloud tab, driven by headless frames on a clock the test
// can move.
class CloudTransfers : public ::testing::Test {
 protected:
  // The assertions compare English texts, so the language is set before every test, whatever an
  // earlier one left behind.
  void SetUp() override {
    set_language("en");
    app().signal_url = DEAD_HUB;
  }
  GuiApp& app() { return frames_.app(); }
  CloudTab& tab() { return frames_.app().cloud; }
  // The view as it is once it connected and listed.
  void ready() {
    // Both flags are needed before the tab counts as ready; tests that depend on that call this
    // first.
    tab().opened = true;
    tab().status_loaded = true;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Runs the coroutine on the app's runtime and blocks the test until it ends; get() rethrows an
    // exception from it. Calling this from the runtime's own thread could wait for itself.
    return asio::co_spawn(app().runtime->executor(), std::move(task), asio::use_future).get();
  }

  // Owns the app; the references from app() and tab() are valid as long as this is.
  GuiFrames frames_;
};

TEST_F(CloudTransfers, CancelRemovesAnUploadButOnlyFlagsAJob) {
  ready();
  TransferSlot& upload = start_transfer_slot(tab(), app(), TransferKind::Upload, "Uploading a");
  // Copied out because cancelling removes the slot, after which the reference no longer names it;
  // the later steps go by id.
  const std::uint64_t upload_id = upload.id;
  TransferSlot& job = start_transfer_slot(tab(), app(), TransferKind::Job, "Moving 2 items\u2026");
  // The flag is how a job is told to stop, so it must be set before the cancel below can raise it.
  job.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t job_id = job.id;

  // False means the slot stays: a job ends by itself after its current item, so its row remains
  // and no notice appears yet.
  EXPECT_FALSE(cancel_cloud_transfer(tab(), app(), job_id));
  ASSERT_EQ(tab().transfers.size(), 2u);
  EXPECT_TRUE(tab().transfers[1].cancel_flag->load());
  EXPECT_FALSE(tab().notice);

  EXPECT_TRUE(cancel_cloud_transfer(tab(), app(), upload_id));
  ASSERT_EQ(tab().transfers.size(), 1u);
  EXPECT_EQ(tab().transfers[0].id, job_id);
  EXPECT_EQ(tab().notice.value_or("-"), "Transfer canceled");
  // An id that is already gone is not an error; the second cancel just reports that nothing was
  // removed.
  EXPECT_FALSE(cancel_cloud_transfer(tab(), app(), upload_id));

  // The job's row: disabled Cancel and the stopping text.
  frames_.run_frame_with([&](GuiApp& a, Frame&) {
    // Drops the items of earlier frames, so the lookups below can find only what this frame draws.
    a.items.clear();
    ImGui::Begin("rows");
    (void)draw_transfer_rows(a.cloud.transfers, a.items);
    ImGui::End();
  });
  const KitItem* cancel = app().items.find("cancel:" + std::to_string(job_id));
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(cancel->enabled);
  EXPECT_TRUE(app().items.has_text("Stopping after the current item\u2026"));

  // A finished message already queued for the cancelled upload finds no slot: its text, no rate.
  frames_.clock().advance(5s);
  // The notice must be exactly the message's text: without the slot there is no start time or byte
  // count to work out a rate from, even though time has passed.
  apply_cloud_message(tab(), app(), msg::TransferFinished{upload_id, std::string("Uploaded a")});
  EXPECT_EQ(tab().notice.value_or("-"), "Uploaded a");
}

TEST_F(CloudTransfers, ACancelledDownloadLeavesNeitherItsPartialNorTheTemporary) {
  quarn::testing::TempDir dir("quarn-cancel");
  const fs::path partial = fs::path(dir.path()) / ".big.bin.quarn-0.partial";
  std::ofstream(partial) << "half";
  // The temporary's name is the partial's full name with a second ".partial" added, so clean-up
  // has two paths to remove.
  std::ofstream(partial.string() + ".partial") << "half";
  TransferSlot& slot = start_transfer_slot(tab(), app(), TransferKind::Download, "Downloading big.bin");
  slot.partial_path = PartialPath{partial.string(), false};
  // A download that waits for bytes that never come.
  auto waiting = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer never(ex, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
  };
  std::promise<void> ended;
  // The callback fulfils the promise when the task ends. It refers to a local, so the test waits
  // for it before leaving.
  slot.task = TagTask::spawn(slot.runtime, waiting(slot.runtime), [&] { ended.set_value(); });
  // The slot is erased by this call, so the reference must not be used after it.
  EXPECT_TRUE(cancel_cloud_transfer(tab(), app(), slot.id));
  EXPECT_TRUE(tab().transfers.empty());
  EXPECT_EQ(tab().notice.value_or("-"), "Transfer canceled");
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  // Removal goes on after the cancel has returned, so the folder is polled instead of being
  // checked once.
  EXPECT_TRUE(quarn::testing::eventually([&] { return fs::is_empty(dir.path()); }, 10s));
}

TEST_F(CloudTransfers, CleanupRemovesThePartialAndTheTemporaryWithoutSleepingWhenDone) {
  quarn::testing::TempDir dir("quarn-cleanup");
  const fs::path partial = fs::path(dir.path()) / ".Photos.quarn-3.partial";
  // Here the partial is a folder with content and the temporary a plain file beside it, so removal
  // has to handle a tree as well as a file.
  fs::create_directories(partial / "a");
  std::ofstream(partial / "a" / "x.jpg") << "x";
  std::ofstream(partial.string() + ".partial") << "zip";
  int sleeps = 0;
  // The sleep is passed in, so the test counts waits without spending time on them. The lambda
  // captures by reference, which holds because run() blocks until the coroutine is done.
  run(cleanup_cancelled_download(partial, [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    EXPECT_EQ(d, CLEANUP_STEP);
    ++sleeps;
    co_return;
  }));
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(CloudTransfers, CleanupGivesUpAfterTenTries) {
  // A file nobody can remove stands for one a task keeps open longer than the tries last.
  const fs::path stuck = "/proc/version";
  // With nothing at the path the clean-up would succeed at once, and the count below would prove
  // nothing.
  ASSERT_TRUE(cloud::something_at(stuck));
  int sleeps = 0;
  run(cleanup_cancelled_download(stuck, [&](std::chrono::milliseconds) -> asio::awaitable<void> {
    ++sleeps;
    co_return;
  }));
  // Waits fall between tries, with none after the last: ten tries take nine sleeps.
  EXPECT_EQ(sleeps, CLEANUP_TRIES - 1);
  EXPECT_TRUE(cloud::something_at(stuck));
}

TEST_F(CloudTransfers, DropsOnTheCloudPageUploadOnlyWhenItIsReady) {
  quarn::testing::TempDir dir("quarn-drop");
  const fs::path folder = fs::path(dir.path()) / "Photos";
  fs::create_directories(folder);
  const fs::path file = fs::path(dir.path()) / "a.txt";
  std::ofstream(file) << "a";
  struct Case {
    const char* name;
    std::uint8_t page;
    // Applied on top of a ready Cloud page, so each case shows what its one change does to the
    // drop.
    std::function<void(GuiApp&)> arrange;
    bool uploads;
  };
  const std::vector<Case> cases = {
      {"idle cloud page", PAGE_CLOUD, [](GuiApp&) {}, true},
      {"delete question open", PAGE_CLOUD,
       [](GuiApp& a) { a.cloud.delete_confirm = std::vector<records::Entry>{{.name = "x"}}; }, false},
      {"rename strip open", PAGE_CLOUD, [](GuiApp& a) { a.cloud.rename_row = 0; }, false},
      {"listing running", PAGE_CLOUD, [](GuiApp& a) { a.cloud.listing_busy = true; }, false},
      {"settings over the cloud page", PAGE_CLOUD, [](GuiApp& a) { open_view(a, &GuiApp::show_settings); }, false},
      {"receive page", PAGE_RECEIVE, [](GuiApp&) {}, false},
      {"connections page", PAGE_CONNECTIONS, [](GuiApp&) {}, false},
      {"requests page", PAGE_REQUESTS, [](GuiApp&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case keeps open questions and running uploads from reaching the next; it
    // is not the fixture's app, so the address is set again.
    GuiFrames f;
    GuiApp& a = f.app();
    a.signal_url = DEAD_HUB;
    switch_page(a, c.page);
    a.cloud.opened = true;
    a.cloud.status_loaded = true;
    a.cloud.cwd = "docs";
    c.arrange(a);
    // The paths must be in the frame before it runs, because the drop step reads them there; the
    // hover flag does the same for the overlay.
    f.frame().dropped_paths = {folder.string(), file.string()};
    f.frame().files_hovered = true;
    f.run_frame_with([](GuiApp& app, Frame& frame) {
      app.items.clear();
      handle_dropped_files(app, frame);
      draw_drop_overlay(app, frame);
    });
    // Without this, later frames would still carry the same drop.
    f.frame().dropped_paths.clear();
    if (!c.uploads) {
      EXPECT_TRUE(a.cloud.transfers.empty());
      EXPECT_FALSE(a.items.has_text("Drop to upload into \u201cdocs\u201d"));
      continue;
    }
    ASSERT_EQ(a.cloud.transfers.size(), 2u);
    EXPECT_EQ(a.cloud.transfers[0].label, "Uploading Photos/");
    EXPECT_EQ(a.cloud.transfers[1].label, "Uploading a.txt");
    // Slots are started in the order the paths were dropped, with consecutive ids.
    EXPECT_EQ(a.cloud.transfers[1].id, a.cloud.transfers[0].id + 1);
    EXPECT_TRUE(a.items.has_text("Drop to upload into \u201cdocs\u201d"));
    // Both end against the absent hub: the empty folder with its count, the file with its error.
    ASSERT_TRUE(testing::frames_until_posted(a.repaint, [&] { pump_cloud_messages(a.cloud, a); },
                                             [&] { return a.cloud.transfers.empty(); }));
    EXPECT_TRUE(a.cloud.error);
  }
}

TEST_F(CloudTransfers, OverlayHintsNameThePageAndTheFolder) {
  ready();
  switch_page(app(), PAGE_SEND);
  EXPECT_EQ(drop_overlay_hint(app()).value_or("-"), "Drop files or folders to add them");
  open_view(app(), &GuiApp::show_settings);
  // Settings opened over the Send page leave its hint in place, whereas over the Cloud page they
  // block the upload.
  EXPECT_EQ(drop_overlay_hint(app()).value_or("-"), "Drop files or folders to add them");
  switch_page(app(), PAGE_CLOUD);
  tab().cwd = "photos/2024";
  // Only the part after the last slash is shown. When that part is empty, as after a trailing
  // slash or at the root, the name falls back to "Cloud".
  EXPECT_EQ(drop_overlay_hint(app()).value_or("-"), "Drop to upload into \u201c2024\u201d");
  tab().cwd = "photos/2024/";
  EXPECT_EQ(drop_overlay_hint(app()).value_or("-"), "Drop to upload into \u201cCloud\u201d");
  tab().cwd = "";
  EXPECT_EQ(drop_overlay_hint(app()).value_or("-"), "Drop to upload into \u201cCloud\u201d");
  // An open overwrite question takes the hint away.
  tab().overwrite = UploadOverwrite{};
  EXPECT_FALSE(drop_overlay_hint(app()));
  for (std::uint8_t page : {PAGE_RECEIVE, PAGE_CONNECTIONS, PAGE_REQUESTS}) {
    switch_page(app(), page);
    EXPECT_FALSE(drop_overlay_hint(app()));
  }
}

}  // namespace
}  // namespace quarn::gui

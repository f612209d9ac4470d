// The cloud page's uploads and downloads against the hub program on PostgreSQL with a folder
// store, signed in the way a sign-in stores it; driven through headless frames of the page. What
// went up is read back through the hub, what came down is compared byte for byte.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/download.hpp"
#include "cloud/files.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/store.hpp"
#include "cloud/upload.hpp"
#include "core/tests/notice_capture.hpp"
#include "core/auth/token_store.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/cloud/cloud_transfers.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::gui::cloud_transfers_hub_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::frames_until_posted;

// The one account of these tests: start() signs the page in as this user, and put(), fetched() and
// listed() ask the hub for a client of the same user, so both sides work on the same storage.
constexpr const char* USER = "xfer-user";

// Parent folders are made first because an ofstream does not create them and its failure would go
// unnoticed here. An existing file is replaced, not appended to.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so the tests
// compare against contents that are not empty.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names directly in `dir`, hidden ones included, so a partial download left behind shows up. A
// folder that cannot be read gives an empty list. They are sorted because directory order is
// unspecified; the order is by byte, so "." names come first and "Photos" comes before "a.txt".
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error-code forms of the constructor and of increment keep a missing folder from throwing;
  // a range-based for would advance with the throwing form.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CloudTransfersAtHub : public cloud::test::CloudHubTest {
 protected:
  void TearDown() override {
    // Read before the reset below. start() fills frames_ right after the sign-in is stored, so a
    // start that failed earlier is not asked to sign out. The page goes first, then the sign-in it
    // was using, then the hub fixture.
    const bool signed_in = frames_.has_value();
    frames_.reset();
    if (signed_in) {
      EXPECT_TRUE(auth::sign_out());
    }
    CloudHubTest::TearDown();
  }
  GuiApp& app() { return frames_->app(); }
  CloudTab& tab() { return frames_->app().cloud; }

  // The hub (with `limits` as its QUARN_CLOUD_LIMITS when given), a stored sign-in and the page.
  void start(const std::string& limits = {}) {
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    std::map<std::string, std::string> env{{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
    if (!limits.empty()) env["QUARN_CLOUD_LIMITS"] = limits;
    hub_.emplace(url(), env);
    // A failed ASSERT returns from this function but not from the test that called it, which is
    // why the tests wrap start(), put() and show() in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(hub_->port) << hub_->err;
    ASSERT_TRUE(quarn::testing::store_sign_in(hub_->token(USER), hub_->issuer));
    frames_.emplace();
    // The tests compare labels, notices and errors with their English texts.
    set_language("en");
    app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub_->port);
    // Neither this folder nor its parent exists yet, so the download tests also cover creating the
    // destination.
    tab().download_dir = (local_ / "downloads" / "not-yet").string();
    ASSERT_TRUE(frames_until([&] { return tab().status_loaded && settled(); })) << tab().error.value_or("-");
  }

  // Draws the page once in a headless frame, after dropping the items that the previous frame left
  // in the app.
  void frame() {
    frames_->run_frame_with([](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::Begin("cloud-page");
      (void)draw_cloud_tab(a.cloud, a, true);
      ImGui::End();
    });
  }
  bool frames_until(const std::function<bool()>& done) {
    return frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(60));
  }
  // Covers the page's own requests but not its transfers, so a test that started transfers waits
  // with transfers_done() instead.
  bool settled() { return !tab().listing_busy && !tab().status_busy && !tab().shares_busy && !tab().op_busy; }
  // Every transfer answered and the reload after the last settled.
  bool transfers_done() {
    return frames_until([&] { return tab().transfers.empty() && settled(); });
  }
  // The failure texts of the transfers' answers as each is applied, until none runs: a reload that
  // another transfer's success started may clear the banner again before a frame looks at it.
  std::vector<std::string> failures_until_done() {
    std::vector<std::string> out;
    // The step function draws no frame: it takes the messages off the page's channel itself and
    // applies them one by one, so the banner can be read between two messages.
    EXPECT_TRUE(frames_until_posted(
        app().repaint,
        [&] {
          while (std::optional<CloudMsg> m = tab().rx->try_next()) {
            // `done` points into the message, so whether it failed is worked out before the
            // message is moved away on the next step; the pointer is not used after that.
            const auto* done = std::get_if<msg::TransferFinished>(&*m);
            const bool failed = done && !done->result;
            apply_cloud_message(tab(), app(), std::move(*m));
            // Read directly after this message was applied, while the error is still the one it
            // set.
            if (failed) out.push_back(tab().error.value_or("-"));
          }
        },
        [&] { return tab().transfers.empty(); }, std::chrono::seconds(60)));
    // The loop above ends with the last transfer; ordinary frames then carry the reloads to their
    // end.
    EXPECT_TRUE(frames_until([&] { return settled(); }));
    return out;
  }
  void show(const std::string& folder) {
    go_to(tab(), app(), folder);
    ASSERT_TRUE(frames_until([&] { return settled(); }));
  }
  // The index is a position in the listing as it is now, and the download actions take such an
  // index. Look it up again after a reload, which may move the rows.
  std::optional<std::size_t> row(const std::string& name) {
    for (std::size_t i = 0; i < tab().entries.size(); ++i)
      if (tab().entries[i].name == name) return i;
    return std::nullopt;
  }

  // A file put on the hub behind the page's back.
  void put(const std::string& path, const std::string& bytes) {
    // Each call overwrites the same local put.bin, which stays in local_ afterwards; a test that
    // lists local_ has to expect it. The page does not show the new object until it is reloaded.
    const fs::path local = local_ / "put.bin";
    write(local, bytes);
    auto source = cloud::file_upload_source(local.string());
    ASSERT_TRUE(source) << source.error().message;
    auto done = run(cloud::upload_multipart(hub_->client(USER), *source, path, bytes.size(), 1'700'000'000));
    ASSERT_TRUE(done) << done.error().display();
  }
  // The hub's bytes of `path`, or "<missing>".
  std::string fetched(const std::string& path) {
    const fs::path local = local_ / "fetched.bin";
    std::error_code ec;
    // Removes the copy of an earlier call, so the bytes returned come from this download. The
    // error code keeps a failed removal from throwing.
    fs::remove(local, ec);
    auto done = run(cloud::download_to_path(nullptr, path, local, hub_->client(USER)));
    // Stands for every failed download, not just for a missing object.
    if (!done) return "<missing>";
    return read(local);
  }
  // Sorted names directly in `folder`, asked from the hub and not taken from the page's rows. A
  // listing that fails gives an empty list too.
  std::vector<std::string> listed(const std::string& folder) {
    auto entries = run(cloud::cloud_list(hub_->client(USER), folder));
    std::vector<std::string> out;
    if (!entries) return out;
    for (const records::Entry& e : *entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path downloads() { return fs::path(tab().download_dir); }

  // Declared first because local_ and config_ are built from its path; members are destroyed in
  // reverse, so the folder outlives the hub and the page. frames_ is last so that the page goes
  // before the hub it talks to.
  quarn::testing::TempDir dir_{"quarn-cloud-xfer"};
  fs::path local_ = fs::path(dir_.path()) / "local";
  quarn::testing::ScopedEnv no_wait_{"QUARN_CLOUD_BUSY_RETRY_SECS", "0"};
  // Keeps the configuration of the test in the temporary folder, away from that of the user
  // running it.
  quarn::testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", dir_.path() + "/config"};
  std::optional<cloud::test::SignedInHub> hub_;
  std::optional<GuiFrames> frames_;
};

TEST_F(CloudTransfersAtHub, ExistingNamesAreHeldExactlyAndTheRestGoAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(put("a.txt", "old a"));
  ASSERT_NO_FATAL_FAILURE(put("report.pdf", "old report"));
  reload_cloud(tab(), app());
  // The question is expected as soon as upload_paths returns, with no frame in between, so the
  // page must already list both names.
  ASSERT_TRUE(frames_until([&] { return settled() && row("a.txt") && row("report.pdf"); }));
  write(local_ / "a.txt", "new a");
  write(local_ / "b.txt", "b");
  // Differs from the hub's report.pdf in case alone: names are compared exactly, so this one is
  // new and must not be held.
  write(local_ / "Report.pdf", "Report");

  upload_paths(tab(), app(),
               {{(local_ / "a.txt").string()}, {(local_ / "b.txt").string()}, {(local_ / "Report.pdf").string()}});
  ASSERT_EQ(tab().transfers.size(), 2u);
  EXPECT_EQ(tab().transfers[0].label, "Uploading b.txt");
  EXPECT_EQ(tab().transfers[1].label, "Uploading Report.pdf");
  // Ids follow the order in which the transfers started.
  EXPECT_EQ(tab().transfers[1].id, tab().transfers[0].id + 1);
  ASSERT_TRUE(tab().overwrite);
  ASSERT_EQ(tab().overwrite->items.size(), 1u);
  EXPECT_EQ(tab().overwrite->items[0].path, (local_ / "a.txt").string());
  EXPECT_EQ(tab().overwrite->conflicts[0].name, "a.txt");
  // The size of "old a", the object on the hub. The local "new a" is five bytes long as well, so
  // this number does not tell the two apart.
  EXPECT_EQ(tab().overwrite->conflicts[0].size, 5u);
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_OVERWRITE);

  // Cancelling the question leaves the two running.
  apply_cloud_action(tab(), app(), act::OverwriteCancel{});
  EXPECT_EQ(tab().transfers.size(), 2u);
  ASSERT_TRUE(transfers_done());
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_EQ(fetched("b.txt"), "b");
  EXPECT_EQ(fetched("Report.pdf"), "Report");
  // Both spellings exist side by side, and the upload of one left the other's bytes alone.
  EXPECT_EQ(fetched("report.pdf"), "old report");
  EXPECT_EQ(fetched("a.txt"), "old a");

  // Confirming sends the held one over the existing path.
  upload_paths(tab(), app(), {{(local_ / "a.txt").string()}});
  // The single item is held, so nothing runs until the question is answered.
  EXPECT_TRUE(tab().transfers.empty());
  apply_cloud_action(tab(), app(), act::OverwriteConfirm{});
  ASSERT_EQ(tab().transfers.size(), 1u);
  ASSERT_TRUE(transfers_done());
  // Compared by its beginning, because a transfer that moved bytes may have its rate after the
  // text, and that varies from run to run.
  EXPECT_TRUE(tab().notice.value_or("-").starts_with("Uploaded a.txt")) << tab().notice.value_or("-");
  EXPECT_EQ(fetched("a.txt"), "new a");
}

TEST_F(CloudTransfersAtHub, FoldersLandBelowTheFolderShownAndAnEmptyOneSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  write(local_ / "Photos" / "2024" / "x.jpg", "jpeg bytes");
  fs::create_directories(local_ / "Photos" / "none");
  fs::create_directories(local_ / "empty");
  // The second field marks the path as a folder; the plain file uploads leave it out.
  upload_paths(tab(), app(), {{(local_ / "Photos").string(), true}});
  ASSERT_EQ(tab().transfers.size(), 1u);
  EXPECT_EQ(tab().transfers[0].label, "Uploading Photos/");
  ASSERT_TRUE(transfers_done());
  EXPECT_TRUE(tab().notice.value_or("-").starts_with("Uploaded 1 file(s) from Photos/")) << tab().notice.value_or("-");
  EXPECT_EQ(fetched("Photos/2024/x.jpg"), "jpeg bytes");
  // Empty local folders are not made on the hub.
  EXPECT_EQ(listed("Photos"), std::vector<std::string>{"2024"});

  auto made = run(cloud::cloud_mkdir(hub_->client(USER), "docs"));
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_NO_FATAL_FAILURE(show("docs"));
  // With docs shown, the local Photos/2024/x.jpg becomes docs/Photos/2024/x.jpg. The empty folder
  // gets a transfer of its own but leaves no entry on the hub.
  upload_paths(tab(), app(), {{(local_ / "Photos").string(), true}, {(local_ / "empty").string(), true}});
  ASSERT_EQ(tab().transfers.size(), 2u);
  ASSERT_TRUE(transfers_done());
  EXPECT_EQ(fetched("docs/Photos/2024/x.jpg"), "jpeg bytes");
  EXPECT_EQ(listed("docs"), std::vector<std::string>{"Photos"});
}

TEST_F(CloudTransfersAtHub, AnEmptyFolderReportsNoFilesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The inner folder makes sure that subfolders are not counted as files.
  fs::create_directories(local_ / "empty" / "inner");
  upload_paths(tab(), app(), {{(local_ / "empty").string(), true}});
  ASSERT_TRUE(transfers_done());
  // Nothing moved, so no rate follows the text.
  EXPECT_EQ(tab().notice.value_or("-"), "Uploaded 0 file(s) from empty/");
  EXPECT_TRUE(listed("").empty());
}

TEST_F(CloudTransfersAtHub, AFolderStopsAtTheFileTheHubRefusesAndKeepsTheOnesBefore) {
  // Room for two of the three files.
  ASSERT_NO_FATAL_FAILURE(start(R"({"premium":[2500,0,0]})"));
  // Three files of 1000 bytes against a limit of 2500: two make 2000 and fit, the third would make
  // 3000. As the sizes are equal, the result does not depend on the order in which the folder is
  // read, and the check below counts files without naming them.
  for (const char* name : {"one.bin", "two.bin", "three.bin"}) write(local_ / "set" / name, std::string(1000, 'q'));
  upload_paths(tab(), app(), {{(local_ / "set").string(), true}});
  ASSERT_TRUE(transfers_done());
  ASSERT_TRUE(tab().error);
  EXPECT_NE(tab().error->find("quota"), std::string::npos) << *tab().error;
  EXPECT_EQ(listed("set").size(), 2u);
}

TEST_F(CloudTransfersAtHub, ALargeFileGoesOverQuicOnlyWithTheToggleAndNoRecordAgainstIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  write(local_ / "big.bin", std::string(20 * 1048576, '\0'));
  quarn::testing::ScopedEnv debug("QUARN_CLOUD_QUIC_DEBUG", "1");
  // Needed for its base_url, the key under which speed test records are stored and forgotten.
  const cloud::CloudClient client = cloud_client_for(tab(), app().signal_url, CipherPolicy{});
  cloud::SpeedtestRecord https_faster{.mb = 32, .parallel = 4, .single_up_bps = 1e8, .parallel_up_bps = 2e8};
  // QUIC at 1.5e8 beats the single HTTPS upload at 1e8 but loses to the parallel one at 2e8, so
  // this record speaks for HTTPS only if the parallel figure is taken into account.
  https_faster.quic_up_bps = 1.5e8;
  struct Case {
    const char* name;
    bool toggle;
    std::optional<cloud::SpeedtestRecord> record;
    bool quic;
  };
  const Case cases[] = {
      {"toggle on", true, std::nullopt, true},
      {"toggle off", false, std::nullopt, false},
      {"toggle on, a record favouring HTTPS", true, https_faster, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or clears the record itself, so none inherits the state of the case before.
    if (c.record)
      ASSERT_TRUE(cloud::remember_speedtest(client.base_url, *c.record));
    else
      ASSERT_TRUE(cloud::forget_speedtest(client.base_url));
    tab().quic_uploads = c.toggle;
    // Created anew in each round, before the upload starts, so the lines searched below belong to
    // this case.
    quarn::test::NoticeCapture notices;
    upload_paths(tab(), app(), {{(local_ / "big.bin").string()}});
    // In the first round big.bin is new and there is no question to confirm. In the later rounds
    // the name is already on the hub, so the upload waits for this answer.
    apply_cloud_action(tab(), app(), act::OverwriteConfirm{});
    ASSERT_TRUE(transfers_done());
    EXPECT_FALSE(tab().error) << *tab().error;
    const std::string lines = notices.take();
    // Checks both directions: the line must be there when QUIC is expected and absent when it is
    // not.
    EXPECT_EQ(lines.find("dispatch: QUIC done") != std::string::npos, c.quic) << lines;
    EXPECT_EQ(listed(""), std::vector<std::string>{"big.bin"});
  }
}

TEST_F(CloudTransfersAtHub, CancellingAnUploadDropsItsRowAndTouchesNoLocalFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string bytes = cloud::test::pattern(24 * 1048576);
  write(local_ / "big.bin", bytes);
  upload_paths(tab(), app(), {{(local_ / "big.bin").string()}});
  ASSERT_EQ(tab().transfers.size(), 1u);
  // Cancelled at once: the task stops at its first wait.
  apply_cloud_action(tab(), app(), act::CancelTransfer{tab().transfers[0].id});
  // The row goes and the notice appears within the action itself; no frame has run yet.
  EXPECT_TRUE(tab().transfers.empty());
  EXPECT_EQ(tab().notice.value_or("-"), "Transfer canceled");
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  EXPECT_EQ(read(local_ / "big.bin"), bytes);
  // No helper file was left beside the source. put() is not used in this test, so put.bin is not
  // expected either.
  EXPECT_EQ(names(local_), std::vector<std::string>{"big.bin"});
}

TEST_F(CloudTransfersAtHub, DownloadsAFileAZipAndAFolderIntoAMissingFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string jpeg = cloud::test::pattern(300'000);
  ASSERT_NO_FATAL_FAILURE(put("a.txt", "alpha"));
  ASSERT_NO_FATAL_FAILURE(put("Photos/2024/x.jpg", jpeg));
  ASSERT_NO_FATAL_FAILURE(put("Photos/top.txt", "top"));
  auto made = run(cloud::cloud_mkdir(hub_->client(USER), "empty"));
  ASSERT_TRUE(made) << made.error().display();
  reload_cloud(tab(), app());
  ASSERT_TRUE(frames_until([&] { return settled() && row("a.txt") && row("Photos") && row("empty"); }));
  const fs::path dl = downloads();
  // The precondition of the whole test: the first download has to create the folder.
  ASSERT_FALSE(fs::exists(dl));

  // A zip request for a file brings the file as itself.
  apply_cloud_action(tab(), app(), act::DownloadZip{*row("a.txt")});
  ASSERT_EQ(tab().transfers.size(), 1u);
  EXPECT_EQ(tab().transfers[0].label, "Downloading a.txt");
  ASSERT_TRUE(transfers_done());
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_EQ(read(dl / "a.txt"), "alpha");
  EXPECT_TRUE(tab().notice.value_or("-").starts_with("Saved a.txt \u2192 " + (dl / "a.txt").string()));

  apply_cloud_action(tab(), app(), act::DownloadZip{*row("Photos")});
  EXPECT_EQ(tab().transfers[0].label, "Downloading Photos.zip");
  ASSERT_TRUE(transfers_done());
  EXPECT_FALSE(tab().error) << *tab().error;
  // "PK" is how a ZIP archive begins, so this tells an archive from an error body saved under the
  // name.
  EXPECT_TRUE(read(dl / "Photos.zip").starts_with("PK"));
  EXPECT_TRUE(tab().notice.value_or("-").starts_with("Saved Photos.zip \u2192 " + (dl / "Photos.zip").string()));

  apply_cloud_action(tab(), app(), act::DownloadEach{*row("Photos")});
  EXPECT_EQ(tab().transfers[0].label, "Downloading Photos/");
  ASSERT_TRUE(transfers_done());
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_EQ(read(dl / "Photos" / "2024" / "x.jpg"), jpeg);
  EXPECT_EQ(read(dl / "Photos" / "top.txt"), "top");
  // The two objects are 2024/x.jpg and top.txt; the folder 2024 is created but not counted.
  EXPECT_TRUE(tab().notice.value_or("-").starts_with("Saved 2 object(s) from Photos/ \u2192 " + (dl / "Photos").string()));

  apply_cloud_action(tab(), app(), act::Download{*row("empty")});
  ASSERT_TRUE(transfers_done());
  EXPECT_TRUE(fs::is_directory(dl / "empty"));
  // Compared in full, because no bytes moved and so no rate follows. Unlike an upload, a download
  // does create an empty folder.
  EXPECT_EQ(tab().notice.value_or("-"), "Saved 0 object(s) from empty/ \u2192 " + (dl / "empty").string());
  // Nothing hidden is left beside them.
  EXPECT_EQ(names(dl), (std::vector<std::string>{"Photos", "Photos.zip", "a.txt", "empty"}));
}

TEST_F(CloudTransfersAtHub, ConflictsAskAndEachAnswerKeepsTheOriginalSafe) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(put("a.txt", "from the hub"));
  reload_cloud(tab(), app());
  ASSERT_TRUE(frames_until([&] { return settled() && row("a.txt"); }));
  const fs::path dl = downloads();
  // Also creates the download folder, which does not exist until now.
  write(dl / "a.txt", "mine");

  apply_cloud_action(tab(), app(), act::Download{*row("a.txt")});
  // Nothing is started while the question is open.
  EXPECT_TRUE(tab().transfers.empty());
  ASSERT_TRUE(tab().download_conflict);
  EXPECT_EQ(tab().download_conflict->dest, (dl / "a.txt").string());
  EXPECT_EQ(tab().focus_request, CLOUD_FOCUS_DOWNLOAD_CONFLICT);
  apply_cloud_action(tab(), app(), act::DownloadKeepBoth{});
  ASSERT_TRUE(transfers_done());
  EXPECT_EQ(read(dl / "a.txt"), "mine");
  // The number goes before the extension, and the user's own file keeps its name and bytes.
  EXPECT_EQ(read(dl / "a (1).txt"), "from the hub");

  // A partial name already taken for the id: the download takes the next and leaves it.
  write(dl / fmt::format(".a.txt.quarn-{}.partial", tab().next_transfer_id), "someone's");
  apply_cloud_action(tab(), app(), act::Download{*row("a.txt")});
  apply_cloud_action(tab(), app(), act::DownloadReplace{});
  ASSERT_EQ(tab().transfers.size(), 1u);
  const std::uint64_t id = tab().transfers[0].id;
  // For an id of 7, .a.txt.quarn-7.partial is taken, so the download writes to
  // .a.txt.quarn-7-1.partial. The id is the one next_transfer_id held when the blocking file was
  // written above.
  EXPECT_EQ(tab().transfers[0].partial_path->path, (dl / fmt::format(".a.txt.quarn-{}-1.partial", id)).string());
  ASSERT_TRUE(transfers_done());
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_EQ(read(dl / "a.txt"), "from the hub");
  // The other file's partial is still there, while the download's own was removed or renamed into
  // place. "a (1).txt" remains from the first answer.
  EXPECT_EQ(names(dl), (std::vector<std::string>{".a.txt.quarn-" + std::to_string(id) + ".partial", "a (1).txt",
                                                 "a.txt"}));
}

TEST_F(CloudTransfersAtHub, TwoDownloadsOfOneNewItemInstallOnceAndAFailureLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string bytes = cloud::test::pattern(2'000'000);
  ASSERT_NO_FATAL_FAILURE(put("big.bin", bytes));
  reload_cloud(tab(), app());
  ASSERT_TRUE(frames_until([&] { return settled() && row("big.bin"); }));
  const fs::path dl = downloads();
  apply_cloud_action(tab(), app(), act::Download{*row("big.bin")});
  // Started before the first could install anything: the destination is still free, so neither
  // download raises the conflict question and both run.
  apply_cloud_action(tab(), app(), act::Download{*row("big.bin")});
  ASSERT_EQ(tab().transfers.size(), 2u);
  // Whichever finishes second finds the destination taken and fails. Either may lose, but the text
  // is the same, so exactly one such failure is expected.
  EXPECT_EQ(failures_until_done(), std::vector<std::string>{"The destination " + (dl / "big.bin").string() +
                                                            " appeared while downloading. Nothing was replaced."});
  EXPECT_EQ(read(dl / "big.bin"), bytes);
  EXPECT_EQ(names(dl), std::vector<std::string>{"big.bin"});

  // A row the hub no longer has: the error, and no partial left.
  tab().error.reset();
  // The row is added by hand, and no frame runs before the action, so no listing can replace it.
  // Being the last one, its index is size() - 1.
  tab().entries.push_back({.name = "gone.bin", .size = 10});
  apply_cloud_action(tab(), app(), act::Download{tab().entries.size() - 1});
  ASSERT_TRUE(transfers_done());
  EXPECT_TRUE(tab().error);
  EXPECT_EQ(names(dl), std::vector<std::string>{"big.bin"});
}

TEST_F(CloudTransfersAtHub, AWalkWritesNothingOutsideItsFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(put("seam/ok.txt", "ok"));
  const fs::path dl = local_ / "walk";
  fs::create_directories(dl);
  // The job is filled in by hand and run without the page, so that its listing can be replaced by
  // one with hostile names. The file itself still comes from the hub, where put() stored it.
  DownloadJob job;
  job.client = cloud_client_for(tab(), app().signal_url, CipherPolicy{});
  job.dest = dl / "seam";
  job.partial = dl / ".seam.quarn-1.partial";
  job.remote_path = "seam";
  job.label = "seam";
  job.id = 1;
  job.folder_mode = true;
  job.report = std::make_shared<cloud::TransferReport>();
  // A second owner of the report, because the job is moved into the download and the counts are
  // read afterwards.
  const auto report = job.report;
  job.list = [](const cloud::CloudClient&, std::string folder)
      -> asio::awaitable<cloud::CloudResult<std::vector<records::Entry>>> {
    // Every folder but seam is answered as empty, so a walk that followed an entry elsewhere would
    // end there.
    if (folder != "seam") co_return std::vector<records::Entry>{};
    // Names that would lead out of the folder or change its structure: the parent, as a file and
    // as a folder; a name with a separator; one that reads as a drive path on Windows; and the
    // folder itself. ok.txt is the one ordinary name.
    co_return std::vector<records::Entry>{{.name = ".."},
                                          {.name = "a/b", .size = 1},
                                          {.name = "C:x", .size = 1},
                                          {.name = "."},
                                          {.name = "..", .is_dir = true},
                                          {.name = "ok.txt", .size = 2}};
  };
  auto result = run(run_cloud_download(std::move(job)));
  // Names that are passed over do not make the walk fail, and the count below leaves them out.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(report->snapshot().files_done, 1u);
  EXPECT_EQ(download_done_text("seam", (dl / "seam").string(), true, report->snapshot().files_done),
            "Saved 1 object(s) from seam/ \u2192 " + (dl / "seam").string());
  // The hidden partial of the job must be gone, and nothing may lie beside seam.
  EXPECT_EQ(names(dl), std::vector<std::string>{"seam"});
  EXPECT_EQ(names(dl / "seam"), std::vector<std::string>{"ok.txt"});
  // One level higher, where a walk that climbed too far would leave its files. put.bin comes from
  // put().
  EXPECT_EQ(names(local_), (std::vector<std::string>{"put.bin", "walk"}));
}

}  // namespace
}  // namespace quarn::gui::cloud_transfers_hub_test

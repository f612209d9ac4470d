// The Cloud view in headless Chromium against the daemon's router in this process, signed in to
// the real hub program (its database, an s3rver bucket, its QUIC plane), with the scripted chooser
// standing in for the desktop's.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/percent_encode.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/process.hpp"
#include "webd/cloud/tests/cloud_transfer_fixture.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::PageBrowser;

// Fixture for the tests that run a browser script against the hub. The script runs beside the
// test: script() starts it and returns a future, steps() meets it at named points through steps_,
// and the map it finally yields holds what the script printed, which the test then checks. Tests
// call start() before script(), because the config carries the daemon's port.
class CloudPage : public test::CloudTransferHub {
 protected:
  // A skip inside the base's SetUp returns only from that function, so IsSkipped() is asked again
  // here before going on to the browser check.
  void SetUp() override {
    CloudTransferHub::SetUp();
    if (IsSkipped()) return;
    QUARN_NEED_BROWSER();
  }

  // The members every script reads, beside `o`'s own.
  std::string page_config(json::Object o = {}) const {
    // daemon_ is dereferenced without a check, so the daemon has to be up before a config is
    // built.
    o.set("entry", fmt::format("http://127.0.0.1:{}/?token={}", daemon_->port(), quarn::testing::IN_PROCESS_TOKEN));
    o.set("csrf", std::string(quarn::testing::IN_PROCESS_CSRF));
    o.set("shots", PageBrowser::shots_dir().string());
    // The same directory that steps_ uses, so the script and steps() meet in one place.
    o.set("sync", steps_.sync_dir());
    std::string out;
    json::Writer(out).value(json::Value(std::move(o)));
    return out;
  }
  // Returns while the browser is still working, which leaves the test's thread free to play its
  // side in steps(). The members of `extra` are moved into the config next to the shared ones.
  std::future<std::map<std::string, std::string>> script(const char* name, json::Object extra = {}) const {
    return steps_.run_text(quarn::testing::source_path() / "webd/page/tests" / name, page_config(std::move(extra)),
                           std::chrono::seconds(900));
  }
  // Plays the test's side of each named step as the script reaches it, in order; gives what the
  // script printed (at once when it ended before a step).
  std::map<std::string, std::string> steps(std::future<std::map<std::string, std::string>>& running,
                                           const std::vector<std::pair<std::string, std::function<void()>>>& plan) const {
    // The plan is a fixed sequence, not a lookup: its entries must stand in the order in which the
    // script reaches them, or the wait is for a name that comes later.
    for (const auto& [name, act] : plan) {
      if (!steps_.reached(name, running, 600s)) {
        // ADD_FAILURE records the failure without returning; the ASSERT macros cannot be used
        // here, as this method returns a value. The script's output is still handed back, so the
        // caller's check of "error" can show why the step was missed.
        ADD_FAILURE() << name << " not reached";
        return running.get();
      }
      // The action is finished before the script is told to go on, so files and chooser answers
      // are in place when it needs them. An ASSERT that fails inside an action leaves only that
      // lambda, and the script is still released.
      act();
      steps_.go(name);
    }
    // get() may be called once on a future; each way out of this method calls it exactly once, and
    // it blocks until the script has ended.
    return running.get();
  }
  // Takes the name as a person would write it and encodes it for put(), so names with spaces,
  // umlauts or angle brackets can be stored.
  void put_named(const std::string& cloud_path, const std::string& bytes) { put(percent_encode_path(cloud_path), bytes); }

  // One object serves both sides: page_config() gives its sync directory to the script, and
  // steps() waits and signals through it.
  quarn::testing::PageSteps steps_;
};

TEST_F(CloudPage, FilesAndTransfersAgainstTheHub) {
  start();
  // Each content has its own length and fill byte, so a file that ends up under the wrong name
  // cannot compare equal.
  const std::string report(70000, 'r'), replaced(1234, 'n'), fresh(300000, 'f'), big1(200000, '1'), big2(90000, '2');
  put_named("docs/report.pdf", report);
  put_named("docs/a b ä.txt", "ab");
  put_named("docs/<img src=x onerror=alert(1)>.txt", "x");
  // Already in the target folder under the same name, so that both the move and the upload of
  // report.pdf run into a conflict.
  put_named("dest/report.pdf", "old");
  put_named("big/f1.bin", big1);
  put_named("big/sub/f2.bin", big2);

  auto running = script("page_cloud_files.js");
  // Declared outside the plan because the destructor of a future from std::async waits for its
  // task. Held inside the "chooser-held" action, it would block there until the pipe is written,
  // before the script had been told to go on.
  std::future<std::string> opened;
  auto out = steps(running, {
      {"upload-cancel", [&] { choose({}); }},
      {"upload-two", [&] { choose({file("one/report.pdf", replaced), file("one/new.txt", fresh)}); }},
      {"upload-folder", [&] {
         // Two files at different depths; the folder upload has to count both and keep the path
         // sub/b.bin.
         file("tree/a.txt", "a");
         file("tree/sub/b.bin", std::string(400000, 'b'));
         choose({dir("tree")});
       }},
      {"chooser-held", [&] {
         choose({});
         // Two named pipes hold the chooser open: "opened" tells the test that the dialog is up,
         // and "release" lets it finish. In between, the script can ask for a second upload and
         // get the refusal checked below.
         ASSERT_EQ(::mkfifo(dir("opened").c_str(), 0600), 0);
         ASSERT_EQ(::mkfifo(dir("release").c_str(), 0600), 0);
         // Opening a pipe to read blocks until a writer opens it, so the read needs its own
         // thread. launch::async matters: a deferred task would not run, and wait_for would report
         // deferred and not ready.
         opened = std::async(std::launch::async, [this] { return quarn::testing::read_file_text(dir("opened")); });
       }},
      {"chooser-open", [&] { ASSERT_EQ(opened.wait_for(2min), std::future_status::ready) << "the chooser never opened"; }},
      {"chooser-release", [&] {
         // Opening a pipe to write waits for its reader. The unnamed stream closes at the end of
         // the statement, which gives that reader its end of file.
         std::ofstream(dir("release")) << "go\n";
         // Both pipes are removed before the next step, so the later folder pick has none left to
         // wait on.
         fs::remove(dir("opened"));
         fs::remove(dir("release"));
       }},
      {"pick-folder", [&] {
         // The folder has to exist before it is given as the chooser's answer.
         fs::create_directories(dir("got"));
         choose({dir("got")});
       }},
  });
  // Fatal, unlike the checks after it: when the script stopped early, later keys are missing and
  // operator[] would give empty strings for them, burying the real reason under follow-on
  // failures.
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["top"], "big|dest|docs");
  EXPECT_EQ(out["plan"], "Plan: premium");
  // Folders first, names shown as they are: the markup-like name is text, not an image.
  EXPECT_EQ(out["docs"], "<img src=x onerror=alert(1)>.txt|a b ä.txt|report.pdf");
  EXPECT_EQ(out["images"], "0");
  EXPECT_EQ(out["replaceText"], "“report.pdf” is already there. Replace it?");
  // The folder's rename went as a folder move, the file's as a rename.
  EXPECT_EQ(out["folderRenames"], "0");
  constexpr auto FOLDER_MOVE = R"({"from":"docs/new one ä","to":"docs/new two ä","dir":true,"overwrite":false})";
  // The first try is sent with overwrite off and meets the old dest/report.pdf.
  EXPECT_EQ(out["movesBeforeReplace"], std::string(FOLDER_MOVE) + "\n" +
                                           R"({"from":"docs/report.pdf","to":"dest/report.pdf","dir":false,"overwrite":false})");
  // After the question is answered the same move is sent again with overwrite on, so the list is
  // the earlier one plus one line.
  EXPECT_EQ(out["moves"], std::string(FOLDER_MOVE) + "\n" +
                              R"({"from":"docs/report.pdf","to":"dest/report.pdf","dir":false,"overwrite":false})" "\n"
                              R"({"from":"docs/report.pdf","to":"dest/report.pdf","dir":false,"overwrite":true})");
  EXPECT_EQ(out["deleteText"], "Delete the folder “new two ä” with everything in it?");
  EXPECT_EQ(out["docsAfter"], "<img src=x onerror=alert(1)>.txt|renamed ä.txt");
  // Entries read as name:size, from the hub and not from the page: "x" gives 1 and "ab" gives 2.
  // The moved report and the deleted folder must both be gone.
  EXPECT_EQ(listed("docs"), (std::vector<std::string>{"<img src=x onerror=alert(1)>.txt:1", "renamed ä.txt:2"}));
  EXPECT_EQ(cloud_bytes("renamed ä.txt"), "ab") << "the copy at the top";

  EXPECT_EQ(out["afterCancel"], "0 0");
  EXPECT_NE(out["conflicts"].find("report.pdf"), std::string::npos) << out["conflicts"];
  // Only names already in the target are conflicts; new.txt was not there and must not be asked
  // about.
  EXPECT_EQ(out["conflicts"].find("new.txt"), std::string::npos) << out["conflicts"];
  EXPECT_NE(out["pollWhileRunning"].find("500"), std::string::npos) << out["pollWhileRunning"];
  EXPECT_EQ(out["pollAfter"], "0");
  // Three contents meet at this path: the seeded "old", the 70000-byte report moved over it, and
  // the 1234-byte upload. The upload's bytes must be the ones left. Digests are compared so that a
  // mismatch does not print whole files.
  EXPECT_EQ(test::digest(cloud_bytes("dest/report.pdf")), test::digest(replaced));
  EXPECT_EQ(test::digest(cloud_bytes("dest/new.txt")), test::digest(fresh));
  EXPECT_NE(out["uploads"].find("Uploading report.pdf | 100 % | Uploaded"), std::string::npos) << out["uploads"];
  EXPECT_NE(out["uploads"].find("Uploading new.txt | 100 % | Uploaded"), std::string::npos) << out["uploads"];
  EXPECT_NE(out["folderUpload"].find("Uploading tree/ | 100 % | Uploaded 2 file(s) from tree/"), std::string::npos) << out["folderUpload"];
  EXPECT_EQ(cloud_bytes("dest/tree/sub/b.bin"), std::string(400000, 'b'));
  // Asked for while the pipes still held the first chooser open.
  EXPECT_NE(out["secondUpload"].find("Uploading failed: a file dialog is already open — finish or cancel it first"), std::string::npos)
      << out["secondUpload"];

  // Nothing had been picked for downloads yet, so the default folder is refused. The next checks
  // make sure that the request really had an empty destDir, that no transfer row appeared and that
  // no file was written.
  EXPECT_EQ(out["ungranted"], "Downloading failed: refusing to save into a folder not chosen via the file picker: " + dir("Downloads"));
  EXPECT_EQ(out["ungrantedBody"], R"({"path":"dest/report.pdf","name":"report.pdf","dir":false,"destDir":"","zip":false,"mode":""})");
  EXPECT_EQ(out["ungrantedRows"], "0");
  EXPECT_FALSE(fs::exists(dir("Downloads/report.pdf")));
  // 1234 bytes, shown with one decimal as 1.2 KB.
  EXPECT_EQ(out["exists Keep both"], "“report.pdf” (1.2 KB) is already in that folder.");
  EXPECT_EQ(out["afterCancelDownload"], "1") << "the first ask, nothing after Cancel";
  EXPECT_EQ(quarn::testing::read_file_text(dir("got/report.pdf")), replaced) << "replaced by the same bytes";
  EXPECT_EQ(quarn::testing::read_file_text(dir("got/report (1).pdf")), replaced);
  // One "Keep both" gives one numbered copy; a second would mean that the cancelled or replacing
  // download had also written a file.
  EXPECT_FALSE(fs::exists(dir("got/report (2).pdf")));
  EXPECT_EQ(quarn::testing::read_file_text(dir("got/big/f1.bin")), big1);
  EXPECT_EQ(quarn::testing::read_file_text(dir("got/big/sub/f2.bin")), big2);
  // unzip -t reads every entry and compares its checksum, so a cut or damaged archive fails even
  // when its listing looks right.
  const auto unzip = quarn::testing::run_command({"unzip", "-t", dir("got/big.zip")});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
  EXPECT_NE(unzip.output.find("sub/f2.bin"), std::string::npos) << unzip.output;
  EXPECT_EQ(out["downloads"].find("Failed"), std::string::npos) << out["downloads"];
  // The files above show the results; these show that the page asked for each of the modes by
  // name.
  for (const char* mode : {R"("mode":"keepboth")", R"("mode":"replace")", R"("zip":true)"})
    EXPECT_NE(out["downloadBodies"].find(mode), std::string::npos) << mode << "\n" << out["downloadBodies"];
}

TEST_F(CloudPage, EveryDialogIsWalkedWithTheKeyboard) {
  start();
  put_named("docs/report.pdf", "report");
  put_named("dest/report.pdf", "old");
  json::Object extra;
  // The script gets the hub's own address as well as the daemon's.
  extra.set("hub", fmt::format("http://127.0.0.1:{}", *hub_->port));
  extra.set("packageFile", file("to-send/notes.txt", "package bytes"));
  auto running = script("page_cloud_dialogs.js", std::move(extra));
  auto out = steps(running, {
      {"upload-taken", [&] { choose({file("one/report.pdf", "new")}); }},
      {"pick-folder", [&] {
         // Puts a file of that name in the folder first, so the download has to ask what to do
         // about it.
         file("got/report.pdf", "here");
         choose({dir("got")});
       }},
  });
  // The walks made before an error are judged as well.
  EXPECT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  // The full list in order is compared, because the loop below judges only the dialogs that
  // reported; one that was never opened shows up here.
  EXPECT_EQ(out["walked"], "new folder|download a folder|download|rename|delete|move|copy|share|share made|replace|"
                           "upload confirm|download exists|share change|share revoke|new portal|portal change|"
                           "portal delete|portal copy made|package delete");
  // Each walked dialog reports under its own "dialog " key, with an empty text when nothing was
  // found.
  for (const auto& [key, faults] : out)
    if (key.starts_with("dialog ")) {
      EXPECT_EQ(faults, "") << key;
    }
  // Escape is each dialog's way out: the move stays unconfirmed, the upload and the download are
  // dropped, and nothing changed.
  EXPECT_EQ(out["moves"], "false");
  EXPECT_EQ(out["confirms"], "0");
  // The one request is the ask that found the existing file; leaving the dialog must not send
  // another.
  EXPECT_EQ(out["downloads"], "1");
  EXPECT_EQ(quarn::testing::read_file_text(dir("got/report.pdf")), "here");
  EXPECT_EQ(cloud_bytes("dest/report.pdf"), "old");
  // "report" is 6 bytes long, so the source is still there with its first content.
  EXPECT_EQ(listed("docs"), (std::vector<std::string>{"report.pdf:6"}));
}

// A PNG of `w` by `h` grey pixels.
std::string cloud_page_png(int w, int h) {
  // The CRC-32 that PNG uses, one bit at a time. `0u - (c & 1u)` is all ones when the low bit is
  // set and zero otherwise, so the polynomial is mixed in only for a set bit. Bytes are read as
  // unsigned char, since a sign-extended 0x80 would spoil the upper bits.
  const auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  // PNG numbers are stored with the highest byte first: 40 becomes 00 00 00 28.
  const auto be = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The length counts the data alone, while the checksum covers the type and the data.
  const auto chunk = [&](const std::string& type, const std::string& data) {
    return be(static_cast<std::uint32_t>(data.size())) + type + data + be(crc(type + data));
  };
  // Stored (uncompressed) deflate blocks of the raw rows.
  std::string raw;
  // Each row starts with a filter byte of 0, meaning unfiltered, so a 40 by 20 image gives 20 rows
  // of 41 bytes, 820 in all.
  for (int y = 0; y < h; ++y) raw += '\0' + std::string(static_cast<std::size_t>(w), char(0x80));
  std::string z = "\x78\x01";
  // A stored block has a 16-bit length, so it holds at most 65535 bytes and longer data is split.
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    // The lowest bit marks the last block; the two type bits stay 0 for "stored", and the rest of
    // the byte is padding.
    z += char(at + n == raw.size() ? 1 : 0);
    // The length comes low byte first, then its complement, which decoders check. For 820 (0x0334)
    // the four bytes are 34 03 cb fc.
    z += char(n & 0xff);
    z += char(n >> 8);
    z += char(~n & 0xff);
    z += char((~n >> 8) & 0xff);
    z += raw.substr(at, n);
  }
  // Adler-32, the checksum that ends a zlib stream. It runs over the raw rows, not over the block
  // headers, and starts with a at 1.
  std::uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  // Highest byte first, unlike the block lengths above.
  z += be((b << 16) | a);
  // Width and height, then 8 bits per sample, colour type 0 (grey), and zeros for compression,
  // filter and no interlacing: 13 bytes together.
  const std::string ihdr = be(static_cast<std::uint32_t>(w)) + be(static_cast<std::uint32_t>(h)) + std::string{8, 0, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

TEST_F(CloudPage, SpeedTestSharesPortalsPackagesAndBrandingAgainstTheHub) {
  // Both overrides are set before start(), so the daemon starts with them, and as locals they last
  // until the test ends.
  EnvOverride quic({{"QUARN_CLOUD_QUIC", "1"}});
  EnvOverride tmpdir({{"TMPDIR", dir("")}});
  start();
  put_named("report.pdf", std::string(5000, 'r'));
  // The two logos differ in width, so the width read from the page tells which one is showing.
  const std::string logo_a = file("logo-a.png", cloud_page_png(40, 20)), logo_b = file("logo-b.png", cloud_page_png(64, 32));
  // Neither is a usable logo: one has only a GIF signature, the other is 600000 bytes of text
  // under a .png name.
  const std::string gif = file("logo.gif", "GIF89a"), big = file("big.png", std::string(600000, 'p'));
  const std::string package = file("to-send/notes ä.txt", "package bytes");

  json::Object o;
  o.set("entry", fmt::format("http://127.0.0.1:{}/?token={}", daemon_->port(), quarn::testing::IN_PROCESS_TOKEN));
  o.set("csrf", std::string(quarn::testing::IN_PROCESS_CSRF));
  o.set("shots", PageBrowser::shots_dir().string());
  o.set("sync", steps_.sync_dir());
  o.set("hub", fmt::format("http://127.0.0.1:{}", *hub_->port));
  o.set("logoA", logo_a);
  o.set("logoB", logo_b);
  o.set("gif", gif);
  o.set("bigPng", big);
  o.set("packageFile", package);
  std::string config;
  json::Writer(config).value(json::Value(std::move(o)));
  // Calls run_text directly because script() has a fixed limit of 900 seconds and this run is
  // given 1200.
  auto running = steps_.run_text(quarn::testing::source_path() / "webd/page/tests/page_cloud_sharing.js",
                                 std::move(config), std::chrono::seconds(1200));
  // "package-file" needs nothing from the test and is simply let through. "free" signs in again
  // with a token for the free plan while the script is running, which is what the branding text
  // checked near the end depends on.
  auto out = steps(running, {
      {"package-file", [] {}},
      {"free", [&] { test::sign_in(test::account_token(hub_->key, hub_->issuer, cloud::test::HUB_AUDIENCE, "webd-free", "free"), hub_->issuer); }},
  });
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["freeFaults"], "");
  EXPECT_EQ(out["phases"], "Uploading over one connection…\nUploading over parallel connections…\n"
                           "Downloading over one connection…\nDownloading over parallel connections…\nUploading over QUIC…");
  EXPECT_EQ(out["secondRun"], "The cloud speed test failed: a cloud speed test is already running");
  for (const char* figure : {"Upload, one connection", "Download, 4 connections", "Upload over QUIC"})
    EXPECT_NE(out["figures"].find(figure), std::string::npos) << figure << ": " << out["figures"];
  EXPECT_TRUE(out["stored"].starts_with("Measured: up ")) << out["stored"];

  EXPECT_EQ(out["shareLink"], "_blank noopener noreferrer");
  // The title holds markup that must appear as plain text. Only the start and the end of the row
  // are compared, as the link in between differs from run to run.
  EXPECT_TRUE(out["shareRow"].starts_with("Report <i>Q4</i> report.pdf https://")) << out["shareRow"];
  EXPECT_TRUE(out["shareRow"].ends_with("yes never 0 of 3 Copy the link Change… Revoke…")) << out["shareRow"];
  EXPECT_EQ(out["sharePagePassword"], "asked");
  // The edit took the limit away: "0 of 3" has become a bare "0".
  EXPECT_TRUE(out["shareEdited"].ends_with("yes never 0 Copy the link Change… Revoke…")) << out["shareEdited"];
  EXPECT_EQ(out["revokeText"], "Nobody can open “Report 2” through this link any more.");
  EXPECT_TRUE(out["shareRevoked"].starts_with("Report 2 revoked report.pdf")) << out["shareRevoked"];

  EXPECT_EQ(out["portalMade"], "Inbox <b> open");
  EXPECT_EQ(out["portalOff"], "Inbox <b> closed: switched off");
  EXPECT_EQ(out["portalOn"], "Inbox <b> open");
  EXPECT_EQ(out["copyUrlShown"], "true");
  EXPECT_TRUE(out["feed"].starts_with("Erin <script> complete")) << out["feed"];
  // The file sent is "package bytes", which is 13 bytes long.
  EXPECT_NE(out["feed"].find("Inbox <b> · 1 file, 13 B · "), std::string::npos) << out["feed"];
  EXPECT_EQ(out["portalFigures"], "1 package, 13 B");
  EXPECT_EQ(out["portalPackages"], "Erin <script> complete");
  EXPECT_NE(out["feedCursors"].find("0,"), std::string::npos) << "a later read asks since the hub's time: " << out["feedCursors"];
  EXPECT_NE(out["openedFiles"].find("notes ä.txt"), std::string::npos) << out["openedFolder"] << " | " << out["openedFiles"];
  EXPECT_EQ(out["packageDeleteText"], "The package and its folder with everything in it are deleted.");
  EXPECT_NE(out["packageDeletes"].find(R"("path":"inbox/)"), std::string::npos) << out["packageDeletes"];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out["portalDeleteText"].rfind("Nobody can send to “", 0), 0u) << out["portalDeleteText"];
  EXPECT_NE(out["portalsAfterDelete"].find("closed: revoked [Packages]"), std::string::npos) << out["portalsAfterDelete"];
  EXPECT_NE(out["portalsAfterDelete"].find("Inbox <b> open [Copy the link|"), std::string::npos) << out["portalsAfterDelete"];

  // Two logo addresses separated by a space, one for each logo. Their versions must differ, or a
  // browser could go on showing the cached first picture under the same address.
  const auto space = out["logoVersions"].find(' ');
  ASSERT_NE(space, std::string::npos) << out["logoVersions"];
  EXPECT_TRUE(out["logoVersions"].starts_with("/api/cloud/branding/logo?v=")) << out["logoVersions"];
  EXPECT_NE(out["logoVersions"].substr(0, space), out["logoVersions"].substr(space + 1));
  // The width of logo-b, the second one.
  EXPECT_EQ(out["logoWidth"], "64");
  EXPECT_EQ(out["gif"], "The logo must be a PNG, JPEG or WebP image.");
  // Sizes count 1000 bytes to the KB, so 600000 bytes read as 600.0 KB.
  EXPECT_EQ(out["big"], "The logo is 600.0 KB; at most 524.3 KB can be used.");
  // Both files are turned down in the page, before anything is posted.
  EXPECT_EQ(out["refusedPosts"], "0");
  EXPECT_TRUE(out["afterRemove"].starts_with("No logo yet.")) << out["afterRemove"];
  EXPECT_EQ(out["free"], "Branding Your name and logo on the share and Request-files pages your recipients and senders see. "
                         "Branding comes with the Premium and Max plans.");
  for (const auto& [key, faults] : out)
    if (key.starts_with("look ")) {
      EXPECT_EQ(faults, "") << key;
    }
}

// Error bodies, the signed-out state, a long folder and the look, over answers the script writes
// in place of the daemon's (the daemon's own error bodies are its routes' tests).
TEST(CloudPageAnswers, ErrorsByKindInTwoLanguagesALongFolderAndTheLook) {
  QUARN_NEED_BROWSER();
  quarn::testing::InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  // This test has no fixture, so it makes its own directory for the script's `sync` member. It
  // must outlive run_script, which gives back the finished output directly and has no steps to
  // play.
  quarn::testing::TempDir sync("quarn-cloud-answers-sync");
  json::Object o;
  o.set("entry", fmt::format("http://127.0.0.1:{}/?token={}", daemon.port(), quarn::testing::IN_PROCESS_TOKEN));
  o.set("csrf", std::string(quarn::testing::IN_PROCESS_CSRF));
  o.set("shots", PageBrowser::shots_dir().string());
  o.set("sync", sync.path());
  std::string config;
  json::Writer(config).value(json::Value(std::move(o)));
  auto out = PageBrowser::run_script(quarn::testing::source_path() / "webd/page/tests/page_cloud_errors.js", config,
                                     std::chrono::seconds(900));
  ASSERT_EQ(out["error"], "");
  // The same answers are shown in English and in German: the figures agree and only the wording
  // and the decimal sign change, as in 9.0 KB and 9,0 KB. The markup in the 500 body has to come
  // out as text in both.
  const std::map<std::string, std::string> shown = {
      {"en strip", "Plan: free Storage: 2.5 MB of 10.0 MB Uploaded this month: 100 B (no limit) Downloaded this month: 4.0 MB of 5.0 MB "
                   "Connection: HTTP/2 (auto) Measured: up 32 Mbit/s, down 64 Mbit/s Forget"},
      {"en quota", "storage full (9.0 KB of 10.0 KB)"},
      {"en traffic up", "This month’s upload traffic is used up (100 B of 200 B)"},
      {"en traffic down", "This month’s download traffic is used up (3.0 KB of 2.0 KB)"},
      {"en conflict", "An item of that name is already there"},
      {"en plain", "Deleting failed: 500: <b>boom</b>"},
      {"en moves", "false,true"},
      {"de quota", "Speicher voll (9,0 KB von 10,0 KB)"},
      {"de traffic up", "Das Upload-Volumen dieses Monats ist aufgebraucht (100 B von 200 B)"},
      {"de traffic down", "Das Download-Volumen dieses Monats ist aufgebraucht (3,0 KB von 2,0 KB)"},
      {"de conflict", "Ein Eintrag dieses Namens ist schon vorhanden"},
      {"de plain", "Löschen fehlgeschlagen: 500: <b>boom</b>"},
      {"de moves", "false,true"},
      {"first", "a folder"},
      {"signedOut", "Sign in to use cloud storage Sign in"},
      {"signedOutLists", "0"},
  };
  for (const auto& [key, text] : shown) EXPECT_EQ(out[key], text) << key;
  const auto space = out["nodes"].find(' ');
  ASSERT_NE(space, std::string::npos) << out["nodes"];
  // Node counts with the long folder at its top and at its end.
  const int at_top = std::stoi(out["nodes"].substr(0, space)), at_end = std::stoi(out["nodes"].substr(space + 1));
  EXPECT_LT(at_top, 1000);
  // A list that kept its passed rows would grow as it is scrolled. With 700 nodes at the top, for
  // instance, at most 740 are accepted at the end.
  EXPECT_LE(at_end, at_top + 40) << out["nodes"];
  for (const char* key : {"en faults", "de faults", "cloud-files-800-light", "cloud-files-800-dark", "cloud-files-1280-light",
                          "cloud-files-1280-dark"})
    EXPECT_EQ(out[key], "") << key;
}

}  // namespace
}  // namespace quarn::webd

// The Transfers view in headless Chromium against the daemon program, the hub program and the
// command line (page_transfers.js, one flow per test): what the page hosts arrives byte-equal, the
// host's edits reach the receiving list, a joined `quarn send` is received in parts with a pause
// and a reload between them, files from the browser are hosted, the peer speed test runs from both
// sides, two receivers are listed on one code, refused joins and a folder past the catalog's cap show
// the daemon's texts, a host
// awaiting its next receiver shows nothing of the last one, a speed test stopped before its run
// began leaves the card idle, and dismissed cards leave no nodes behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "core/json_writer.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/process.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonOptions;
using quarn::testing::DaemonProc;
using quarn::testing::PageBrowser;

using Outcome = std::map<std::string, std::string>;

class TransfersPage : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_NEED_BROWSER();
    ASSERT_TRUE(hub_.ok()) << hub_.proc().err();
    home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
    ASSERT_TRUE(home_->ok()) << home_->error();
    root_ = fs::canonical(home_->root()).string();
    // The chooser answers what the script last wrote to the pick file.
    const std::string chooser = root_ + "/chooser";
    std::ofstream(chooser) << "#!/bin/sh\ncat '" << pick_file() << "'\n";
    fs::permissions(chooser, fs::perms::owner_all);
    std::ofstream(pick_file()).flush();
    DaemonOptions o;
    o.args = {"--no-open", "--signal", hub_.url()};
    o.env = {{"QUARN_WEBD_PICKER", chooser}};
    daemon_ = std::make_unique<DaemonProc>(home_, o);
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    client_ = std::make_unique<DaemonClient>("127.0.0.1", daemon_->port(), daemon_->token());
    ASSERT_TRUE(client_->fetch_csrf());
    code_ = e2e::fresh_code();
    ASSERT_FALSE(code_.empty());
  }

  std::string pick_file() const { return root_ + "/pick"; }
  std::string work(const std::string& name) const { return root_ + "/work/" + name; }

  std::string config(const std::string& flow, json::Object extra = {}) const {
    extra.set("flow", flow);
    extra.set("entry", daemon_->entry_url());
    extra.set("csrf", *client_->csrf);
    extra.set("shots", PageBrowser::shots_dir().string());
    extra.set("sync", steps_.sync_dir());
    extra.set("pick", pick_file());
    extra.set("code", code_);
    std::string out;
    json::Writer(out).value(json::Value(std::move(extra)));
    return out;
  }
  std::future<Outcome> run_async(std::string config) const {
    return steps_.run_text(quarn::testing::source_path() / "webd/page/tests/page_transfers.js", std::move(config),
                           std::chrono::seconds(300));
  }
  // A speed-test flow over one small file from the page's host to its own receiving card.
  Outcome speed_flow(const std::string& flow) {
    const std::string file = work("one.bin"), dest = work("dest");
    e2e::write_random_file(file, 10'000, 1);
    fs::create_directories(dest);
    json::Object o;
    o.set("file", file);
    o.set("dest", dest);
    return run_async(config(flow, std::move(o))).get();
  }
  // Waits for the script's step file `name`.ready; false when the script ended first.
  bool reached(const std::string& name, std::future<Outcome>& script) const {
    return steps_.reached(name, script, std::chrono::seconds(300));
  }
  void go(const std::string& name) const { steps_.go(name); }
  // The script's result once it ended; its error when it ended at a step.
  static Outcome ended(std::future<Outcome>& script) { return script.get(); }
  Outcome join_send(bool reload);

  e2e::Hub hub_;
  std::shared_ptr<DaemonHome> home_;
  std::string root_;
  std::unique_ptr<DaemonProc> daemon_;
  std::unique_ptr<DaemonClient> client_;
  std::string code_;
  quarn::testing::PageSteps steps_;
};

TEST_F(TransfersPage, AHostedFolderArrivesWholeAndTheHostsEditsReachTheReceivingList) {
  const std::string top = work("src/top"), extra = work("more/extra.bin"), dest = work("dest");
  e2e::write_random_file(top + "/a.bin", 600'000, 1);
  e2e::write_random_file(top + "/nested/b.bin", 900'001, 2);
  e2e::write_random_file(top + "/zero.bin", 0, 3);
  fs::create_directories(top + "/empty");
  e2e::write_random_file(extra, 300'000, 4);
  fs::create_directories(dest);
  json::Object o;
  o.set("folder", top);
  o.set("extra", extra);
  o.set("dest", dest);
  auto script = run_async(config("host", std::move(o)));
  ASSERT_TRUE(reached("hosting", script)) << ended(script)["error"];
  e2e::Peer peer;
  auto recv = peer.run({"--yes", "recv", "--signal", hub_.url(), "--code", code_, "--out", work("out")});
  EXPECT_EQ(recv.wait(180s), 0) << recv.err();
  EXPECT_EQ(e2e::compare_trees(work("src"), work("out")), "");
  go("hosting");
  ASSERT_TRUE(reached("received", script)) << ended(script)["error"];
  // What the page's own receive got: the offer as edited.
  const std::string expected = work("expected");
  fs::create_directories(expected + "/top/nested");
  fs::create_directories(expected + "/top/empty");
  fs::copy_file(top + "/nested/b.bin", expected + "/top/nested/b.bin");
  fs::copy_file(top + "/zero.bin", expected + "/top/zero.bin");
  fs::copy_file(extra, expected + "/extra.bin");
  EXPECT_EQ(e2e::compare_trees(expected, dest), "");
  go("received");
  auto out = ended(script);
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["offered"], "top/a.bin top/nested/b.bin top/zero.bin");
  EXPECT_EQ(out["before"], "top/a.bin top/nested/b.bin top/zero.bin");
  EXPECT_EQ(out["removed"], "top/nested/b.bin top/zero.bin");
  EXPECT_EQ(out["after"], "top/nested/b.bin top/zero.bin extra.bin");
  EXPECT_EQ(out["hostAfter"], out["after"]);
  EXPECT_EQ(out["ready"], "top/nested/b.bin top/zero.bin extra.bin");
  EXPECT_EQ(out["settled"], "✓ saved | progress: none | pause: false");
  // The ended host card offers no edits of a session that is over.
  EXPECT_EQ(out["endedEdits"], "");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
}

// A `quarn send` of three files joined from the page: two chosen, the big one paused while it
// moves, then chosen again; with `reload` the page is reloaded while it moves the second time.
// Gives the script's result.
Outcome TransfersPage::join_send(bool reload) {
  const std::string src = work("src"), dest = work("dest");
  e2e::write_random_file(src + "/big.bin", 24 * 1024 * 1024 + 17, 1);
  e2e::write_random_file(src + "/small.bin", 40'000, 2);
  e2e::write_random_file(src + "/left.bin", 70'000, 3);
  fs::create_directories(dest);
  e2e::Peer sender;
  // 16 Mbit/s: the big file takes about twelve seconds, so the pause finds it moving.
  auto send = sender.run({"--yes", "send", "--bandwidth", "16", "--signal", hub_.url(), "--code", code_,
                          src + "/big.bin", src + "/small.bin", src + "/left.bin"});
  json::Object o;
  o.set("dest", dest);
  o.set("reload", reload);
  auto script = run_async(config("join", std::move(o)));
  if (!reached("received", script)) {
    ADD_FAILURE() << ended(script)["error"] << send.err();
    return {};
  }
  for (const char* name : {"/big.bin", "/small.bin"})
    EXPECT_EQ(quarn::testing::read_file_text(src + name), quarn::testing::read_file_text(dest + name)) << name;
  EXPECT_FALSE(fs::exists(dest + "/left.bin"));
  go("received");
  auto out = ended(script);
  EXPECT_EQ(out["error"], "") << send.err();
  EXPECT_EQ(out["onOffer"], "big.bin small.bin left.bin");
  EXPECT_EQ(out["firstReady"], "small.bin");
  EXPECT_EQ(out["paused"], "Paused | progress: none | pause: false");
  EXPECT_EQ(out["ended"], "Finished");
  EXPECT_EQ(out["settled"], "✓ saved | progress: none | pause: false");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
  return out;
}

TEST_F(TransfersPage, AJoinedSendIsReceivedInPartsAcrossAPause) {
  auto out = join_send(false);
  EXPECT_EQ(out["ready"], "small.bin big.bin");
}

TEST_F(TransfersPage, AReloadWhileAFileMovesBringsTheCardBackWholeAndItGoesOnLive) {
  auto out = join_send(true);
  EXPECT_EQ(out["cardsAfterReload"], "1");
  EXPECT_NE(out["afterReload"].find("Transferring"), std::string::npos) << out["afterReload"];
  EXPECT_EQ(out["onOfferAfterReload"], "big.bin small.bin left.bin");
  EXPECT_EQ(out["readyAfterReload"], "small.bin");
  EXPECT_EQ(out["ready"], "small.bin big.bin");
}

TEST_F(TransfersPage, FilesFromTheBrowserAreUploadedHostedAndReceivedIntact) {
  const std::string from = work("browser");
  e2e::write_random_file(from + "/one.bin", 3 * 1024 * 1024 + 5, 1);
  e2e::write_random_file(from + "/two words.txt", 1000, 2);
  e2e::write_random_file(from + "/empty.dat", 0, 3);
  json::Object o;
  o.set("files", json::Array{from + "/one.bin", from + "/two words.txt", from + "/empty.dat"});
  auto script = run_async(config("upload", std::move(o)));
  ASSERT_TRUE(reached("hosting", script)) << ended(script)["error"];
  e2e::Peer peer;
  auto recv = peer.run({"--yes", "recv", "--signal", hub_.url(), "--code", code_, "--out", work("out")});
  EXPECT_EQ(recv.wait(180s), 0) << recv.err();
  EXPECT_EQ(e2e::compare_trees(from, work("out")), "");
  go("hosting");
  auto out = ended(script);
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["chosen"], "empty.dat one.bin two words.txt");
  EXPECT_EQ(out["uploads"], "3");
  EXPECT_EQ(out["offered"], "empty.dat one.bin two words.txt");
  EXPECT_EQ(out["faults"], "");
}

TEST_F(TransfersPage, ThePeerSpeedTestRunsFromEitherCard) {
  auto out = speed_flow("speedtest");
  ASSERT_EQ(out["error"], "");
  for (const char* side : {"Receiving", "Sending"}) {
    SCOPED_TRACE(side);
    EXPECT_TRUE(out[side].starts_with("Speed test result: ")) << out[side];
    EXPECT_EQ(out[side].find("Speed test result: 0 "), std::string::npos) << out[side];
  }
  EXPECT_EQ(out["Receiving request"], "/api/speedtest");
  EXPECT_EQ(out["Sending request"], "/api/host/speedtest");
  EXPECT_FALSE(out["info"].empty());
  EXPECT_EQ(out["ended"], "Disconnected");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
}

TEST_F(TransfersPage, AHostAwaitingItsNextReceiverShowsNothingOfTheOneCutOff) {
  // 8 Mbit/s: the file takes about sixteen seconds, so the receiver is stopped mid-file.
  ASSERT_EQ(client_->post("/api/settings", R"({"bandwidth_mbps":8})").status, 200);
  const std::string file = work("one.bin");
  e2e::write_random_file(file, 16 * 1024 * 1024, 1);
  json::Object o;
  o.set("file", file);
  auto script = run_async(config("nextReceiver", std::move(o)));
  ASSERT_TRUE(reached("hosting", script)) << ended(script)["error"];
  e2e::Peer peer;
  auto recv = peer.run({"--yes", "recv", "--signal", hub_.url(), "--code", code_, "--out", work("out")});
  go("hosting");
  ASSERT_TRUE(reached("moving", script)) << ended(script)["error"] << recv.err();
  recv.kill(SIGINT);
  EXPECT_NE(recv.wait(60s), 0) << "the receiver was to be stopped mid-file: " << recv.err();
  go("moving");
  auto out = ended(script);
  ASSERT_EQ(out["error"], "") << recv.err();
  EXPECT_EQ(out["moving"], "Transferring");
  EXPECT_EQ(out["waiting"], "progress: none | code: none");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
}

TEST_F(TransfersPage, ASpeedTestStoppedBeforeItsRunBeganLeavesTheCardIdle) {
  auto out = speed_flow("speedStop");
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["idle"], "none");
  EXPECT_EQ(out["stops"], "1");
  EXPECT_TRUE(out["second"].starts_with("Speed test result: ")) << out["second"];
  EXPECT_EQ(out["second"].find("Speed test result: 0 "), std::string::npos) << out["second"];
  EXPECT_EQ(out["afterSecond"], out["second"]);
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
}

TEST_F(TransfersPage, DismissedCardsLeaveNoNodesBehind) {
  const std::string file = work("one.bin");
  e2e::write_random_file(file, 10'000, 1);
  json::Object o;
  o.set("file", file);
  o.set("rounds", 12);
  auto out = run_async(config("dismissed", std::move(o))).get();
  ASSERT_EQ(out["error"], "");
  // A kept ended card is 23 nodes with 2 listeners. The browser may still hold the last one for a
  // moment (seen once); cards kept for good add up over twelve, and so would a few nodes of each.
  EXPECT_LE(std::stoi(out["nodesGrowth"]), 30) << out["nodes"];
  EXPECT_LE(std::stoi(out["listenersGrowth"]), 3) << out["nodes"];
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
}

TEST_F(TransfersPage, TwoReceiversOnOneCodeAreListedWithTheirCodes) {
  ASSERT_EQ(client_->post("/api/settings", R"({"allow_fanout":true})").status, 200);
  const std::string top = work("src/top");
  e2e::write_random_file(top + "/a.bin", 1'500'000, 1);
  e2e::write_random_file(top + "/b.bin", 0, 2);
  json::Object o;
  o.set("folder", top);
  auto script = run_async(config("fanout", std::move(o)));
  ASSERT_TRUE(reached("hosting", script)) << ended(script)["error"];
  e2e::Peer first, second;
  auto recv1 = first.run({"--yes", "recv", "--signal", hub_.url(), "--code", code_, "--out", work("out1")});
  auto recv2 = second.run({"--yes", "recv", "--signal", hub_.url(), "--code", code_, "--out", work("out2")});
  EXPECT_EQ(recv1.wait(240s), 0) << recv1.err();
  EXPECT_EQ(recv2.wait(240s), 0) << recv2.err();
  EXPECT_EQ(e2e::compare_trees(work("src"), work("out1")), "");
  EXPECT_EQ(e2e::compare_trees(work("src"), work("out2")), "");
  const std::set<std::string> codes = {e2e::sas_code(recv1.err()), e2e::sas_code(recv2.err())};
  ASSERT_EQ(codes.size(), 2u) << recv1.err() << recv2.err();
  std::ofstream(fs::path(steps_.sync_dir()) / "codes") << *codes.begin() << "\n" << *codes.rbegin() << "\n";
  go("hosting");
  auto out = ended(script);
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["codes"], "2");
  // A row per receiver: "#tag", its code, its share, its rate.
  for (const std::string& c : codes) EXPECT_NE(out["receivers"].find(c), std::string::npos) << out["receivers"];
  EXPECT_NE(out["receivers"].find("#"), std::string::npos) << out["receivers"];
  EXPECT_NE(out["receivers"].find(" %"), std::string::npos) << out["receivers"];
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
}

TEST_F(TransfersPage, ARefusedJoinShowsTheDaemonsTextAndMakesNoCard) {
  const std::string dest = work("dest"), ungranted = work("elsewhere");
  fs::create_directories(dest);
  fs::create_directories(ungranted);
  json::Object o;
  o.set("dest", dest);
  o.set("ungranted", ungranted);
  auto out = run_async(config("refusals", std::move(o))).get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["badCode"], "Joining failed: code is too short for a public signaling server: have 3 chars, need at least 26");
  EXPECT_EQ(out["badCodeCards"], "0");
  EXPECT_EQ(out["ungranted"], "Joining failed: refusing to save into a folder not chosen via the file picker: " + ungranted);
  EXPECT_EQ(out["cards"], "0");
}

TEST_F(TransfersPage, AFolderPastTheCatalogsCapIsRefusedAtOnceAndNothingIsHosted) {
  const std::string folder = work("many");
  fs::create_directories(folder);
  for (int i = 0; i <= 4096; ++i) std::ofstream(folder + "/f" + std::to_string(i)) << 'x';
  json::Object o;
  o.set("folder", folder);
  auto out = run_async(config("tooMany", std::move(o))).get();
  ASSERT_EQ(out["error"], "");
  // The command line's words for the same folder.
  EXPECT_EQ(out["refused"],
            "Sending could not start: too many entries (4097) \xE2\x80\x94 the catalog max is 4096 files and empty "
            "folders in one transfer: pack the folder into one archive (zip or tar) and send that, or send it in "
            "parts of at most 4096 each");
  EXPECT_EQ(out["cards"], "0");
  EXPECT_EQ(out["cardsAfterReload"], "0");
  // No sending session ever reached the hub.
  EXPECT_EQ(hub_.proc().err().find("\"role\":\"sender\""), std::string::npos) << hub_.proc().err();
  EXPECT_EQ(out["faults"], "");
}

}  // namespace
}  // namespace quarn::webd

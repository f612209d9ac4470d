// Page to page through the world's hub: ann's page hosts a folder (nested, an empty sub-folder, a
// 0-byte file and 64 MiB) to ben's page, each in its own profile with its own daemon, ben's daemon
// and browser in a network namespace of his own; both are asked the code and confirm it; ben takes
// everything, pausing the big file while it moves; while the two are connected, carl's `quarn
// recv` on the same code is refused as the code taken and gets nothing, and ben's transfer goes on;
// ben's link is cut while the big file moves again, both cards show the drop and ann's hosting
// goes on; once the link is back the same peers reconnect with no second question, both cards on
// the new connection's one code, and the file comes whole; ann's Disconnect ends both cards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "tests/e2e/daemon/daemon_world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PageToPage : public DaemonSuite {};

TEST_F(PageToPage, BothConfirmTheCodeAndAPausedFileComesWhole) {
  DaemonUser& ann = daemon_user("ann", true);
  DaemonUser& ben = daemon_user("ben", true);
  CloudUser& carl = world_->signed_in("carl");
  UserNet& bens_link = own_network(ben);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start(ann));
  ASSERT_NO_FATAL_FAILURE(start(ben));

  const std::string top = ann.work("src/top");
  write_random_file(top + "/big.bin", 64 * 1024 * 1024, 101);
  write_random_file(top + "/nested/small.bin", 300'007, 102);
  write_random_file(top + "/zero.bin", 0, 103);
  fs::create_directories(top + "/empty");
  const std::string dest = ben.work("dest");
  fs::create_directories(dest);

  json::Object config = ann.page_config();
  config.set("flow", "pagetopage");
  const std::string code = fresh_code();
  config.set("code", code);
  config.set("folder", top);
  config.set("files", 3);
  config.set("big", "top/big.bin");
  // About eight seconds for the big file: the pause finds it moving.
  config.set("mbps", 64);
  json::Object b = ben.page_config();
  b.set("dest", dest);
  config.set("b", std::move(b));
  config.set("cut", true);
  auto script = run_script("transfers.js", std::move(config));

  // The third peer, while ben's big file is paused on a live connection.
  ASSERT_TRUE(reached("third", script)) << ended(script) << "\nann's daemon:\n"
                                        << ann.daemon().log() << "\nben's daemon:\n" << ben.daemon().log();
  const std::string third = carl.home() + "/third";
  // A short wait: the taken seat is waited out until it ends.
  Ran refused = carl.run({"--yes", "recv", "--wait", "3", "--signal", world_->signal_url(), "--code", code, "--out", third},
                         {}, std::nullopt, 120s);
  EXPECT_NE(refused.status, 0) << refused.err;
  EXPECT_NE(refused.err.find("this code is already in use"), std::string::npos) << refused.err;
  EXPECT_TRUE(!fs::exists(third) || fs::is_empty(third));
  go("third");

  // Cut until both cards show the drop, so both daemons have seen it.
  ASSERT_TRUE(reached("cut", script)) << ended(script);
  const std::string cut = bens_link.cut();
  go("cut");
  EXPECT_EQ(cut, "");
  const bool shown = reached("heal", script);
  EXPECT_FALSE(fs::exists(dest + "/top/big.bin") && file_blake3(dest + "/top/big.bin") == file_blake3(top + "/big.bin"))
      << "the big file was whole before the cut";
  EXPECT_EQ(bens_link.heal(), "");
  go("heal");
  ASSERT_TRUE(shown) << ended(script);

  ASSERT_TRUE(reached("received", script)) << ended(script);
  const std::string differs = compare_trees(ann.work("src"), dest);
  EXPECT_EQ(differs, "");
  const std::string sent = file_blake3(top + "/big.bin"), got = file_blake3(dest + "/top/big.bin");
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(got, sent);
  go("received");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["hostCode"], out["joinCode"]);
  EXPECT_EQ(out["hostCode"].size(), 8u) << out["hostCode"];
  EXPECT_EQ(out["readyAfterPause"], "top/nested/small.bin top/zero.bin");
  EXPECT_EQ(out["hostAfterThird"], "true");
  EXPECT_EQ(out["joinAfterThird"], "true");
  EXPECT_EQ(out["ready"], "top/big.bin top/nested/small.bin top/zero.bin");
  // The link stayed cut past QUIC's idle timeout; the receiver's card shows the drop, and the
  // host's, waiting out its failed waits for a receiver, shows it too and never ends.
  EXPECT_GT(std::stoi("0" + out["cutSecs"]), 60) << out["cutSecs"];
  EXPECT_EQ(out["joinDropped"].rfind("Reconnecting…", 0), 0u) << out["joinDropped"] << "\n" << out["joinAtCut"];
  EXPECT_EQ(out["joinStalledLine"], "");
  EXPECT_EQ(out["hostDropped"].rfind("Reconnecting…", 0), 0u) << out["hostDropped"] << "\n" << out["hostAtCut"];
  EXPECT_EQ(out["hostEndedAtCut"], "");
  // Each connection has its own code: the reconnection is let through on the pinned peer
  // certificates, unasked, and both cards show its code.
  EXPECT_EQ(out["hostCodeAtEnd"].size(), 8u) << out["hostCodeAtEnd"];
  EXPECT_EQ(out["joinCodeAtEnd"], out["hostCodeAtEnd"]);
  EXPECT_EQ(out["hostAsked"], "0");
  EXPECT_EQ(out["joinAsked"], "0");
  // Ben's daemon ran in his namespace, listening on its loopback alone, so his page ran there too.
  struct stat his{}, daemons{};
  EXPECT_EQ(::stat(("/run/netns/" + bens_link.ns()).c_str(), &his), 0);
  EXPECT_EQ(::stat(("/proc/" + std::to_string(ben.daemon().pid()) + "/ns/net").c_str(), &daemons), 0);
  EXPECT_EQ(his.st_ino, daemons.st_ino);
  // Every file it asked for came before the host ended the session.
  EXPECT_EQ(out["joinEnded"], "Finished");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["joinNotices"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["joinFaults"], "");

  if (HasFailure())
    std::cerr << "ann's daemon:\n" << ann.daemon().log() << "\nben's daemon:\n" << ben.daemon().log() << "\n";

  json::Object facts;
  facts.set("codesEqual", out["hostCode"] == out["joinCode"]);
  facts.set("treesEqual", differs.empty());
  facts.set("bigBlake3", got);
  facts.set("readyAfterPause", out["readyAfterPause"]);
  facts.set("cutSecs", out["cutSecs"]);
  facts.set("hostDropped", out["hostDropped"]);
  facts.set("hostLastDrop", out["hostLastDrop"]);
  facts.set("joinDropped", out["joinDropped"]);
  facts.set("codesEqualAfterDrop", out["hostCodeAtEnd"] == out["joinCodeAtEnd"]);
  facts.set("newCodeAfterDrop", out["hostCodeAtEnd"] != out["hostCode"]);
  facts.set("secondQuestion", out["hostAsked"] != "0" || out["joinAsked"] != "0");
  facts.set("thirdRefused", refused.err.find("this code is already in use") != std::string::npos);
  facts.set("joinEnded", out["joinEnded"]);
  report("page-to-page", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e

// What each side checks of its own before and while it offers or stores files: a path that does
// not exist and an --out that cannot hold files fail at once, before anyone waits in the room; a
// file the sender cannot read is left out with a note both users see, and the rest arrives.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Checks that fail before the room is joined take well under a second; this bound is generous for
// a loaded machine.
constexpr auto AT_ONCE = 5s;

nlohmann::json error_event(const Proc& p) { return first_event(json_events(p.out()), "error"); }

std::vector<std::string> done_notices(const Proc& p) {
  std::vector<std::string> out;
  const auto done = first_event(json_events(p.out()), "done");
  if (done.is_object() && done.contains("notices"))
    for (const auto& n : done["notices"]) out.push_back(n.get<std::string>());
  return out;
}

// Whether the hub's log shows any client joining a room.
bool hub_saw_a_join(Hub& hub) {
  for (const auto& e : json_events(hub.proc().err())) {
    if (!e.contains("fields") || !e["fields"].is_object()) continue;
    if (e["fields"].value("event", std::string()) == "join") return true;
  }
  return false;
}

bool holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(OfferChecks, AMissingPathFailsAtOnceWithoutWaitingForAReceiver) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-missing");
  const std::string there = work.path() + "/there.bin", missing = work.path() + "/missing.bin";
  write_random_file(there, 1000, 3);
  Peer sender;
  const auto start = Clock::now();
  // --wait would keep an ordinary send in the room for five minutes.
  auto send = sender.run(
      {"--json", "--yes", "send", "--signal", hub.url(), "--code", fresh_code(), "--wait", "300", there, missing});
  const int status = send.wait(AT_ONCE);
  const auto took = Clock::now() - start;
  ASSERT_NE(status, -1) << "still waiting after 5 s: " << send.err();
  EXPECT_NE(status, 0);
  const auto failed = error_event(send);
  ASSERT_TRUE(failed.is_object()) << send.out() << send.err();
  EXPECT_EQ(failed.value("message", std::string()), missing + ": No such file or directory");
  EXPECT_EQ(send.err().find("waiting for the receiver"), std::string::npos) << send.err();
  EXPECT_FALSE(hub_saw_a_join(hub)) << hub.proc().err();
  std::cerr << "[missing path] failed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST(OfferChecks, AnOutThatCannotHoldFilesFailsAtOnceNamingIt) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-out");
  const std::string file = work.path() + "/plain.txt";
  std::ofstream(file) << "not a folder";
  struct Case {
    std::string out;
    std::string message;
  };
  for (const Case& c : {Case{file, "--out " + file + ": not a folder"},
                        Case{file + "/inbox", "--out " + file + "/inbox: cannot be created: " + file +
                                                  " is not a folder"}}) {
    Peer receiver;
    const auto start = Clock::now();
    auto recv = receiver.run(
        {"--json", "--yes", "recv", "--signal", hub.url(), "--out", c.out, "--code", fresh_code(), "--wait", "300"});
    const int status = recv.wait(AT_ONCE);
    ASSERT_NE(status, -1) << "still waiting after 5 s: " << recv.err();
    EXPECT_NE(status, 0);
    const auto failed = error_event(recv);
    ASSERT_TRUE(failed.is_object()) << recv.out() << recv.err();
    EXPECT_EQ(failed.value("message", std::string()), c.message);
    EXPECT_FALSE(hub_saw_a_join(hub)) << hub.proc().err();
    std::cerr << "[--out] failed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
  }
  // A folder that does not exist yet but can be made is no refusal: it is made for the files.
  EXPECT_FALSE(fs::exists(file + "/inbox"));
}

// The sender without the capabilities that let root read any file, so that a file's mode bits hold
// for it; none when this cannot be arranged here.
std::optional<std::vector<std::string>> unprivileged_sender_argv() {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) return std::nullopt;
  return std::vector<std::string>{"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", quarn::testing::program_path("quarn")};
}

// A sender that cannot read what root could, and a receiver, both with --json --yes on one code.
struct UnprivilegedRun {
  Peer sender, receiver;
  std::string code = fresh_code();
  Proc send, recv;
  UnprivilegedRun(Hub& hub, std::vector<std::string> argv, const std::string& tree, const std::string& out)
      : send(with_send_args(std::move(argv), hub, code, tree), sender.env()),
        recv(receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code})) {}

  static std::vector<std::string> with_send_args(std::vector<std::string> argv, Hub& hub, const std::string& code,
                                                 const std::string& tree) {
    argv.insert(argv.end(), {"--json", "--yes", "send", "--signal", hub.url(), "--code", code, tree});
    return argv;
  }
};

TEST(OfferChecks, AFileTheSenderCannotReadIsSkippedWithANoteOnBothSides) {
  auto prefix = unprivileged_sender_argv();
  if (!prefix) GTEST_SKIP() << "needs root and setpriv to make a file unreadable for the sender";
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-unreadable");
  const std::string tree = work.path() + "/src/tree", out = work.path() + "/out";
  write_random_file(tree + "/a.bin", 2'000'000, 31);
  write_random_file(tree + "/sub/b.bin", 1000, 32);
  write_random_file(tree + "/unreadable.bin", 5000, 33);
  ASSERT_EQ(::chmod((tree + "/unreadable.bin").c_str(), 0), 0);
  fs::create_directories(out);

  UnprivilegedRun run(hub, *prefix, tree, out);
  Proc &send = run.send, &recv = run.recv;
  ASSERT_EQ(recv.wait(), 0) << recv.err();
  ASSERT_EQ(send.wait(), 0) << send.err();

  // What could be read arrived whole; the unreadable file is the only thing missing.
  fs::remove(tree + "/unreadable.bin");
  EXPECT_EQ(compare_trees(tree, out + "/tree"), "");
  const std::string note = "tree/unreadable.bin (cannot be read: Permission denied)";
  EXPECT_TRUE(holds(done_notices(send), note)) << send.out();
  EXPECT_NE(send.err().find("note: " + note), std::string::npos) << send.err();
  EXPECT_TRUE(holds(done_notices(recv), "skipped by the sender: " + note)) << recv.out();
  EXPECT_NE(recv.err().find("note: skipped by the sender: " + note), std::string::npos) << recv.err();
}

TEST(OfferChecks, AnOfferWhoseEveryFileIsUnreadableStillFails) {
  auto prefix = unprivileged_sender_argv();
  if (!prefix) GTEST_SKIP() << "needs root and setpriv to make a file unreadable for the sender";
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-unreadable-all");
  const std::string tree = work.path() + "/tree", out = work.path() + "/out";
  write_random_file(tree + "/only.bin", 5000, 34);
  ASSERT_EQ(::chmod((tree + "/only.bin").c_str(), 0), 0);
  fs::create_directories(out);

  UnprivilegedRun run(hub, *prefix, tree, out);
  Proc &send = run.send, &recv = run.recv;
  EXPECT_NE(send.wait(), 0) << send.err();
  const auto failed = error_event(send);
  ASSERT_TRUE(failed.is_object()) << send.out() << send.err();
  EXPECT_EQ(failed.value("message", std::string()), "manifest " + tree + "/only.bin: Permission denied");
  recv.kill(SIGKILL);
  EXPECT_FALSE(fs::exists(out + "/tree/only.bin"));
}

}  // namespace
}  // namespace quarn::e2e

namespace quarn::e2e {
namespace {

// A refusal of the request itself: status 2, the "Usage" error event with `words` in it, no code
// shown, nothing hashed and no room joined, so no peer is left waiting on it.
void expect_refused_before_the_room(Proc& p, Hub& hub, const std::vector<std::string>& words) {
  const int status = p.wait(120s);
  ASSERT_NE(status, -1) << "still running: " << p.err();
  EXPECT_EQ(status, 2) << p.err();
  const auto failed = error_event(p);
  ASSERT_TRUE(failed.is_object()) << p.out() << p.err();
  EXPECT_EQ(failed.value("kind", std::string()), "Usage") << failed.dump();
  for (const auto& w : words) EXPECT_NE(failed.value("message", std::string()).find(w), std::string::npos) << w;
  EXPECT_EQ(p.err().find("waiting for the receiver"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("room code"), std::string::npos) << p.err();
  EXPECT_FALSE(hub_saw_a_join(hub)) << hub.proc().err();
}

TEST(OfferChecks, MoreEntriesThanAReceiverTakesAreRefusedBeforeHashingWithWhatToDo) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-many");
  const fs::path folder = fs::path(work.path()) / "many";
  fs::create_directories(folder);
  // 4,096 files and one empty folder: one entry past the cap.
  for (int i = 0; i < 4096; ++i) std::ofstream(folder / fmt::format("f{}", i)) << i;
  fs::create_directories(folder / "empty");
  Peer sender;
  auto send =
      sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", fresh_code(), "--wait", "300", folder});
  expect_refused_before_the_room(send, hub,
                                 {"too many entries (4097) \xE2\x80\x94 the catalog max is 4096",
                                  "pack the folder into one archive", "send it in parts of at most 4096"});
}

TEST(OfferChecks, ARelayUnderTheParanoidLevelIsRefusedOnEitherSideBeforeTheRoom) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-paranoid-relay");
  const std::string file = work.path() + "/a.bin", out = work.path() + "/out";
  write_random_file(file, 1000, 5);
  fs::create_directories(out);
  for (const char* relay : {"--relay", "--force-turn"}) {
    SCOPED_TRACE(relay);
    const std::string code = fresh_code();
    const std::vector<std::string> paranoid = {"--json", "--yes", "--security-profile", "paranoid"};
    std::vector<std::string> send_args = paranoid, recv_args = paranoid;
    send_args.insert(send_args.end(), {"send", relay, "--signal", hub.url(), "--code", code, "--wait", "300", file});
    recv_args.insert(recv_args.end(), {"recv", relay, "--signal", hub.url(), "--code", code, "--wait", "300", "--out", out});
    Peer sender, receiver;
    auto send = sender.run(send_args);
    expect_refused_before_the_room(send, hub, {"the paranoid security profile never uses relays"});
    auto recv = receiver.run(recv_args);
    expect_refused_before_the_room(recv, hub, {"the paranoid security profile never uses relays"});
  }
}

}  // namespace
}  // namespace quarn::e2e

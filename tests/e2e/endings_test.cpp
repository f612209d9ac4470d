// How a transfer command ends, as a script reads it: for every way `quarn send` and `quarn recv`
// can end against a real hub (done, a refused command line, a hub that cannot be reached, an
// interrupt on this side or the other), the exit status and the --json error event's kind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What one program's ending shows: its status, and the kind of its error event (empty: none).
struct Ending {
  int status;
  std::string kind;
};

std::string error_kind(const Proc& p) {
  const auto error = first_event(json_events(p.out()), "error");
  return error.is_object() ? error.value("kind", std::string("?")) : std::string();
}

// None of these endings claims that a retry could help: a refusal, an interrupt, a name that does
// not resolve.
void expect_ending(Proc& p, const Ending& expected, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(p.wait(120s), expected.status) << p.err();
  EXPECT_EQ(error_kind(p), expected.kind) << p.out() << p.err();
  EXPECT_EQ(p.err().find("retrying in"), std::string::npos) << p.err();
  const auto error = first_event(json_events(p.out()), "error");
  if (!expected.kind.empty()) {
    EXPECT_EQ(error.value("transient", true), false) << error.dump();
  }
  if (expected.status == 0) {
    EXPECT_TRUE(first_event(json_events(p.out()), "done").is_object()) << p.out();
  }
}

std::uint64_t received_bytes(const Proc& p) {
  std::uint64_t bytes = 0;
  for (const auto& e : json_events(p.out()))
    if (e.value("event", std::string()) == "progress") bytes = e.value("bytes", std::uint64_t{0});
  return bytes;
}

// Polls the receiver's progress events until `bytes` have arrived, or it ended.
bool wait_for_bytes(Proc& p, std::uint64_t bytes) {
  const auto until = Clock::now() + 120s;
  while (Clock::now() < until && p.running()) {
    if (received_bytes(p) >= bytes) return true;
    std::this_thread::sleep_for(50ms);
  }
  return received_bytes(p) >= bytes;
}

class Endings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.ok()) << hub.proc().err();
    fs::create_directories(out);
    write_random_file(file, 1000, 7);
  }

  Proc send(const std::vector<std::string>& extra, const std::string& path) const {
    std::vector<std::string> args = {"--json", "--yes", "send", "--wait", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    return Peer().run(args);
  }
  Proc recv(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"--json", "--yes", "recv", "--wait", "60", "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return Peer().run(args);
  }

  Hub hub;
  quarn::testing::TempDir work{"quarn-e2e-endings"};
  const std::string out = work.path() + "/out";
  const std::string file = work.path() + "/offered.bin";
};

// One program alone: what it was asked, and the signal it gets once it waits for its peer (0: none).
TEST_F(Endings, OneSideAloneEndsWithItsStatusAndKind) {
  const std::string fifo = work.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string nowhere = fmt::format("ws://{}.test:{}/ws", std::string(64, 'x'), hub.port());
  const std::string ftp = fmt::format("ftp://127.0.0.1:{}/ws", hub.port());
  struct Case {
    std::string name;
    std::function<Proc()> start;
    int signal;
    Ending ending;
  };
  const std::vector<Case> cases = {
      {"a code outside the alphabet", [&] { return recv({"--signal", hub.url(), "--code", "bad code with spaces and !!! ###"}); },
       0, {2, "Usage"}},
      {"a code too short", [&] { return recv({"--signal", hub.url(), "--code", "x"}); }, 0, {2, "Usage"}},
      // The hub would refuse it only once dialled.
      {"a code too long", [&] { return recv({"--signal", hub.url(), "--code", std::string(129, 'a')}); }, 0,
       {2, "Usage"}},
      {"a path that is not there", [&] { return send({"--signal", hub.url(), "--code", fresh_code()}, work.path() + "/gone"); },
       0, {2, "Usage"}},
      {"a flag the program does not know", [&] { return recv({"--signal", hub.url(), "--no-such-flag"}); }, 0,
       {2, "Usage"}},
      {"a hub URL that is no URL", [&] { return recv({"--signal", "not a url", "--code", fresh_code()}); }, 0,
       {2, "Usage"}},
      {"an ftp hub URL", [&] { return send({"--signal", ftp, "--code", fresh_code()}, file); }, 0, {2, "Usage"}},
      {"a FIFO to send", [&] { return send({"--signal", hub.url(), "--code", fresh_code()}, fifo); }, 0,
       {2, "Usage"}},
      {"a hub name that does not resolve", [&] { return recv({"--signal", nowhere, "--code", fresh_code()}); }, 0,
       {1, "Signal"}},
      {"SIGINT while the receiver waits", [&] { return recv({"--signal", hub.url(), "--code", fresh_code()}); },
       SIGINT, {128 + SIGINT, "Cancelled"}},
      {"SIGTERM while the sender waits", [&] { return send({"--signal", hub.url(), "--code", fresh_code()}, file); },
       SIGTERM, {128 + SIGTERM, "Cancelled"}},
  };
  for (const Case& c : cases) {
    Proc p = c.start();
    if (c.signal != 0) {
      ASSERT_TRUE(p.wait_for_err("connecting…", 60s)) << c.name << "\n" << p.err();
      p.kill(c.signal);
    }
    expect_ending(p, c.ending, c.name);
  }
}

// Both programs: a transfer that completes, and one that either side's interrupt ends mid-file.
TEST_F(Endings, BothSidesEndWithTheirStatusAndKind) {
  constexpr std::uint64_t SIZE = 64ull << 20;
  const std::string big = work.path() + "/big.bin";
  write_random_file(big, SIZE, 9);
  struct Case {
    std::string name;
    std::uint64_t size;
    int signal;       // 0: none
    bool to_sender;   // whom it is sent to
    Ending sender, receiver;
  };
  const Case cases[] = {
      {"done", 1000, 0, false, {0, ""}, {0, ""}},
      {"SIGTERM to the sender", SIZE, SIGTERM, true, {128 + SIGTERM, "Cancelled"}, {1, "PeerCancelled"}},
      {"SIGINT to the receiver", SIZE, SIGINT, false, {1, "PeerCancelled"}, {128 + SIGINT, "Cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = fresh_code();
    ASSERT_FALSE(code.empty());
    // A capped sender keeps the file moving for seconds on any machine, so the signal lands mid-file.
    Proc s = send({"--signal", hub.url(), "--code", code, "--bandwidth", "40"}, c.size == SIZE ? big : file);
    Proc r = recv({"--signal", hub.url(), "--code", code});
    if (c.signal != 0) {
      ASSERT_TRUE(wait_for_bytes(r, 4ull << 20)) << r.err() << s.err();
      (c.to_sender ? s : r).kill(c.signal);
    }
    expect_ending(s, c.sender, c.name + ": sender");
    expect_ending(r, c.receiver, c.name + ": receiver");
  }
}

// Ctrl-C at the security-code question: the sender is told at once, and the receiver says that
// nothing arrived (there is nothing to resume) rather than where its partial files stay.
TEST_F(Endings, AnInterruptAtTheCodeQuestionSaysNothingArrived) {
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Proc s = Peer().run({"--json", "send", "--wait", "60", "--signal", hub.url(), "--code", code, file}, {}, SILENT_STDIN);
  Proc r = Peer().run({"--json", "--require-verify", "recv", "--wait", "60", "--out", out, "--signal", hub.url(),
                       "--code", code},
                      {}, SILENT_STDIN);
  ASSERT_TRUE(r.wait_for_err("Do the codes match? [y/N]", 120s)) << r.err() << s.err();
  r.kill(SIGINT);
  expect_ending(r, {128 + SIGINT, "Cancelled"}, "receiver");
  EXPECT_NE(r.err().find("quarn: interrupted — the sender was told; nothing had arrived\n"), std::string::npos)
      << r.err();
  EXPECT_EQ(r.err().find("resumes it"), std::string::npos) << r.err();
  EXPECT_NE(s.wait(60s), 0) << s.err();
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace quarn::e2e

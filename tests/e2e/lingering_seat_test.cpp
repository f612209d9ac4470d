// A receiver that died while it held the receiver's seat of a code, with the real programs: the
// next receiver, started while the hub still seats the dead one, waits the seat out and gets the
// files. And a receiver killed outright mid-file: the sender lets its connection go once the hub
// says it left the room, not after the connection's idle timeout, and goes back to the room.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(LingeringSeat, AReceiverRefusedForADeadReceiversSeatGetsInOnceItFrees) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-lingering");
  const std::string src = work.path() + "/src", out = work.path() + "/out", dead_out = work.path() + "/dead";
  write_random_folder(src, 6, 300'000);
  for (const auto& d : {out, dead_out}) fs::create_directories(d);
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());

  Peer dead, next, sender;
  Proc holder = dead.run({"--json", "--yes", "recv", "--wait", "60", "--signal", hub.url(), "--out", dead_out, "--code", code});
  ASSERT_TRUE(hub.proc().wait_for_err("\"event\":\"join\"", 60s)) << hub.proc().err() << holder.err();

  // Refused while the first receiver holds the seat, the next one keeps trying; the first dies
  // outright, which frees the seat only once the hub has seen its connection go.
  Proc receiver =
      next.run({"--json", "--yes", "recv", "--wait", "60", "--signal", hub.url(), "--out", out, "--code", code});
  ASSERT_TRUE(hub.proc().wait_for_err("refused receiver on session", 60s)) << hub.proc().err();
  holder.kill(SIGKILL);

  Proc send = sender.run({"--json", "--yes", "send", "--wait", "60", "--signal", hub.url(), "--code", code, src});
  EXPECT_EQ(receiver.wait(120s), 0) << receiver.err();
  EXPECT_EQ(send.wait(60s), 0) << send.err();
  EXPECT_EQ(compare_trees(src, out + "/src"), "");
  EXPECT_GE(count_of(hub.proc().err(), "refused receiver on session"), 1u);
}

// The next receiver is a new certificate, which the send, pinned to the first, refuses: the
// sender ends with that refusal, and the next receiver ends too.
TEST(LingeringSeat, ASendWhoseReceiverWasKilledGoesBackToTheRoomOnceTheHubSaysItLeft) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-left");
  const std::string file = work.path() + "/big.bin", dead_out = work.path() + "/dead", out = work.path() + "/out";
  write_random_file(file, 32 << 20, 9);
  for (const auto& d : {out, dead_out}) fs::create_directories(d);
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());

  Peer sender, dead, next;
  // 2 MB/s: the file is still on its way when the receiver is killed.
  Proc send = sender.run(
      {"--json", "--yes", "send", "--wait", "120", "--bandwidth", "16", "--signal", hub.url(), "--code", code, file});
  {
    Proc killed =
        dead.run({"--json", "--yes", "recv", "--wait", "60", "--signal", hub.url(), "--out", dead_out, "--code", code});
    ASSERT_TRUE(killed.wait_for_out("\"progress\"", 120s)) << killed.err();
    killed.kill(SIGKILL);
  }
  Proc receiver =
      next.run({"--json", "--yes", "recv", "--wait", "20", "--signal", hub.url(), "--out", out, "--code", code});

  EXPECT_EQ(send.wait(120s), 1) << send.err();
  const std::string said = send.out() + send.err();
  EXPECT_NE(said.find("the receiver left the room"), std::string::npos) << said;
  const auto failed = first_event(json_events(send.out()), "error");
  ASSERT_TRUE(failed.is_object()) << send.out();
  EXPECT_EQ(failed.value("kind", std::string()), "FingerprintChanged") << failed.dump();
  EXPECT_NE(receiver.wait(120s), -1) << receiver.err();
  EXPECT_FALSE(fs::exists(out + "/big.bin"));
}

}  // namespace
}  // namespace quarn::e2e

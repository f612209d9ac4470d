// Transfers between two command-line processes on this host through the real hub over loopback.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Loopback, FolderWithEmptyFoldersArrivesOverDirectQuic) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-work");
  const std::string src = work.path() + "/src/tree", out = work.path() + "/out";
  write_random_file(src + "/a.bin", 3'000'000, 7);
  write_random_file(src + "/sub/b.bin", 1'000, 8);
  fs::create_directories(src + "/empty/deeper");
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_EQ(code.size(), 30u);
  Peer sender, receiver;
  auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, src});
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  ASSERT_EQ(recv.wait(), 0) << recv.err();
  ASSERT_EQ(send.wait(), 0) << send.err();

  EXPECT_EQ(compare_trees(src, out + "/tree"), "");
  for (const auto* p : {&send, &recv}) {
    const auto events = json_events(p->out());
    const auto connected = first_event(events, "connected");
    ASSERT_TRUE(connected.is_object()) << p->out();
    // Loopback offers both families; ICE may settle on either.
    EXPECT_EQ(connected["transport"], "quic");
    EXPECT_EQ(connected["relayed"], false);
    EXPECT_TRUE(first_event(events, "done").is_object()) << p->out();
  }
  EXPECT_NE(sas_code(send.err()), "");
  EXPECT_EQ(sas_code(send.err()), sas_code(recv.err()));
  EXPECT_EQ(send.err().find("did not connect"), std::string::npos) << send.err();
}

// The relay of last resort with its rate cap off: peers held to the hub's WebSocket relay move a
// whole file through it, QUIC over the relayed messages, and both say the route was relayed.
TEST(Loopback, WebSocketRelayWithItsCapOffCarriesAWholeFile) {
  Hub hub({"-enable-relay", "-relay-bytes-per-sec", "0", "-relay-tcp-addr", "127.0.0.1:0"});
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-ws-relay");
  const std::string src = work.path() + "/src/big.bin", out = work.path() + "/out";
  write_random_file(src, 24'000'000, 53);
  fs::create_directories(out);

  const std::string code = fresh_code();
  Peer sender, receiver;
  auto recv = receiver.run({"--json", "--yes", "recv", "--relay", "--signal", hub.url(), "--out", out, "--code", code});
  auto send = sender.run({"--json", "--yes", "send", "--relay", "--signal", hub.url(), "--code", code, src});
  ASSERT_EQ(recv.wait(300s), 0) << "receiver:\n" << recv.err() << "\nsender:\n" << send.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();

  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  for (const auto* p : {&send, &recv}) {
    const auto events = json_events(p->out());
    const auto connected = first_event(events, "connected");
    ASSERT_TRUE(connected.is_object()) << p->out();
    EXPECT_EQ(connected["transport"], "quic");
    EXPECT_EQ(connected["relayed"], true);
    EXPECT_EQ(first_event(events, "done").value("bytes", std::uint64_t{0}), 24'000'000u) << p->out();
  }
}

// A hub whose TCP relay listens on a port of its own: peers held to that relay find it from the
// hub itself, with nothing set on their side, and the file goes through it.
TEST(Loopback, TcpRelayOnAPortOfItsOwnIsFoundWithoutAnySetting) {
  Hub hub({"-enable-relay", "-relay-tcp-addr", "127.0.0.1:0"});
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  ASSERT_NE(hub.relay_port(), 0) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-tcp-relay");
  const std::string src = work.path() + "/src/a.bin", out = work.path() + "/out";
  write_random_file(src, 2'000'000, 61);
  fs::create_directories(out);

  const std::string code = fresh_code();
  Peer sender, receiver;
  auto recv = receiver.run(
      {"--json", "--yes", "recv", "--transport", "https", "--relay", "--signal", hub.url(), "--out", out, "--code", code});
  auto send =
      sender.run({"--json", "--yes", "send", "--transport", "https", "--relay", "--signal", hub.url(), "--code", code, src});
  ASSERT_EQ(recv.wait(240s), 0) << "receiver:\n" << recv.err() << "\nsender:\n" << send.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();

  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  for (const auto* p : {&send, &recv}) {
    const auto connected = first_event(json_events(p->out()), "connected");
    ASSERT_TRUE(connected.is_object()) << p->out() << p->err();
    EXPECT_EQ(connected["transport"], "https");
    EXPECT_EQ(connected["relayed"], true);
  }
}

// A client below the hub's minimum but within the grace period is let in, and each side shows the
// policy's notice once.
TEST(Loopback, BelowTheMinimumWithinGraceTheNoticeIsShownOnce) {
  Hub hub({}, {{"QUARN_VERSION_POLICY",
                R"({"minApp":"99.0.0","graceUntil":"2099-01-01T00:00:00Z","notice":"please update \u001b[31msoon"})"}});
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-work");
  const std::string src = work.path() + "/a.bin", out = work.path() + "/out";
  write_random_file(src, 10'000, 3);
  fs::create_directories(out);
  const std::string code = fresh_code();
  Peer sender, receiver;
  auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, src});
  auto recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  ASSERT_EQ(recv.wait(), 0) << recv.err();
  ASSERT_EQ(send.wait(), 0) << send.err();
  for (const auto* p : {&send, &recv}) {
    const std::string err = p->err();
    const auto at = err.find("note: please update ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("note: please update ", at + 1), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  }
}

// The lines of the connection's own workings (the upgrade subflow bonded or accepted, data
// streams spread onto it, a stray HTTPS connection dropped) stay off a plain run's standard error;
// --verbose, -v or QUARN_VERBOSE=1 shows them on both sides.
TEST(Loopback, InnerWorkingsShowOnlyInAVerboseRun) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  struct Case {
    std::string name;
    std::vector<std::string> flag;
    std::map<std::string, std::string> env;
    bool verbose;
  };
  const std::vector<Case> cases = {
      {"plain", {}, {}, false},
      {"--verbose", {"--verbose"}, {}, true},
      {"-v", {"-v"}, {}, true},
      {"QUARN_VERBOSE", {}, {{"QUARN_VERBOSE", "1"}}, true},
  };
  static constexpr std::array<std::string_view, 5> inner = {
      "[direct-upgrade]", "[multiconnect] a subflow bonded mid-file", "[https] accepted connection closed",
      "[https] dropping an accepted connection", "[ice] STUN server"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn::testing::TempDir work("quarn-e2e-verbose");
    const std::string src = work.path() + "/src/a.bin", out = work.path() + "/out";
    write_random_file(src, 32'000'000, 61);
    fs::create_directories(out);
    const std::string code = fresh_code();
    std::vector<std::string> send_args = {"--yes", "send", "--signal", hub.url(), "--code", code, src};
    std::vector<std::string> recv_args = {"--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code};
    send_args.insert(send_args.end(), c.flag.begin(), c.flag.end());
    recv_args.insert(recv_args.end(), c.flag.begin(), c.flag.end());
    Peer sender, receiver;
    auto send = sender.run(send_args, c.env);
    auto recv = receiver.run(recv_args, c.env);
    if (c.verbose) {
      // The subflow may bond a moment after the last byte: its line is waited for, not assumed.
      EXPECT_TRUE(send.wait_for_err("[direct-upgrade] bonded a real-UDP subflow\n")) << send.err();
      EXPECT_TRUE(recv.wait_for_err("[direct-upgrade] accepted a real-UDP subflow\n")) << recv.err();
    }
    ASSERT_EQ(recv.wait(), 0) << recv.err();
    ASSERT_EQ(send.wait(), 0) << send.err();
    EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
    if (c.verbose) continue;
    for (const auto* p : {&send, &recv})
      for (std::string_view line : inner) EXPECT_EQ(p->err().find(line), std::string::npos) << line << "\n" << p->err();
  }
}

}  // namespace
}  // namespace quarn::e2e

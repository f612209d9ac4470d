// The security code and the room rules with real command-line processes and the real hub over
// loopback: both ends show the same eight digits; under the paranoid profile a "no" on either side
// stops the transfer before any file data is written; a full room refuses a second receiver while
// its own transfer goes on; a receiver with another code never meets the sender.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

bool eight_digits(const std::string& code) {
  return code.size() == 8 && std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Every regular file under `root` (none for a folder that does not exist).
std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// A folder with a file big enough to need many chunks, a small one and an empty folder.
std::string make_payload(const std::string& root) {
  const std::string tree = root + "/payload";
  write_random_file(tree + "/big.bin", 24'000'000, 21);
  write_random_file(tree + "/sub/small.txt", 777, 22);
  fs::create_directories(tree + "/sub/empty");
  return tree;
}

// The flags and the answers each side types at the security-code prompt; none is end of input.
struct SasCase {
  const char* name;
  std::vector<std::string> sender_flags;
  std::optional<std::string> sender_answer;
  std::vector<std::string> receiver_flags;
  std::optional<std::string> receiver_answer;
  bool goes_through;
  std::vector<std::string> route = {};  // the transfer flags that choose the route, on both sides
};

void PrintTo(const SasCase& c, std::ostream* os) { *os << c.name; }

bool confirms(const std::optional<std::string>& answer) { return answer == "y\n" || answer == "yes\n"; }
// A side that says no, or whose input ends; a silent side waits for an answer that never comes.
bool refuses(const std::optional<std::string>& answer) { return answer != SILENT_STDIN && !confirms(answer); }

// Without --yes: the paranoid profile stops for the check whatever else is said.
const std::vector<std::string> PARANOID = {"--security-profile", "paranoid"};

const SasCase SAS_CASES[] = {
    {"BothConfirm", PARANOID, "y\n", PARANOID, "yes\n", true},
    {"ReceiverDeclines", PARANOID, "y\n", PARANOID, "n\n", false},
    {"SenderDeclines", PARANOID, "n\n", PARANOID, "y\n", false},
    {"ReceiverHasNoAnswer", PARANOID, "y\n", PARANOID, std::string(), false},
    // A paranoid sender asks its peer to stop too: the receiver's --yes does not apply, and its
    // "no" stops the transfer.
    {"ParanoidPeerOverridesYes", PARANOID, "y\n", {"--yes"}, "n\n", false},
    // The other side's prompt does not outlive the refusal: it ends with the peer's reason at once.
    {"SenderDeclinesWhileReceiverWaits", PARANOID, "n\n", PARANOID, SILENT_STDIN, false},
    {"ReceiverDeclinesWhileSenderWaits", PARANOID, SILENT_STDIN, PARANOID, "n\n", false},
};

class ParanoidSas : public ::testing::TestWithParam<SasCase> {};

TEST_P(ParanoidSas, BothEndsShowOneCodeAndANoStopsTheTransferBeforeAnyData) {
  const SasCase& c = GetParam();
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-sas");
  const std::string src = make_payload(work.path() + "/src");
  const std::string out = work.path() + "/out";
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender, receiver;
  std::vector<std::string> send_args = {"--json"}, recv_args = {"--json"};
  send_args.insert(send_args.end(), c.sender_flags.begin(), c.sender_flags.end());
  recv_args.insert(recv_args.end(), c.receiver_flags.begin(), c.receiver_flags.end());
  send_args.push_back("send");
  recv_args.push_back("recv");
  for (auto* args : {&send_args, &recv_args}) args->insert(args->end(), c.route.begin(), c.route.end());
  send_args.insert(send_args.end(), {"--wait", "30", "--signal", hub.url(), "--code", code, src});
  recv_args.insert(recv_args.end(), {"--wait", "30", "--signal", hub.url(), "--out", out, "--code", code});
  auto send = sender.run(send_args, {}, c.sender_answer);
  auto recv = receiver.run(recv_args, {}, c.receiver_answer);
  const bool sender_refuses = !c.goes_through && refuses(c.sender_answer);
  Proc& refusing = sender_refuses ? send : recv;
  Proc& other = sender_refuses ? recv : send;
  const int refusing_status = refusing.wait(120s);
  const int other_status = other.wait(60s);

  // A side that answered was connected, shown the code and asked. A side that would have said yes
  // may never get that far: a quick "no" can close its dial before its own side of the route
  // stood. Any code shown matches the other side's.
  const std::string send_code = sas_code(send.err()), recv_code = sas_code(recv.err());
  for (const auto* p : {&refusing, &other}) {
    if (p == &other && !c.goes_through) continue;
    EXPECT_TRUE(eight_digits(sas_code(p->err()))) << p->err();
    EXPECT_NE(p->err().find("Do the codes match? [y/N]"), std::string::npos) << p->err();
    EXPECT_TRUE(first_event(json_events(p->out()), "connected").is_object()) << p->out();
  }
  if (!send_code.empty() && !recv_code.empty()) {
    EXPECT_EQ(send_code, recv_code);
  }

  if (c.goes_through) {
    EXPECT_EQ(refusing_status, 0) << refusing.err();
    EXPECT_EQ(other_status, 0) << other.err();
    EXPECT_EQ(compare_trees(src, out + "/payload"), "");
    EXPECT_TRUE(first_event(json_events(recv.out()), "done").is_object()) << recv.out();
    return;
  }
  // A refusal on one side ends both, with the refusal as the reason and no file written.
  EXPECT_NE(refusing_status, 0) << refusing.err();
  EXPECT_NE(other_status, 0) << other.err();
  EXPECT_EQ(files_under(out), std::vector<std::string>{}) << joined(files_under(out));
  for (const auto* p : {&refusing, &other}) {
    const auto events = json_events(p->out());
    EXPECT_FALSE(first_event(events, "done").is_object()) << p->out();
    EXPECT_FALSE(first_event(events, "file").is_object()) << p->out();
    // The refusal goes out in a single close datagram as the refusing side ends. Should it not
    // arrive, a side that had not connected yet learns nothing and goes on with its own time-outs
    // (it was stopped by the bound above, -1). Every side that connected, or ended by itself,
    // names the refusal.
    const bool connected = first_event(events, "connected").is_object();
    if (p == &other && !connected && other_status == -1) continue;
    const auto error = first_event(events, "error");
    ASSERT_TRUE(error.is_object()) << p->out() << p->err();
    EXPECT_EQ(error.value("kind", std::string()), "SasRejected") << error.dump();
    EXPECT_EQ(error.value("transient", true), false) << error.dump();
  }
  // A prompt left waiting has its line ended before the error. A diagnostic line may come while it
  // waits (the direct-upgrade subflow is accepted whenever it arrives): the error still starts a line.
  const auto waited = [&](const Proc& p) {
    return (&p == &send ? c.sender_answer : c.receiver_answer) == SILENT_STDIN;
  };
  if (const auto prompt = other.err().find("Do the codes match? [y/N] ");
      waited(other) && prompt != std::string::npos) {
    EXPECT_NE(other.err().find("\nquarn: error: the connection ended before the security code was confirmed", prompt),
              std::string::npos)
        << other.err();
  }
  // The side that said no names the unconfirmed code itself.
  EXPECT_NE(refusing.err().find("the security code (SAS) was not confirmed"), std::string::npos) << refusing.err();
  if (std::find(c.receiver_flags.begin(), c.receiver_flags.end(), "--yes") != c.receiver_flags.end()) {
    EXPECT_NE(recv.err().find("verification is REQUIRED for this session (the peer requires verification)"),
              std::string::npos)
        << recv.err();
  }
}

// The same rows on the TLS-over-TCP route, where no close datagram carries the refusal: the
// connection itself has to tell a side still at its prompt that the peer said no or left.
std::vector<SasCase> over_https(std::span<const SasCase> rows) {
  std::vector<SasCase> out(rows.begin(), rows.end());
  for (SasCase& c : out)     c.route = {"--transport", "https"};
  return out;
}

INSTANTIATE_TEST_SUITE_P(SecurityCode, ParanoidSas, ::testing::ValuesIn(SAS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SecurityCodeOverHttps, ParanoidSas, ::testing::ValuesIn(over_https(SAS_CASES)),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RoomRules, SecondReceiverIsRefusedWhileTheRoomIsFullAndTheFirstTransferCompletes) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-room");
  const std::string src = make_payload(work.path() + "/src");
  const std::string out = work.path() + "/out", late_out = work.path() + "/late";
  fs::create_directories(out);
  fs::create_directories(late_out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender, receiver, late;
  auto send = sender.run({"--json", "--yes", "send", "--wait", "60", "--signal", hub.url(), "--code", code, src});
  auto recv = receiver.run(
      {"--json", "--yes", "recv", "--wait", "60", "--signal", hub.url(), "--out", out, "--code", code});
  // The hub logs the second join of a room as paired: both seats are taken. The first receiver is
  // held still from then on, so its seat stays taken however quickly the peers would move on.
  ASSERT_TRUE(hub.proc().wait_for_err("\"paired\":true", 60s)) << hub.proc().err();
  recv.kill(SIGSTOP);

  auto second = late.run(
      {"--json", "--yes", "recv", "--wait", "2", "--signal", hub.url(), "--out", late_out, "--code", code});
  const int second_status = second.wait(60s);
  recv.kill(SIGCONT);

  EXPECT_NE(second_status, 0) << second.err();
  const auto second_events = json_events(second.out());
  EXPECT_FALSE(first_event(second_events, "connected").is_object()) << second.out();
  const auto refusal = first_event(second_events, "error");
  ASSERT_TRUE(refusal.is_object()) << second.out() << second.err();
  EXPECT_NE(refusal.value("message", std::string()).find("this code is already in use"), std::string::npos)
      << refusal.dump();
  EXPECT_EQ(refusal.value("transient", true), false) << refusal.dump();
  EXPECT_EQ(sas_code(second.err()), "") << second.err();
  EXPECT_EQ(files_under(late_out), std::vector<std::string>{}) << joined(files_under(late_out));
  EXPECT_NE(hub.proc().err().find("code already in use"), std::string::npos) << hub.proc().err();

  // The first pair goes on as if nothing had happened.
  ASSERT_EQ(recv.wait(120s), 0) << recv.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();
  EXPECT_EQ(compare_trees(src, out + "/payload"), "");
  EXPECT_TRUE(first_event(json_events(recv.out()), "done").is_object()) << recv.out();
  EXPECT_EQ(sas_code(send.err()), sas_code(recv.err()));
}

TEST(RoomRules, ReceiverWithAnotherCodeNeverReachesTheSender) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-wrong");
  const std::string src = make_payload(work.path() + "/src");
  const std::string out = work.path() + "/out";
  fs::create_directories(out);

  const std::string code = fresh_code(), other = fresh_code();
  ASSERT_FALSE(code.empty());
  ASSERT_NE(code, other);
  Peer sender, stranger;
  auto send = sender.run({"--json", "--yes", "send", "--wait", "3", "--signal", hub.url(), "--code", code, src});
  auto wrong = stranger.run(
      {"--json", "--yes", "recv", "--wait", "3", "--signal", hub.url(), "--out", out, "--code", other});

  // Each side waits out its room alone and says so; both then go on waiting (a missing peer is
  // waited for again), so the processes are ended here once the first and second waits have passed.
  for (auto [p, room] : {std::pair{&send, code}, std::pair{&wrong, other}}) {
    EXPECT_TRUE(p->wait_for_err(fmt::format("no peer joined code {} on hub {} yet", room, hub.url()), 60s)) << p->err();
    EXPECT_TRUE(p->wait_for_err("(attempt 2)", 60s)) << p->err();
  }
  EXPECT_TRUE(send.running()) << send.err();
  send.kill(SIGKILL);
  wrong.kill(SIGKILL);

  for (const auto* p : {&send, &wrong}) {
    EXPECT_FALSE(first_event(json_events(p->out()), "connected").is_object()) << p->out();
    EXPECT_EQ(sas_code(p->err()), "") << p->err();
  }
  EXPECT_EQ(hub.proc().err().find("\"paired\":true"), std::string::npos) << hub.proc().err();
  EXPECT_EQ(files_under(out), std::vector<std::string>{}) << joined(files_under(out));
}

}  // namespace
}  // namespace quarn::e2e

// The `recv` arm and the receive of an accepted offer over the scripted driver world: selection and
// destination, the printer and the usage report around the driver, and what the user reads at the end.

#include <gtest/gtest.h>

#include <fstream>

#include "agent/session/reconnect.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/tag/tag_services.hpp"
#include "cli/tests/parse_helpers.hpp"
#include "cli/tests/receive_fixture.hpp"
#include "cli/tests/receive_world.hpp"
#include "core/proto.hpp"
#include "core/version.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli {
namespace {

using testing::Connects;
using testing::Fails;
using testing::World;
using testing::parse_ok;
using quarn::test::ScopedEnv;

// Thirty characters, above the 26 that a public signaling server asks of a code, so the length
// check passes and the tests get as far as the driver.
const std::string CODE = "recv-room-0123456789abcdefghij";

// What a user sees of one run: how it ended and the text on each stream. `result` holds an error
// both when the command failed and when it did not end at all, so a test checks it before reading
// a value from it.
struct Captured {
  CommandResult result;
  std::string out, err;
  bool identity_alarm = false;  // a receive from a person: whether an identity alarm ended it
};

// Runs `run`, which returns an optional result, with both standard streams captured. Capturing
// starts before the call so that early text is included, and both captures are closed before the
// result is examined: gtest allows one capture per stream at a time, and an open one would break
// the next test.
template <class F>
Captured captured(F&& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = std::forward<F>(run)();
  Captured o;
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  // An empty optional means the coroutine did not finish. It becomes an ordinary error here, so a
  // test stops at its ASSERT on the result instead of reading through an empty optional.
  o.result = r ? std::move(*r) : CommandResult(std::unexpected(Error(ErrorKind::Other, std::string("did not end"))));
  return o;
}

// The commands under test take their seams, tag services and SAS prompt context from process-wide
// slots rather than from arguments. This fixture fills the seams with a scripted world and empties
// every one of those slots afterwards.
class ReceiveCommand : public ::testing::Test {
 protected:
  void SetUp() override { set_receive_seams(world->seams()); }
  // Clears the slots even if a test left them alone, and takes any prompt text nobody collected.
  // Some tag service callbacks capture locals of the test body by reference, so they must not stay
  // installed once the body has returned.
  void TearDown() override {
    set_receive_seams({});
    set_tag_services({});
    set_sas_prompt_context();
    (void)take_sas_prompt_text();
  }

  // Builds a full command line and sends it through the real parser, so a test covers the path
  // from flag to driver. The code is already supplied here; a test of another code has to build
  // its own argument list.
  Captured recv(std::vector<std::string> extra) {
    std::vector<std::string> args = {"recv", "--code", CODE};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandContext ctx{parse_ok(args), std::nullopt, TlsIdentity{{1}, {2}, "ff"}};
    return captured([&] { return testing::run_awaitable(run_recv(ctx)); });
  }

  // Calls the receive of an accepted offer directly, with no command line involved. The tests fill
  // the offer as rendezvous token, sender's tag and offer id, in that order.
  Captured offer(AcceptedOffer o, std::string dest = "/tmp/offers", bool json = false) {
    ConnArgs conn;
    conn.signal = "wss://hub.example/ws";
    // `captured` passes back just a CommandResult, so the alarm flag leaves the lambda through
    // this local. It stays false when the receive does not end.
    bool alarm = false;
    Captured c = captured([&]() -> std::optional<CommandResult> {
      auto end = testing::run_awaitable(
          receive_tag_offer(o, dest, conn, TlsIdentity{{1}, {2}, "ff"}, Output(json), SecurityOptions{}));
      if (!end) return std::nullopt;
      alarm = end->identity_alarm;
      return std::move(end->result);
    });
    c.identity_alarm = alarm;
    return c;
  }

  // Scripts are queued here before the run and the recorded calls are read from here after it. A
  // test that replaces the world must install the new seams itself, because SetUp ran with the
  // first one.
  std::shared_ptr<World> world = std::make_shared<World>();
};

TEST(RecvSelection, PickBeatsFilesWhichBeatsAll) {
  struct Row {
    std::vector<std::string> args;
    std::size_t mode;  // SelectMode index: 0 all, 1 listed, 2 pick
  };
  const std::vector<Row> rows = {{{}, 0},
                                 {{"--all"}, 0},
                                 {{"--files", "2,0,2"}, 1},
                                 {{"--all", "--files", "1"}, 1},
                                 {{"--pick"}, 2},
                                 {{"--pick", "--files", "0,1"}, 2},
                                 {{"--all", "--pick"}, 2}};
  for (const Row& row : rows) {
    std::vector<std::string> args = {"recv", "--code", CODE};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Cli cli = parse_ok(args);
    const SelectMode mode = recv_selection(std::get<Recv>(cli.command));
    EXPECT_EQ(mode.index(), row.mode) << ::testing::PrintToString(row.args);
    // The mode check has to come first: the rows without flags have an empty `args`, on which
    // `back()` would be undefined, and they select everything, so they stop at the null pointer.
    // The list is expected as typed, 2, 0, 2, neither sorted nor stripped of its duplicate.
    if (auto* listed = std::get_if<SelectListed>(&mode); listed && row.args.back() == "2,0,2") {
      EXPECT_EQ(listed->indices, (std::vector<std::uint32_t>{2, 0, 2}));
    }
  }
}

TEST(RecvDestination, OutElseTheSettingElseTheDownloadFolder) {
  Recv args;
  AppSettings settings;
  settings.out_dir = "/data/configured";
  args.out = "/data/in";
  EXPECT_EQ(recv_destination(args, settings), std::filesystem::path("/data/in"));
  args.out.reset();
  EXPECT_EQ(recv_destination(args, settings), std::filesystem::path("/data/configured"));
  // A setting of blanks counts as not set, so the choice falls through to the download folder
  // instead of a folder named with spaces.
  settings.out_dir = "  ";
  // With USERPROFILE removed, HOME alone determines the download folder, whatever the machine
  // running the test has set.
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", "/home/pat-test-l3");
  EXPECT_EQ(recv_destination(args, settings), std::filesystem::path("/home/pat-test-l3/Downloads"));
}

TEST(RecvSelection, FilesPastTheOfferNameTheValidRange) {
  SelectListed listed;
  listed.indices = {1, 7};
  // Of 1 and 7 against four files, 1 lies within 0 to 3 and 7 does not, so the message names 7.
  EXPECT_EQ(listed_out_of_range(listed, 4),
            "no file selected: --files 7 is out of range; the sender offers 4 file(s), indices 0 to 3");
  // With no files offered there is no valid index, so the first one listed, 1, is already the
  // offender, and the message gives no range.
  EXPECT_EQ(listed_out_of_range(listed, 0), "no file selected: --files 1 is out of range; the sender offers no file");
  // Eight files make 7 the last valid index, which pins the upper bound as exclusive of the count.
  EXPECT_EQ(listed_out_of_range(listed, 8), std::nullopt);
  // A selection that lists no indices cannot be out of range, even when the offer is empty.
  EXPECT_EQ(listed_out_of_range(SelectAll{}, 0), std::nullopt);
  // The receive ends at once: it refuses the selection as invalid, which no retry changes.
  EXPECT_FALSE(worth_retrying(Error(ErrorKind::Invalid, *listed_out_of_range(listed, 4)), true));
}

TEST(RecvDestination, OutElseTheDownloadFolder) {
  Recv args;
  args.out = "/data/in";
  EXPECT_EQ(recv_destination(args), std::filesystem::path("/data/in"));
  args.out.reset();
  {
    // The inner blocks limit each pair of environment overrides to its own check, so the second
    // starts from its own settings and not from the first pair's.
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv home("HOME", "/home/pat-test-l3");
    EXPECT_EQ(recv_destination(args), std::filesystem::path("/home/pat-test-l3/Downloads"));
  }
  {
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // With neither variable set there is no folder to fall back on, and the function reports that
    // with an empty result rather than choosing the current directory.
    EXPECT_FALSE(recv_destination(args));
  }
}

TEST_F(ReceiveCommand, AnOutThatCannotHoldFilesIsRefusedBeforeTheRoomIsJoined) {
  quarn::testing::TempDir dir("quarn-recv-out");
  const std::string file = dir.path() + "/plain";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the command looks at the path.
  std::ofstream(file) << "x";
  // Two ways a destination can fail: the path is itself a plain file, or a parent of it is. The
  // second message names the parent that blocks the creation, not just the path the user gave.
  for (const auto& [out, error] : std::vector<std::pair<std::string, std::string>>{
           {file, "--out " + file + ": not a folder"},
           {file + "/in", "--out " + file + "/in: cannot be created: " + file + " is not a folder"}}) {
    Captured o = recv({"--out", out});
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message, error);
  }
  // The world is shared by both runs, so empty records here show that neither of them asked for a
  // session or reached any scripted step.
  EXPECT_TRUE(world->requests.empty());
  EXPECT_TRUE(world->log.empty());
}

TEST_F(ReceiveCommand, HumanSummaryListsTheFilesAndNotices) {
  world->connects.push_back(Connects{});
  world->loops.push_back(std::vector<std::string>{"/in/a.txt", "/in/dir/b\x1b[2J.txt"});
  // Runs inside the scripted receive loop, where the meter is filled in. Notices queued here come
  // out after the receive as `note:` lines on stderr, which keeps stdout to the file list.
  world->on_loop = [](ProgressMeter& m) {
    m.done_bytes = 1234;
    queue_notices(m, {"could not create folder x", "second"});
  };
  Captured o = recv({"--out", "/in", "--files", "0,1", "--web-seed", "https://mirror.example/a"});
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out, "receive complete (2 file(s)):\n  /in/a.txt\n  /in/dir/b\\u{1b}[2J.txt\n");
  EXPECT_EQ(o.err, "note: could not create folder x\nnote: second\n");
  ASSERT_EQ(world->targets.size(), 1u);
  EXPECT_EQ(world->targets[0].destination, "/in");
  EXPECT_EQ(world->targets[0].web_seed, std::optional<std::string>("https://mirror.example/a"));
  EXPECT_FALSE(world->targets[0].every_file);
  EXPECT_EQ(world->printer_labels, std::vector<std::string>{"Receiving"});
  // The report is flushed after the receive, then the printer stops.
  const auto log = world->lines();
  // Stops the test before `log.size() - 2` could wrap around on a short log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "flush");
  EXPECT_EQ(log.back(), "printer stopped");
  EXPECT_EQ(world->usage_stopped, 1);
}

TEST_F(ReceiveCommand, CodeAndConnectionFlagsReachTheDriver) {
  world->connects.push_back(Connects{});
  world->loops.push_back(std::vector<std::string>{});
  Captured o = recv({"--out", "/in", "--wait", "5", "--relay"});
  ASSERT_TRUE(o.result) << o.result.error().message;
  ASSERT_EQ(world->requests.size(), 1u);
  EXPECT_EQ(world->requests[0].room_code, CODE);
  // `--wait` is given in seconds and reaches the driver in milliseconds: 5 becomes 5000.
  EXPECT_EQ(world->requests[0].options.signal_timeout, std::chrono::milliseconds(5000));
  EXPECT_TRUE(world->requests[0].options.force_relay);
  EXPECT_EQ(world->requests[0].signal_url, std::string(DEFAULT_SIGNAL_URL));
}

// The usage report goes to the signalling hub, which LAN mode does without: there it names none.
TEST_F(ReceiveCommand, TheUsageReportNamesTheHubExceptInLanMode) {
  struct Row {
    std::vector<std::string> flags;
    std::string hub;
  };
  const Row rows[] = {
      {{"--signal", "wss://hub.example/ws"}, "wss://hub.example/ws"},
      {{"--signal", "wss://hub.example/ws", "--lan"}, ""},
      {{"--lan"}, ""},
  };
  for (const Row& row : rows) {
    // Each row needs its own queues and counters. The seams installed by SetUp still belong to the
    // previous world, so the new ones are installed again below.
    world = std::make_shared<World>();
    world->connects.push_back(Connects{});
    world->loops.push_back(std::vector<std::string>{});
    ReceiveSeams seams = world->seams();
    auto urls = std::make_shared<std::vector<std::string>>();
    // Wraps the world's usage seam to note the URL and then passes the call on. `inner` is copied
    // while the lambda is being built, before the assignment replaces `seams.usage`, so the
    // wrapper calls the world's function and not itself.
    seams.usage = [urls, inner = seams.usage](std::string url, std::string label, std::shared_ptr<ProgressMeter> m,
                                              std::vector<RungOutcome> rungs) {
      // Recorded before the next line moves the string away.
      urls->push_back(url);
      return inner(std::move(url), std::move(label), std::move(m), std::move(rungs));
    };
    set_receive_seams(std::move(seams));
    std::vector<std::string> args = {"--out", "/in"};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    Captured o = recv(args);
    ASSERT_TRUE(o.result) << o.result.error().message;
    // Comparing with a one-element list also checks that exactly one report was started per
    // receive. In LAN mode the call is still made, with an empty URL.
    EXPECT_EQ(*urls, std::vector<std::string>{row.hub}) << row.flags.back();
  }
}

TEST_F(ReceiveCommand, ARefusedCodeEndsBeforeAnything) {
  // Built by hand because `recv` already supplies a valid code. "too-short" has nine characters,
  // the count the message quotes.
  std::vector<std::string> args = {"recv", "--code", "too-short", "--out", "/in"};
  CommandContext ctx{parse_ok(args), std::nullopt, TlsIdentity{{1}, {2}, "ff"}};
  Captured o = captured([&] { return testing::run_awaitable(run_recv(ctx)); });
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "--code is too short for a public signaling server: have 9 chars, need at least 26");
  EXPECT_TRUE(world->requests.empty());
  EXPECT_TRUE(world->printer_labels.empty());
}

// Runs the built program as a child process, so this covers what the tests above bypass: the
// prompt, the `quarn: error:` prefix and the exit code, 2 for both refusals.
TEST(RecvProgram, TheArmAsksForTheCodeAndRefusesARendezvousToken) {
  quarn::testing::TempDir dir;
  // Keeps the child away from the user's own configuration, home folder and D-Bus session by
  // pointing each at the temporary directory.
  const std::map<std::string, std::string> env = {
      {"QUARN_CONFIG_ROOT", dir.path()}, {"HOME", dir.path()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"}, {"QUARN_CODE", ""}};
  // The lone newline answers the prompt with an empty line, so the output is expected to hold both
  // the question and the error that the code is required.
  auto asked = quarn::testing::run_command({quarn::testing::program_path("quarn"), "recv"}, env, std::chrono::seconds(120), "\n");
  EXPECT_EQ(asked.exit_code, 2) << asked.output;
  EXPECT_NE(asked.output.find("Room code: "), std::string::npos) << asked.output;
  EXPECT_NE(asked.output.find("quarn: error: --code is required: use the code the sender is showing"), std::string::npos)
      << asked.output;

  auto token = quarn::testing::run_command({quarn::testing::program_path("quarn"), "recv", "--code", "t#0123456789abcdefghijklmnopqrstuvwxyz"},
                                           env, std::chrono::seconds(120));
  EXPECT_EQ(token.exit_code, 2) << token.output;
  EXPECT_NE(token.output.find("quarn: error: that is a quarntag rendezvous token"), std::string::npos) << token.output;
}

TEST_F(ReceiveCommand, NothingSelected) {
  world->connects.push_back(Connects{});
  // A receive that ends without files is a success, not an error, and says so in place of the
  // usual summary.
  world->loops.push_back(std::vector<std::string>{});
  Captured o = recv({"--out", "/in"});
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.out, "nothing selected\n");
}

// With `--json`, stdout must be readable line by line by a program, so the human status lines and
// notes go to stderr. The scripted loss between two connections shows that a reconnect adds a
// second `connected` event, while the run still ends with a single `done`.
TEST_F(ReceiveCommand, JsonPrintsOnlyEventLines) {
  world->connects.push_back(Connects{.sas = "11111111"});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "connection lost"));
  world->connects.push_back(Connects{.sas = "22222222"});
  world->loops.push_back(std::vector<std::string>{"/in/a.txt"});
  world->on_loop = [](ProgressMeter& m) {
    m.done_bytes = 77;
    queue_notices(m, {"heads up"});
  };
  ReceiveSeams seams = world->seams(false);
  set_receive_seams(seams);  // the product's reporter prints the status lines and events
  Captured o = recv({"--json", "--out", "/in"});
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out,
            "{\"event\":\"connected\",\"ipv6\":false,\"reconnected\":false,\"relayed\":false,\"transport\":\"quic\"}\n"
            "{\"event\":\"connected\",\"ipv6\":false,\"reconnected\":true,\"relayed\":false,\"transport\":\"quic\"}\n"
            "{\"bytes\":77,\"event\":\"done\",\"files\":[\"/in/a.txt\"],\"notices\":[\"heads up\"],\"role\":\"recv\"}\n");
  EXPECT_NE(o.err.find("reconnected via direct/ICE (QUIC) — resuming  (new SAS 22222222)\n"), std::string::npos) << o.err;
  // Checked at the end of the text because the reporter's status lines come before it on the same
  // stream.
  EXPECT_TRUE(o.err.ends_with("note: heads up\n")) << o.err;
}

TEST_F(ReceiveCommand, FailureStopsThePrinterWithoutFlushing) {
  // An error of kind Other is not retried, so this single failure ends the receive. The printer
  // must still be stopped once, but there is no finished receive to flush a report for.
  world->connects.push_back(Fails{Error(ErrorKind::Other, "bad catalog: duplicate names")});
  Captured o = recv({"--out", "/in"});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "bad catalog: duplicate names");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(world->printer_stops, 1);
  EXPECT_EQ(world->flushed, 0);
}

TEST_F(ReceiveCommand, UnconfirmedCodeEndsWithTheAbortText) {
  world->connects.push_back(Connects{});
  // Scripts a refusal at the security code check. With this queue left empty, as in the tests that
  // succeed, the check passes.
  world->confirms.push_back(false);
  Captured o = recv({"--out", "/in"});
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(o.result.error().message.starts_with("aborted receive: the security code (SAS) was not confirmed"));
  EXPECT_EQ(world->printer_stops, 1);
  EXPECT_EQ(world->flushed, 0);
  // A refused code is final: one request means the driver did not go back for another session.
  EXPECT_EQ(world->requests.size(), 1u);
}

TEST_F(ReceiveCommand, OfferReportsThePeer) {
  world->connects.push_back(Connects{});
  world->loops.push_back(std::vector<std::string>{"/tmp/offers/a.bin"});
  world->on_loop = [](ProgressMeter& m) { m.done_bytes = 2048; };
  std::optional<std::string> tag_during, detail_during;
  // Reads the prompt context while the check is running, the one moment when the prompt needs the
  // sender's tag and the offer id. The assertions after the receive expect both to be gone again.
  world->on_confirm = [&] {
    tag_during = sas_prompt_context().tag;
    detail_during = sas_prompt_context().detail;
  };
  int completed = 0;
  TagServices tags;
  tags.complete_offer = [&](std::string id) -> boost::asio::awaitable<std::expected<void, TagClientError>> {
    EXPECT_EQ(id, "offer-7");
    ++completed;
    co_return std::expected<void, TagClientError>{};
  };
  set_tag_services(tags);
  Captured o = offer({"t#rendezvous", "pat", "offer-7"});
  ASSERT_TRUE(o.result) << o.result.error().message;
  // 2048 bytes are shown as 2.0 KB, so the units step by 1024.
  EXPECT_EQ(o.out, "received 1 file(s) from @pat (2.0 KB) → /tmp/offers\n  /tmp/offers/a.bin\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(tag_during, std::optional<std::string>("pat"));
  EXPECT_EQ(detail_during, std::optional<std::string>("offer-7"));
  EXPECT_EQ(sas_prompt_context().tag, std::nullopt);
  EXPECT_EQ(sas_prompt_context().detail, std::nullopt);
  EXPECT_EQ(world->printer_labels, std::vector<std::string>{"Receiving from @pat"});
  ASSERT_EQ(world->targets.size(), 1u);
  // An accepted offer takes every file without asking, and its rendezvous token serves as the room
  // code.
  EXPECT_TRUE(world->targets[0].every_file);
  EXPECT_EQ(world->requests[0].room_code, "t#rendezvous");
}

TEST_F(ReceiveCommand, OfferWithNothingReceivedStillReports) {
  world->connects.push_back(Connects{});
  world->loops.push_back(std::vector<std::string>{});
  Captured o = offer({"t#rendezvous", "pat", "offer-7"}, "/tmp/offers", true);
  // Completing fails (no client in this build): only the note, and the receive succeeds.
  ASSERT_TRUE(o.result) << o.result.error().message;
  // Unlike `recv`, which prints "nothing selected", an offer reports its end even with zero files,
  // and the event names the peer.
  EXPECT_EQ(o.out, "{\"bytes\":0,\"event\":\"done\",\"files\":[],\"notices\":[],\"peer\":\"pat\",\"role\":\"recv\"}\n");
  EXPECT_EQ(o.err, "note: could not close the offer: the identity-tag client is not part of this build\n");

  world->connects.push_back(Connects{});
  world->loops.push_back(std::vector<std::string>{});
  TagServices tags;
  tags.complete_offer = [](std::string) -> boost::asio::awaitable<std::expected<void, TagClientError>> {
    // The error's own text, "401", is not shown to the user; the kind alone picks the hint to sign
    // in.
    co_return std::unexpected(TagClientError{TagClientError::Kind::NotSignedIn, "401"});
  };
  set_tag_services(tags);
  Captured human = offer({"t#rendezvous", "pat", "offer-8"}, "/tmp/else");
  ASSERT_TRUE(human.result);
  EXPECT_EQ(human.out, "received 0 file(s) from @pat (0 B) → /tmp/else\n");
  EXPECT_EQ(human.err, "note: could not close the offer: not signed in — run `quarn login` first\n");
}

TEST_F(ReceiveCommand, OfferAlarmReplacesTheDriversResult) {
  world->connects.push_back(Connects{});
  world->confirms.push_back(false);
  // The check leaves the alarm text in the prompt slot and then refuses. The receive must take
  // that text in place of the driver's general abort message, so the user learns that the identity
  // key changed.
  world->on_confirm = [] { store_sas_prompt_text("quarntag identity alarm: @pat's identity key changed — aborted"); };
  bool completed = false;
  TagServices tags;
  tags.complete_offer = [&](std::string) -> boost::asio::awaitable<std::expected<void, TagClientError>> {
    completed = true;
    co_return std::expected<void, TagClientError>{};
  };
  set_tag_services(tags);
  Captured o = offer({"t#rendezvous", "pat", "offer-7"});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "quarntag identity alarm: @pat's identity key changed — aborted");
  EXPECT_TRUE(o.identity_alarm);
  // An offer that ended in an alarm is not marked as completed.
  EXPECT_FALSE(completed);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(sas_prompt_context().tag, std::nullopt);
  // The receive has already taken the text, so a later receive cannot mistake it for an alarm of
  // its own.
  EXPECT_EQ(take_sas_prompt_text(), std::nullopt);
  EXPECT_EQ(world->printer_stops, 1);
}

TEST_F(ReceiveCommand, OfferFailureClearsTheContext) {
  world->connects.push_back(Fails{Error(ErrorKind::Other, "plan limit: too large")});
  Captured o = offer({"t#rendezvous", "pat", "offer-7"});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "plan limit: too large");
  EXPECT_FALSE(o.identity_alarm);
  // The connection failed before any security code check, yet the context must be cleared on this
  // path too, or a later prompt would show the wrong sender.
  EXPECT_EQ(sas_prompt_context().tag, std::nullopt);
  EXPECT_EQ(world->printer_stops, 1);
}

}  // namespace
}  // namespace quarn::cli

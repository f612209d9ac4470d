// The program's ending: exit statuses, the error line and the error event, and the start-up read of
// the stored sign-in.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/session/route_plan.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "core/error_class.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/userdirs.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli {
namespace {

struct Finished {
  int status = 0;
  std::string out, err;
};

// Reports the failure of a command that set no usage mark.
Finished report(const Error& error, bool json_mode) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Finished f;
  f.status = report_failure(error, Output(json_mode), UsageMark());
  f.out = ::testing::internal::GetCapturedStdout();
  f.err = ::testing::internal::GetCapturedStderr();
  return f;
}

// The hub's refusals are read where their text arrives; our own failures name their kind.
TEST(ReportFailure, StatusKindAndTransience) {
  struct Case {
    Error error;
    int status;
    std::string kind;
    bool transient;
  };
  const Case cases[] = {
      {reported_error(ErrorKind::Other, "hub refused: version mismatch (client 0.1.0)"), 3, "VersionMismatch", false},
      {reported_error(ErrorKind::Other, "join: rate limit exceeded"), 1, "RateLimited", true},
      {Error(ErrorKind::ConnectionLost, "Connection lost while sending"), 1, "ConnectionLost", true},
      {Error(ErrorKind::Other, "something odd"), 1, "Unknown", false},
      // Our own words decide nothing: a kind-less failure that reads like a lost connection is not one.
      {Error(ErrorKind::Other, "connection lost, as a text alone"), 1, "Unknown", false},
      // This side's full disk is named as the sender's report of it is.
      {Error(ErrorKind::Io, "io_error: write chunk 3: No space left on device \u2014 free 20 MB on /in and run the "
                            "same receive again to resume"),
       1, "Io", false},
      {Error(ErrorKind::Io, "manifest /in/a.bin: Permission denied"), 1, "Io", false},
      // No route between the two sides: found no more by the same request again.
      {no_direct_route_error(), 1, "NotFound", false},
      {no_tls_route_error(Error(ErrorKind::Other, "https relay: connection reset by peer"), false), 1, "NotFound",
       false},
      // A hub never reached (a name no name server knows, a refused connection) is given up at once;
      // one whose name server did not answer, or that broke off, may answer yet.
      {Error(ErrorKind::Unreachable, WireErrorKind::Signal,
             "signal dial: resolve nowhere.test: Host not found (authoritative)"),
       1, "Signal", false},
      {Error(ErrorKind::Unreachable, WireErrorKind::Signal, "signal dial 127.0.0.1:9: Connection refused"), 1, "Signal",
       false},
      {Error(ErrorKind::ConnectionLost, WireErrorKind::Signal,
             "signal dial: resolve hub.test: Host not found (non-authoritative), try again later"),
       1, "Signal", true},
  };
  for (const auto& c : cases) {
    const std::string& message = c.error.message;
    const Finished f = report(c.error, true);
    EXPECT_EQ(f.status, c.status) << message;
    EXPECT_EQ(f.err, "quarn: error: " + message + "\n");
    EXPECT_EQ(f.out, R"({"event":"error","kind":")" + c.kind + R"(","message":)" + json::quote(message) +
                         R"(,"transient":)" + (c.transient ? "true" : "false") + "}\n");
  }
}

// A peer's report keeps the kind it named, whatever its text reads as; the text is printed as it is.
TEST(ReportFailure, ThePeersWireKindDecidesStatusAndKind) {
  struct Case {
    WireErrorKind wire;
    int status;
    std::string kind;
    bool transient;
  };
  const std::string message = "peer error: something odd";
  for (const Case& c : {Case{WireErrorKind::VersionMismatch, 3, "VersionMismatch", false},
                        Case{WireErrorKind::PeerGone, 1, "PeerGone", true},
                        Case{WireErrorKind::HashMismatch, 1, "HashMismatch", false}}) {
    const Finished f = report(Error(ErrorKind::Other, c.wire, message), true);
    EXPECT_EQ(f.status, c.status) << c.kind;
    EXPECT_EQ(f.err, "quarn: error: " + message + "\n");
    EXPECT_EQ(f.out, R"({"event":"error","kind":")" + c.kind + R"(","message":)" + json::quote(message) +
                         R"(,"transient":)" + (c.transient ? "true" : "false") + "}\n");
  }
}

TEST(ReportFailure, HumanModeWritesNothingToStandardOutput) {
  const Finished f = report(Error(ErrorKind::Other, "line one\nline two"), false);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "quarn: error: line one\nline two\n");
}

// Whatever reached the message, the terminal gets no control sequence: escapes, bells, carriage
// returns and C1 or direction controls are shown as text; the JSON event keeps the message whole.
TEST(ReportFailure, ControlCharactersAreShownEscaped) {
  const std::string message = "signal: \x1b[2J\x1b]0;t\x07x\r\xc2\x9b" "1m\xe2\x80\xae" "abc";
  const Finished f = report(reported_error(ErrorKind::Other, message), true);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "quarn: error: signal: \\u{1b}[2J\\u{1b}]0;t\\u{7}x\\u{d}\\u{9b}1m\\u{202e}abc\n");
  EXPECT_EQ(f.out, R"({"event":"error","kind":"Signal","message":)" + json::quote(message) + R"(,"transient":true})" "\n");
}

// Detail lines reach standard error only in a verbose run. A hint, however often it comes, is said
// once: in a plain run only before the failure it may explain, in a verbose one as it comes.
TEST(ReportFailure, DetailsAndHintsOfPlainAndVerboseRuns) {
  struct Case {
    bool verbose;
    std::string during, at_failure;
  };
  for (const Case& c : {Case{false, "user\nbare\n", "hint\nquarn: error: failed\n"},
                        Case{true, "user\ndetail\nhint\nbare\n", "quarn: error: failed\n"}}) {
    SCOPED_TRACE(c.verbose);
    set_verbose_lines(c.verbose);
    ::testing::internal::CaptureStderr();
    const LineSink sink = stderr_line_sink();
    sink("user\n");
    sink.detail("detail\n");
    sink.hint("hint\n");
    sink.hint("hint\n");
    stderr_bare_line_sink()("bare");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.during);
    EXPECT_EQ(report(Error(ErrorKind::Other, "failed"), false).err, c.at_failure);
    EXPECT_EQ(report(Error(ErrorKind::Other, "failed"), false).err, "quarn: error: failed\n") << "said once";
  }
  set_verbose_lines(false);
}

TEST(Output, AMissingStreamSwallowsAndABrokenOneIsAFault) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_NO_THROW(write_fd(p[1], "nobody listens\n"));  // closed descriptor: no console

  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ::signal(SIGPIPE, SIG_IGN);  // as the program runs
  EXPECT_THROW(write_fd(p[1], "reader gone\n"), OutputError);
  ::close(p[1]);
}

// ---- the program itself ---------------------------------------------------------------------------

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs the program with its own configuration root and no session bus (so no credential store).
// With `closed_stdout` its standard output is a pipe nobody reads.
ProgramRun run_quarn(const std::vector<std::string>& args, bool closed_stdout = false) {
  quarn::testing::TempDir dir;
  const std::string out_path = dir.path() + "/out", err_path = dir.path() + "/err";
  const std::string program = quarn::testing::program_path("quarn");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUARN_CONFIG_ROOT", dir.path().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    int out = -1;
    if (closed_stdout) {
      int p[2];
      if (::pipe(p) != 0) ::_exit(126);
      ::close(p[0]);
      out = p[1];
    } else {
      out = ::open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    }
    const int err = ::open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProgramRun r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (!closed_stdout) r.out = quarn::testing::read_file_text(out_path);
  r.err = quarn::testing::read_file_text(err_path);
  return r;
}

std::string last_line(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(Program, HelpAndVersionSucceed) {
  const ProgramRun v = run_quarn({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("0.28.1"), std::string::npos) << v.out;
  const ProgramRun h = run_quarn({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("Usage"), std::string::npos) << h.out;
}

TEST(Program, ARefusedCommandLineEndsWithStatusTwo) {
  const ProgramRun r = run_quarn({"--no-such-option", "code"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
  EXPECT_EQ(run_quarn({}).status, 2);  // no command at all
}

TEST(Program, AFailedCommandEndsWithStatusOneAndItsErrorLine) {
  // A setting that a fresh profile does not hold.
  const ProgramRun human = run_quarn({"config", "get", "signal"});
  EXPECT_EQ(human.status, 1) << human.err;
  EXPECT_EQ(human.out, "");
  EXPECT_TRUE(human.err.starts_with("quarn: error: ") || human.err.find("\nquarn: error: ") != std::string::npos)
      << human.err;

  const ProgramRun json_run = run_quarn({"--json", "config", "get", "signal"});
  EXPECT_EQ(json_run.status, 1) << json_run.err;
  auto event = json::parse(last_line(json_run.out));
  ASSERT_TRUE(event && event->is_object()) << json_run.out;
  const auto& o = *event->as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "kind", "message", "transient"}));
  EXPECT_EQ(*o.find("event")->as_string(), "error");
  EXPECT_NE(json_run.err.find("quarn: error: " + *o.find("message")->as_string()), std::string::npos);
}

// What the user asked for cannot work, and nothing is dialled to find out (the hub address is a
// port nobody listens on): status 2, and with --json one error event of the kind "Usage".
TEST(Program, ARefusedRequestEndsWithStatusTwoAndAUsageEvent) {
  quarn::testing::TempDir dir;
  const std::string file = dir.path() + "/offered.bin";
  quarn::test::write_bytes(file, "some bytes");
  const std::string hub = "ws://127.0.0.1:9/ws";
  const std::string code = "entry-test-code-0123456789abcdef";
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"an unknown flag", {"--json", "--no-such-option", "code"}},
      {"a flag without its value", {"--json", "send", "--code"}},
      {"a bad value", {"--json", "send", "--wait", "soon", file}},
      {"no command", {"--json"}},
      {"a code of 129 characters", {"--json", "send", "--signal", hub, "--code", std::string(129, 'a'), file}},
      {"a code of 129 characters to receive", {"--json", "recv", "--signal", hub, "--code", std::string(129, 'a')}},
      {"a path that is not there", {"--json", "send", "--signal", hub, "--code", code, dir.path() + "/no/such/path"}},
      {"a file to receive into", {"--json", "recv", "--signal", hub, "--code", code, "--out", file}},
      {"relays under paranoid", {"--json", "--security-profile", "paranoid", "send", "--relay", "--signal", hub,
                                 "--code", code, file}},
      {"TURN under paranoid", {"--json", "--security-profile", "paranoid", "recv", "--force-turn", "--signal", hub,
                               "--code", code, "--out", dir.path()}},
      {"an unknown setting", {"--json", "config", "get", "no_such_key"}},
      {"an unknown setting to set", {"--json", "config", "set", "no_such_key", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run_quarn(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    auto event = json::parse(last_line(r.out));
    ASSERT_TRUE(event && event->is_object()) << r.out << r.err;
    const auto& o = *event->as_object();
    EXPECT_EQ(*o.find("event")->as_string(), "error") << r.out;
    EXPECT_EQ(*o.find("kind")->as_string(), "Usage") << r.out;
    EXPECT_EQ(*o.find("transient")->as_bool(), false) << r.out;
    EXPECT_NE(r.err.find(*o.find("message")->as_string()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("signal dial"), std::string::npos) << r.err;
  }
}

TEST(Program, TheCodeCommandPrintsAFreshCodeInEveryOutputMode) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"code"}, {"--json", "code"}}) {
    const ProgramRun r = run_quarn(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 31u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  }
  const ProgramRun words = run_quarn({"code", "--words"});
  EXPECT_EQ(words.status, 0) << words.err;
  EXPECT_EQ(std::count(words.out.begin(), words.out.end(), '-'), 11) << words.out;
}

TEST(Program, AnUnwritableEventLineIsAnInternalFault) {
  const ProgramRun r = run_quarn({"--json", "send", "--code", "short", "/nonexistent/quarn-entry-test-file"},
                                /*closed_stdout=*/true);
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.err.find("quarn: error: "), std::string::npos) << r.err;
}

// ---- the start-up read of the stored sign-in ------------------------------------------------------

class StoredSignIn : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
  }
  quarn::testing::KeyringSession keyring_;
};

TEST_F(StoredSignIn, NothingStoredStartsSignedOut) {
  set_active_account("stale");
  open_stored_account();
  EXPECT_EQ(active_account(), std::nullopt);
}

TEST_F(StoredSignIn, ACorruptTokenEntryStartsSignedOut) {
  ASSERT_TRUE(keychain_write("tokens", "{not json at all"));
  set_active_account("stale");
  open_stored_account();
  EXPECT_EQ(active_account(), std::nullopt);
  ASSERT_TRUE(keychain_delete("tokens"));
}

}  // namespace
}  // namespace quarn::cli

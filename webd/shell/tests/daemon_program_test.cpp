// The real quarnd: its command line, its token file and what a second start finds on the port.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/daemon/foreign_listener.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/ports.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonOptions;
using quarn::testing::DaemonProc;
using quarn::testing::read_file_text;

// Counts matches, overlapping ones included, since the search resumes one character after the last
// hit: "aa" is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs the built quarnd against a home made anew for each test. Every start within one test uses
// that same home, so a second start sees the token file, the runtime folder and the list of opened
// URLs that the first one left.
class DaemonProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
    // A skip raised in SetUp also keeps the test body from running, so the tests can use home_
    // without checking it again.
    if (!home_->ok()) GTEST_SKIP() << home_->error();
  }
  std::shared_ptr<DaemonHome> home_;
};

TEST_F(DaemonProgram, HelpAndRefusedAddresses) {
  const auto help = home_->run({"--addr", "0.0.0.0:1", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("quarnd [--addr 127.0.0.1:7777] [--signal <wss-url>] [--embed-signal [--signal-addr "
                             "127.0.0.1:8080]] [--open|--no-open] [--console]\n"),
            std::string::npos)
      << help.output;

  for (const char* addr : {"LOCALHOST:7777", "::1:7777", "0.0.0.0:7777"}) {
    SCOPED_TRACE(addr);
    const auto r = home_->run({"--addr", addr});
    EXPECT_EQ(r.exit_code, 1);
    // Compared whole and not searched, so the refusal has to be the sole output of the run.
    EXPECT_EQ(r.output, std::string("quarnd: refusing to bind non-loopback address ") + addr +
                            " without QUARN_WEBD_ALLOWED_HOSTS set — export it to the hostname(s) you will reach the "
                            "UI by (e.g. QUARN_WEBD_ALLOWED_HOSTS=mybox.local) to opt into network exposure, or bind "
                            "127.0.0.1.\n");
  }
  // A refused address ends the start before a token is published.
  EXPECT_FALSE(fs::exists(home_->token_file()));
}

TEST_F(DaemonProgram, TokenFromTheVariableIsTrimmedAndShownOnlyInItsPlaces) {
  DaemonProc d(home_, {.env = {{"QUARN_WEBD_TOKEN", "  tok-Abc.123 \t"}}});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d.token(), "tok-Abc.123");
  struct stat st {};
  // lstat looks at the entry itself, so a link to a file with the right mode would not pass. The
  // mask 07777 takes in the setuid, setgid and sticky bits besides the permissions.
  ASSERT_EQ(::lstat(home_->token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Neither --open nor --no-open is given here, so the browser is expected to be opened once, with
  // the token in the URL.
  const auto opened = home_->wait_for_opened(1);
  EXPECT_EQ(opened, std::vector<std::string>{d.entry_url()});
  // Only the entry-point line carries it.
  const std::string log = d.log();
  // One occurrence in the whole log means that the token is in the entry-point line checked next
  // and nowhere else; the line about the token file gives its path alone.
  EXPECT_EQ(occurrences(log, "tok-Abc.123"), 1u) << log;
  EXPECT_NE(log.find("quarnd: authorized entry point (carries this session's token): " + d.entry_url() + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("quarnd: local access token in " + home_->token_file() + "\n"), std::string::npos);
}

// A link waits where the token file belongs. Writing through it would overwrite the victim and
// leave the token in a place someone else chose, so the link itself has to be replaced by a
// regular file.
TEST_F(DaemonProgram, GeneratedTokenReplacesAPlantedLink) {
  fs::create_directories(home_->config_dir());
  const fs::path victim = fs::path(home_->root()) / "victim";
  std::ofstream(victim) << "not yours";
  fs::create_symlink(victim, home_->token_file());

  DaemonProc d(home_, {.args = {"--no-open"}});
  ASSERT_TRUE(d.ok()) << d.error();
  // 64 hexadecimal digits are 32 bytes; no variable is set here, so the token is a generated one.
  EXPECT_EQ(d.token().size(), 64u);
  EXPECT_EQ(d.token().find_first_not_of("0123456789abcdef"), std::string::npos) << d.token();
  // symlink_status reports on the link and does not follow it; fs::status would describe the
  // target and hide a link left in place.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(home_->token_file())));
  EXPECT_EQ(read_file_text(victim.string()), "not yours");

  // Once it has ended, the next start publishes its own token.
  const std::string first_token = d.token();
  d.stop();
  DaemonProc next(home_, {.args = {"--no-open"}});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_NE(next.token(), first_token);
  EXPECT_EQ(read_file_text(home_->token_file()), next.token());
}

TEST_F(DaemonProgram, RunningMarkerAndStagingFolder) {
  // A staging path planted as a link is reported and left alone; start-up goes on.
  const fs::path target = fs::path(home_->root()) / "elsewhere";
  fs::create_directories(target);
  // This file is what would be lost if clearing the staging folder followed the link into the
  // target.
  std::ofstream(target / "keep.txt") << "keep";
  const fs::path staging = fs::path(home_->runtime_dir()) / "quarn-webd-drop";
  fs::create_directory_symlink(target, staging);

  DaemonProc d(home_, {.args = {"--no-open"}});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_NE(d.log().find("quarnd: could not clear the upload staging dir " + staging.string() +
                         ": it is a symbolic link\n"),
            std::string::npos)
      << d.log();
  EXPECT_TRUE(fs::exists(target / "keep.txt"));

  // The marker is held while the daemon runs: nobody can lock it alone.
  const std::string marker = home_->runtime_dir() + "/quarnd.lock";
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_EX is refused while another open description holds either kind of flock, and LOCK_NB
  // makes the call return at once where it would otherwise wait for the daemon to end. A read-only
  // descriptor is enough for flock.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  d.stop();
  // The same descriptor now gets the lock, so the marker file may stay behind after a stop: what
  // tells of a running daemon is the lock, not the file.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// The allowed list is given with blanks and empty entries, as a user might export it, and still
// permits binding to 0.0.0.0. The warning prefix is counted so that neither silence nor a repeated
// warning passes.
TEST_F(DaemonProgram, AllowedExposedAddressServesWithOneWarning) {
  DaemonProc d(home_, {.host = "0.0.0.0", .env = {{"QUARN_WEBD_ALLOWED_HOSTS", " Box.LAN ,, "}}});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(occurrences(d.log(), "quarnd: warning: "), 1u) << d.log();
  EXPECT_TRUE(d.running());
}

TEST_F(DaemonProgram, SecondStartOpensTheRunningDaemonsEntry) {
  DaemonProc first(home_, {.args = {"--no-open"}});
  ASSERT_TRUE(first.ok()) << first.error();

  // The first's own token file: its guard lets the probe through, and the entry URL carries it.
  // Twice, since the first start must leave the running daemon as it found it.
  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    // The address is already held by the first daemon, so this run cannot bind; it recognises the
    // daemon, opens its entry and exits with 0, not with an error.
    const auto again = home_->run({"--addr", first.addr()});
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_EQ(again.output, "quarnd: already running at " + first.base_url() + " — opening the browser\n");
    // The recorder adds up over the runs, so the second pass expects the same URL twice.
    EXPECT_EQ(home_->wait_for_opened(run), std::vector<std::string>(run, first.entry_url()));
    // A second start must not publish a token of its own: the running daemon would not know it,
    // and the file would then lead users to a 401.
    EXPECT_EQ(read_file_text(home_->token_file()), first.token());
  }
  EXPECT_TRUE(first.running());
}

TEST_F(DaemonProgram, SecondStartFindsTheRunningDaemon) {
  DaemonProc first(home_, {.args = {"--no-open"}});
  ASSERT_TRUE(first.ok()) << first.error();

  // A stale token: the running daemon's guard answers 401, which is still this daemon. The URL
  // carries what was read, and the file is left as it was.
  std::ofstream(home_->token_file(), std::ios::trunc) << "stale";
  const auto stale = home_->run({"--addr", first.addr()});
  EXPECT_EQ(stale.exit_code, 0) << stale.output;
  EXPECT_EQ(stale.output, "quarnd: already running at " + first.base_url() + " — opening the browser\n");
  // The base URL already ends in a slash, so the query is appended directly.
  EXPECT_EQ(home_->wait_for_opened(1), std::vector<std::string>{first.base_url() + "?token=stale"});
  EXPECT_EQ(read_file_text(home_->token_file()), "stale");

  // No token file: the base URL.
  fs::remove(home_->token_file());
  const auto no_token = home_->run({"--addr", first.addr()});
  EXPECT_EQ(no_token.exit_code, 0) << no_token.output;
  EXPECT_EQ(home_->wait_for_opened(2), (std::vector<std::string>{first.base_url() + "?token=stale", first.base_url()}));
  // The second start does not create the missing file either, as it has no way to learn the
  // running daemon's token.
  EXPECT_FALSE(fs::exists(home_->token_file()));

  // --no-open only prints; the opening run after it is the only one that reaches the recorder.
  const auto quiet = home_->run({"--addr", first.addr(), "--no-open"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.output, "quarnd: already running at " + first.base_url() + "\n");
  std::ofstream(home_->token_file()) << "after";
  ASSERT_EQ(home_->run({"--addr", first.addr(), "--open"}).exit_code, 0);
  // Had the --no-open run opened anything, a further base URL would stand before the last entry.
  EXPECT_EQ(home_->wait_for_opened(3), (std::vector<std::string>{first.base_url() + "?token=stale", first.base_url(),
                                                                 first.base_url() + "?token=after"}));
  EXPECT_TRUE(first.running());
}

TEST_F(DaemonProgram, SecondStartSendsTheTokenToItsOwnListener) {
  // A listener of this user that answers the token read from the file with 200.
  fs::create_directories(home_->config_dir());
  // The blanks around the token matter: the stub accepts the trimmed form alone, while the file
  // has to keep its bytes as they are.
  std::ofstream(home_->token_file()) << " their-token\n";
  quarn::testing::HttpStub daemon([](const quarn::testing::StubRequest& req) {
    const auto it = req.headers.find("x-quarn-token");
    // Both the path and the token header must match for a 200, which is the answer a daemon gives
    // to its own token.
    const bool known = req.path == "/api/defaults" && it != req.headers.end() && it->second == "their-token";
    return quarn::testing::StubResponse{known ? 200u : 401u, "{}"};
  });
  ASSERT_TRUE(daemon.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(daemon.port());
  const auto r = home_->run({"--addr", addr});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(home_->wait_for_opened(1), std::vector<std::string>{"http://" + addr + "/?token=their-token"});
  // One probe is enough to recognise the daemon; the request is not repeated.
  ASSERT_EQ(daemon.count("/api/defaults"), 1u);
  EXPECT_EQ(read_file_text(home_->token_file()), " their-token\n");
}

// Two holders of a port that are not quarnd: one answers 404, the other listens but nobody accepts
// or replies. The start has to give up on the silent one by itself, and both end in the same bind
// error.
TEST_F(DaemonProgram, PortHeldBySomethingElse) {
  quarn::testing::HttpStub stub([](const quarn::testing::StubRequest&) {
    return quarn::testing::StubResponse{404, "not here", "text/plain"};
  });
  ASSERT_TRUE(stub.ok());
  std::uint16_t silent_port = 0;
  const int silent = quarn::testing::listen_on_loopback(silent_port);
  ASSERT_GE(silent, 0);

  for (const std::uint16_t port : {stub.port(), silent_port}) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    SCOPED_TRACE(addr);
    const auto r = home_->run({"--addr", addr});
    EXPECT_EQ(r.exit_code, 1);
    // 98 is EADDRINUSE on Linux. The hint in brackets is what sets this case apart from a plain
    // bind failure.
    EXPECT_NE(r.output.find("quarnd: cannot bind " + addr +
                            ": Address already in use (os error 98) (the port is in use by something that does not "
                            "look like quarnd)\n"),
              std::string::npos)
        << r.output;
  }
  ::close(silent);
  // A start that could not bind leaves no token file, since no daemon would honour that token.
  EXPECT_FALSE(fs::exists(home_->token_file()));
}

// Setting up a listener of another user is not possible everywhere, so the test skips with the
// reason. A 401 from a listener of the same user counts as a running daemon; from another user it
// must not, or anyone holding the port could have the browser sent to them with the token.
TEST_F(DaemonProgram, AnotherUsersListenerGetsNoTokenAndItsRefusalDoesNotCount) {
  if (auto why = quarn::testing::ForeignListener::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  // Answers 401 to everything, as a daemon's guard would, and logs the token it was sent.
  quarn::testing::ForeignListener squatter;
  ASSERT_TRUE(squatter.ok()) << squatter.seen();
  fs::create_directories(home_->config_dir());
  std::ofstream(home_->token_file()) << "their-token";

  const std::string addr = "127.0.0.1:" + std::to_string(squatter.port());
  const auto r = home_->run({"--addr", addr});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("(the port is in use by something that does not look like quarnd)"), std::string::npos)
      << r.output;
  // The probe itself does arrive, but without the token header, although a token file exists.
  EXPECT_EQ(squatter.seen(), "GOT /api/defaults token=None\n");
}

}  // namespace
}  // namespace quarn::webd

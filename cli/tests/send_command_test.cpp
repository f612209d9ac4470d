// `quarn send`: the code shown, the web seeds, the lines and events around a fake send driver.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/catalog/catalog_offer.hpp"
#include "agent/report/progress.hpp"
#include "cli/commands/send.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "cli/tests/room_code_helpers.hpp"
#include "cli/tests/stream_capture.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/version.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn::test::ScopedEnv;
using testing::StreamCapture;

// Runs the send command in-process, with fakes standing in for its ladder driver and its storage
// integration. SetUp installs the fakes, run() drives run_send on a runtime and keeps the captured
// streams, and the tests compare that text with what fake_ladder recorded. A test sets json,
// notices, wait_for, driver_result and integration before run(). Each run overwrites out, err and
// usage, while calls and opened keep growing. The last two tests use no fixture: one tries a real
// connection to a closed port, the other prints fresh codes. CODE26 has exactly 26 characters, the
// minimum that the refusal test quotes.
const std::string CODE26 = "abcdefghijklmnopqrstuvwxyz";

// A saved integration that records what the mirror does with it.
class FakeIntegration final : public StorageIntegration {
 public:
  FakeIntegration(StorageBackend backend, std::string prefix) : backend_(backend), prefix_(std::move(prefix)) {}
  StorageBackend backend() const override { return backend_; }
  std::string prefix() const override { return prefix_; }
  // The upload is recorded before the failure check, so a failed upload also shows up in uploads.
  asio::awaitable<Result<void>> upload_file(std::filesystem::path local, std::string key) override {
    uploads.emplace_back(local.string(), key);
    if (fail_upload) co_return fail(ErrorKind::Io, "upload stalled (no bytes moved for 2 minutes)");
    co_return Result<void>{};
  }
  // Builds the link from the key alone and tags it with a signature parameter, which gives the
  // mirror test a string to look for in the output.
  Result<std::string> presign_get(const std::string& key, std::chrono::seconds lifetime) override {
    lifetimes.push_back(lifetime);
    return "https://bucket.example/" + key + "?X-Amz-Signature=secret";
  }

  std::vector<std::pair<std::string, std::string>> uploads;
  std::vector<std::chrono::seconds> lifetimes;
  bool fail_upload = false;

 private:
  StorageBackend backend_;
  std::string prefix_;
};

// What the fake driver saw of one run.
struct DriverCall {
  std::string room_code;
  std::vector<std::string> files;
  std::optional<std::chrono::nanoseconds> room_hold;
  // Bytes per second: a bandwidth option of 50 arrives here as 6,250,000, which is 50 × 1,000,000
  // / 8.
  std::uint64_t send_rate_cap = 0;
  CompressionChoice compression;
  std::string signal_url;
  // Tells only whether a connect step was handed over; the fake driver never calls it.
  bool has_establish = false;
};

// One send per run() call, with local state, environment and services under the test's control.
// Members hold either the input of the next run or the record of the previous ones.
class SendCmd : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    SendServices s;
    // Both lambdas capture the fixture, so they must not stay installed after it is gone; TearDown
    // replaces them.
    s.ladder = [this](SendLadderArgs args) { return fake_ladder(std::move(args)); };
    s.open_integration = [this](std::string name) -> asio::awaitable<Result<std::shared_ptr<StorageIntegration>>> {
      // The name is recorded before the lookup, so an empty opened means the command never tried
      // to open an integration, not that the lookup failed.
      opened.push_back(name);
      if (!integration) co_return fail(ErrorKind::NotFound, "no integration named '" + name + "'");
      co_return integration;
    };
    set_send_services(std::move(s));
  }
  void TearDown() override {
    // Drops the lambdas that point at this fixture before the base class takes its state down.
    set_send_services({});
    LocalStateTest::TearDown();
  }

  // Plays one complete session: first attempt, connection, full progress, notices. It does all
  // this even when driver_result is an error, so a failure test can check that the queued notices
  // stay unprinted.
  asio::awaitable<Result<void>> fake_ladder(SendLadderArgs args) {
    DriverCall call{args.room_code, {}, args.room_hold, args.send_rate_cap, args.compression, args.signal_url,
                    static_cast<bool>(args.establish)};
    // The aggregate above leaves files empty; the paths are added here as strings, in the order
    // the command passed them.
    for (const auto& f : args.files) call.files.push_back(f.string());
    calls.push_back(call);
    // Filled only when the driver runs, so after a refused command seeds still holds what it held
    // before.
    seeds = args.web_seeds;
    args.on_event(LadderAttempt{1});
    LadderConnected connected;
    connected.sas = "12345678";
    connected.transport = 1;
    args.on_event(connected);
    store_label(*args.progress, "a.bin");
    // Sets done equal to total, so the transfer looks finished: 10 of 10 chunks and 1000 of 1000
    // bytes. The JSON test finds that 1000 again in its done event.
    args.progress->total_chunks = 10;
    args.progress->done_chunks = 10;
    args.progress->total_bytes = 1000;
    args.progress->done_bytes = 1000;
    queue_notices(*args.progress, notices);
    // The printer draws on its own schedule: wait for its output itself.
    if (!wait_for.empty() && capture && !capture->wait_for_either(wait_for))
      ADD_FAILURE() << "never saw " << wait_for;
    co_return driver_result;
  }

  // Runs one send to its end and leaves its streams in out and err. stderr_on_terminal makes the
  // capture pose as a terminal, which the drawn progress line is tested with.
  CommandResult run(const Send& send, bool stderr_on_terminal = false) {
    Cli cli{send};
    cli.json = json;
    CommandContext ctx{std::move(cli), AppSettings{}, TlsIdentity{}};
    // Copied before the command runs, yet passed to report_failure afterwards to get the usage
    // status. That works only as long as copies of a mark share one state.
    usage = ctx.usage;
    capture.emplace(stderr_on_terminal);
    // Declared after ctx and therefore destroyed first: the runtime's threads are joined while the
    // context given to run_send still exists.
    Runtime rt(2);
    auto f = asio::co_spawn(rt.executor(), run_send(ctx, send), asio::use_future);
    // The bounded wait turns a hung command into a test failure with its output kept, where
    // f.get() alone would block for good.
    const bool ready = f.wait_for(60s) == std::future_status::ready;
    // The capture is stopped before its text is read, and the text is stored before the ready
    // check, so out and err are filled on the failure path too.
    capture->stop();
    out = capture->out();
    err = capture->err();
    if (!ready) {
      ADD_FAILURE() << "send did not finish";
      return std::unexpected(Error(ErrorKind::Other, std::string("hung")));
    }
    return f.get();
  }

  // Leaving code out gives CODE26. Passing nullopt means no --code, so the code comes from
  // QUARN_CODE, or is generated when that is unset.
  Send send_of(std::vector<std::string> files, std::optional<std::string> code = CODE26) {
    Send s;
    s.file = std::move(files);
    s.path_args.code = std::move(code);
    s.path_args.conn.signal = DEFAULT_SIGNAL_URL;  // what the parser fills in
    return s;
  }
  // Creates the file as a side effect and returns its full path, so a call inside an argument list
  // is enough to make the input exist.
  std::string file(const std::string& name) {
    const auto p = dir() / name;
    quarn::test::write_bytes(p, "data");
    return p.string();
  }
  // The web seed the last send's offer names for `name`.
  std::string seed_of(const std::string& name) const {
    FileManifest m;
    m.name = name;
    // Asks for one name and so expects one URL. An empty list means there is no table at all,
    // while a table that lacks the name yields an empty string; tests rely on the difference.
    auto urls = web_seed_urls(seeds, std::span<const FileManifest>(&m, 1));
    return urls.empty() ? "(no table)" : urls[0];
  }

  std::filesystem::path dir() const { return dir_.path(); }
  quarn::testing::TempDir dir_{"quarn-send"};
  // These variables are cleared for each test, because a code or codec set in the developer's
  // shell would otherwise change what the command does.
  ScopedEnv code_env_{"QUARN_CODE", std::nullopt};
  ScopedEnv compress_env_{"QUARN_COMPRESS", std::nullopt};
  ScopedEnv turn_env_{"QUARN_TURN_URL", std::nullopt};
  // Optional because each run makes a new capture. It stays in place after the run, and
  // fake_ladder checks it before waiting on it.
  std::optional<StreamCapture> capture;
  // Grows over all runs of a test: after two sends its size is 2, and a loop that expects one call
  // per pass has to clear it.
  std::vector<DriverCall> calls;
  WebSeedTable seeds;  // the last send's
  bool json = false;  // the next run's --json
  UsageMark usage;    // the last run's
  std::vector<std::string> opened;
  std::shared_ptr<FakeIntegration> integration;
  std::vector<std::string> notices;
  std::string wait_for;
  // Starts out as success; a test assigns an error to make the driver fail at the end of its
  // session.
  Result<void> driver_result;
  std::string out, err;
};

// Returns "(ok)" for a success, so a test that expects an error text fails with a readable
// mismatch instead of reading an error that isn't there.
std::string error_of(const CommandResult& r) { return r ? "(ok)" : r.error().message; }

TEST_F(SendCmd, AGeneratedCodeIsShownBetweenEmptyLinesAndTheProgressLineIsDrawn) {
  // Holds the driver back until the progress line is visible; without this the send could finish
  // before the printer draws at all.
  wait_for = "Sending:";
  auto r = run(send_of({file("a.bin")}, std::nullopt), /*stderr_on_terminal=*/true);
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(calls.size(), 1u);
  // The expected text is built from the code the driver received, which proves that the code shown
  // is the one actually used for the room.
  const std::string code = calls[0].room_code;
  EXPECT_TRUE(testing::is_word_code(code)) << code;
  EXPECT_NE(err.find("room code (share it with the receiver):\n\n    " + code + "\n\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Sending:"), std::string::npos);
  EXPECT_EQ(out, "send complete\n");
}

TEST_F(SendCmd, AGivenCodeIsNotShown) {
  auto by_option = run(send_of({file("a.bin")}, CODE26));
  ASSERT_TRUE(by_option) << error_of(by_option);
  EXPECT_EQ(err.find("room code"), std::string::npos) << err;

  // The extra letter makes this code differ from CODE26, so the recorded call tells which source
  // was used.
  ScopedEnv env("QUARN_CODE", "Z" + CODE26);
  auto by_env = run(send_of({file("a.bin")}, std::nullopt));
  ASSERT_TRUE(by_env) << error_of(by_env);
  EXPECT_EQ(err.find("room code"), std::string::npos) << err;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].room_code, CODE26);
  EXPECT_EQ(calls[1].room_code, "Z" + CODE26);
}

TEST_F(SendCmd, ARefusedCodeEndsBeforeAnythingIsMirroredOrSent) {
  // A working integration is in place, so the empty opened below can only mean that the code was
  // checked before the mirror step began.
  integration = std::make_shared<FakeIntegration>(StorageBackend::S3, "");
  Send s = send_of({file("a.bin")}, "short");
  s.mirror_s3 = "prof";
  // "short" has 5 characters against the 26 required, and the default signal URL that send_of
  // fills in counts as a public server.
  EXPECT_EQ(error_of(run(s)), "--code is too short for a public signaling server: have 5 chars, need at least 26");
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(SendCmd, TheOfferingLineCountsTheFilesInsideFolders) {
  std::filesystem::create_directories(dir() / "fourteen" / "deeper");
  // Odd numbers go to the subfolder and even ones to the folder itself, 7 files each. A count that
  // didn't descend would report 7 instead of 14.
  for (int i = 0; i < 14; ++i)
    quarn::test::write_bytes(dir() / "fourteen" / (i % 2 ? "deeper" : "") / ("f" + std::to_string(i)), "x");
  const std::string fourteen = (dir() / "fourteen").string();
  // A folder adds its 14 files and a plain file adds 1, so one.bin plus the folder gives 15. The
  // file() calls create their files while this array is built, before the first run.
  const struct {
    std::vector<std::string> paths;
    const char* line;
  } cases[] = {
      {{fourteen}, "offering 14 file(s); waiting for the receiver's selection…\n"},
      {{file("one.bin"), fourteen}, "offering 15 file(s); waiting for the receiver's selection…\n"},
      {{file("x.bin"), file("y.bin")}, "offering 2 file(s); waiting for the receiver's selection…\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    err.clear();
    auto r = run(send_of(c.paths));
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

TEST_F(SendCmd, TheDriverGetsTheCommandLinePathsInOrder) {
  std::filesystem::create_directories(dir() / "folder");
  quarn::test::write_bytes(dir() / "folder" / "inner", "x");
  const std::string folder = (dir() / "folder").string();
  const std::string a = file("a.bin");
  Send s = send_of({folder, a});
  s.path_args.conn.wait = 30;
  // Given in megabits per second; the driver must see bytes: 50 × 1,000,000 / 8 = 6,250,000.
  s.path_args.conn.bandwidth = 50;
  s.path_args.conn.signal = "wss://hub.example/ws";
  auto r = run(s);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_NE(err.find("offering 2 file(s); waiting for the receiver's selection…\n"), std::string::npos) << err;
  ASSERT_EQ(calls.size(), 1u);
  // The offer counts the file inside the folder, but the driver gets the folder path itself,
  // unexpanded and still ahead of a.bin.
  EXPECT_EQ(calls[0].files, (std::vector<std::string>{folder, a}));
  EXPECT_EQ(calls[0].room_hold, std::chrono::nanoseconds(30s));
  EXPECT_EQ(calls[0].send_rate_cap, 6'250'000u);
  EXPECT_EQ(calls[0].signal_url, "wss://hub.example/ws");
  EXPECT_TRUE(calls[0].has_establish);
  // Connection states go to standard error.
  EXPECT_NE(err.find("connecting…\n"), std::string::npos) << err;
  EXPECT_NE(err.find("verification code (SAS): 12345678"), std::string::npos) << err;
}

// The driver's hub is the usage report's; LAN mode has none, so it names none.
TEST_F(SendCmd, LanModeGivesTheDriverNoHubToReportTo) {
  for (const bool lan : {false, true}) {
    // Keeps the size check below at one call per pass.
    calls.clear();
    Send s = send_of({file("a.bin")});
    s.path_args.conn.signal = "wss://hub.example/ws";
    s.path_args.conn.lan = lan;
    auto r = run(s);
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(calls.size(), 1u);
    // The hub stays set on the command line in both passes, so in LAN mode the empty string shows
    // that the option is overridden and not merely absent.
    EXPECT_EQ(calls[0].signal_url, lan ? "" : "wss://hub.example/ws") << lan;
    EXPECT_TRUE(calls[0].has_establish);
  }
}

TEST_F(SendCmd, WebSeedEntries) {
  Send s = send_of({file("a.bin")});
  // Each entry splits at its first equals sign, so "a=u=v" is name a with URL u=v. For a repeated
  // name the last entry wins, which leaves 2 mirrors from 3 entries.
  s.web_seed = {"a=u=v", "b=first", "b=second"};
  auto r = run(s);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_NE(err.find("advertising 2 web-seed mirror(s)\n"), std::string::npos) << err;
  EXPECT_EQ(seed_of("a"), "u=v");
  EXPECT_EQ(seed_of("b"), "second");

  // Two entries for one name count as a single mirror, and the later URL, 2, is kept.
  s.web_seed = {"c=1", "c=2"};
  ASSERT_TRUE(run(s));
  EXPECT_NE(err.find("advertising 1 web-seed mirror(s)\n"), std::string::npos) << err;
  EXPECT_EQ(seed_of("c"), "2");
  EXPECT_EQ(seed_of("a"), "");  // the table is replaced whole
}

TEST_F(SendCmd, AWebSeedWithoutEqualsSignIsRefusedAsTyped) {
  Send s = send_of({file("a.bin")});
  // One valid entry doesn't save the command: a single bad one refuses the whole line. The message
  // quotes the entry with its outer spaces, untrimmed.
  s.web_seed = {"ok=u", " no equals "};
  EXPECT_EQ(error_of(run(s)), "--web-seed must be NAME=URL, got ' no equals '");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(seed_of("ok"), "(no table)");
}

TEST_F(SendCmd, MirrorUploadsRegularFilesAndSkipsFolders) {
  // The slashes around the prefix are there to be trimmed: the uploaded key must be drops/a.bin,
  // without a leading or a doubled slash.
  integration = std::make_shared<FakeIntegration>(StorageBackend::S3, "/drops/");
  std::filesystem::create_directories(dir() / "folder");
  const std::string folder = (dir() / "folder").string();
  const std::string a = file("a.bin");
  Send s = send_of({folder, a});
  s.mirror_s3 = "prof";
  // A typed seed and a mirrored file end up in one table, hence the 2 mirrors advertised below.
  s.web_seed = {"extra=https://mirror.example/x"};
  auto r = run(s);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(opened, std::vector<std::string>{"prof"});
  EXPECT_NE(err.find("note: --mirror-s3 skips '" + folder + "' (folders aren't mirrored yet)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nmirroring 1 file(s) to S3 'prof'…\n"), std::string::npos) << err;
  ASSERT_EQ(integration->uploads.size(), 1u);
  EXPECT_EQ(integration->uploads[0], std::pair(a, std::string("drops/a.bin")));
  // One presign call for the one uploaded file, with a lifetime of 86,400 seconds, which is 24
  // hours.
  EXPECT_EQ(integration->lifetimes, std::vector<std::chrono::seconds>{86'400s});
  // The full signed link does reach the driver's table; the checks below are about the terminal
  // output only.
  EXPECT_EQ(seed_of("a.bin"), "https://bucket.example/drops/a.bin?X-Amz-Signature=secret");
  EXPECT_NE(err.find("advertising 2 web-seed mirror(s)\n"), std::string::npos) << err;
  // The presigned link is a bearer link: it never shows.
  EXPECT_EQ(err.find("X-Amz-Signature"), std::string::npos);
  EXPECT_EQ(out.find("X-Amz-Signature"), std::string::npos);
}

// A named path that is not there, or is no file or folder, refuses the command line (status 2),
// with the reason of the first in the order given.
TEST_F(SendCmd, APathThatCannotBeSentIsRefusedBeforeTheCodeIsShown) {
  const std::string missing = (dir() / "missing.bin").string();
  const std::string pipe = (dir() / "pipe").string();
  // A named pipe exists but is neither a regular file nor a folder, so it tests the type check
  // rather than the existence check.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string a = file("a.bin");
  struct Case {
    std::vector<std::string> files;
    std::string error;
    int status;
  };
  // A good path ahead of a bad one doesn't help, and with two bad paths the first one supplies the
  // message: missing before pipe gives the missing-file text.
  const Case cases[] = {
      {{a, missing}, missing + ": No such file or directory", EXIT_USAGE},
      {{a, pipe}, pipe + ": not a regular file", EXIT_USAGE},
      {{missing, pipe}, missing + ": No such file or directory", EXIT_USAGE},
      {{"/dev/null"}, "/dev/null: not a regular file", EXIT_USAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Without a given code the command would generate and show one, so the absence of "room code"
    // proves that the paths are checked earlier.
    auto r = run(send_of(c.files, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(error_of(r), c.error);
    ::testing::internal::CaptureStderr();
    // The usage status comes from the mark that run() copied. The call's own stderr text is
    // captured and dropped to keep the test log quiet.
    EXPECT_EQ(report_failure(r.error(), Output(), usage), c.status);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(err.find("room code"), std::string::npos) << err;
    EXPECT_EQ(err.find("offering"), std::string::npos) << err;
  }
}

TEST_F(SendCmd, MirrorRefusals) {
  std::filesystem::create_directories(dir() / "folder");
  const std::string folder = (dir() / "folder").string();
  const std::string a = file("a.bin");

  // Each part installs a new fake, so its uploads list starts empty and a check on it speaks for
  // that part alone.
  integration = std::make_shared<FakeIntegration>(StorageBackend::S3, "");
  Send only_folder = send_of({folder});
  only_folder.mirror_s3 = "prof";
  // The folder is skipped as in a normal mirror, and with nothing left the command fails instead
  // of sending without a mirror.
  EXPECT_EQ(error_of(run(only_folder)), "--mirror-s3: no regular files to mirror");

  // The integration opens fine but is of the wrong kind; the empty uploads list shows that the
  // kind is checked before any file moves.
  integration = std::make_shared<FakeIntegration>(StorageBackend::GoogleDrive, "");
  Send drive = send_of({a});
  drive.mirror_s3 = "drive";
  EXPECT_EQ(error_of(run(drive)), "web-seed mirroring needs an S3 backend (presigned URLs)");
  EXPECT_TRUE(integration->uploads.empty());

  integration = std::make_shared<FakeIntegration>(StorageBackend::S3, "");
  // The same Send is used again with an S3 fake: its name "drive" has no influence on the backend,
  // which the fake decides.
  integration->fail_upload = true;
  EXPECT_EQ(error_of(run(drive)), "upload stalled (no bytes moved for 2 minutes)");

  // The byte 0xff never occurs in valid UTF-8. The good file comes first in the list, yet nothing
  // is uploaded, so all names are checked before the first upload.
  const std::string bad_name = file("bad\xff.bin");
  Send bad = send_of({a, bad_name});
  bad.mirror_s3 = "prof";
  integration = std::make_shared<FakeIntegration>(StorageBackend::S3, "");
  EXPECT_EQ(error_of(run(bad)), "bad file name: " + bad_name);
  EXPECT_TRUE(integration->uploads.empty());

  // With no fake set, the service installed by SetUp answers with a not-found error for the name.
  integration = nullptr;
  EXPECT_EQ(error_of(run(drive)), "no integration named 'drive'");
  // Covers all five runs above, because calls is never cleared here: no failed mirror let the
  // driver start.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(seed_of("a.bin"), "(no table)");
}

TEST_F(SendCmd, WithoutASavedIntegrationOfThatNameTheMirrorFailsBeforeAnyUpload) {
  // Replaces SetUp's services with the ladder alone and leaves open_integration at its default, so
  // the command's own lookup answers. Its message has the `quarn s3 ls` hint that the fake's
  // lacks.
  set_send_services({.ladder = [this](SendLadderArgs args) { return fake_ladder(std::move(args)); }});
  Send s = send_of({file("a.bin")});
  s.mirror_s3 = "prof";
  const std::string e = error_of(run(s));
  EXPECT_EQ(e, "no integration named 'prof' (see `quarn s3 ls`)");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(err.find("mirroring"), std::string::npos) << err;
}

TEST_F(SendCmd, HumanOutputHoldsOnlyTheCompletionLineAndNotesGoToStandardError) {
  notices = {"first notice", "second notice"};
  auto r = run(send_of({file("a.bin")}));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(out, "send complete\n");
  EXPECT_NE(err.find("note: first notice\nnote: second notice\n"), std::string::npos) << err;
}

TEST_F(SendCmd, JsonOutputHoldsTheEventsAndEndsWithTheDoneEvent) {
  json = true;
  notices = {"n1"};
  // Keeps the driver alive until a progress event has been printed; a run this short could
  // otherwise end without one.
  wait_for = R"("event":"progress")";
  auto r = run(send_of({file("a.bin"), file("b.bin")}));
  ASSERT_TRUE(r) << error_of(r);
  std::vector<json::Value> events;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    // Every event, the last included, must end in a newline, so a line cut short fails here and
    // not in the parser.
    ASSERT_NE(end, std::string::npos) << out;
    auto v = json::parse(std::string_view(out).substr(start, end - start));
    ASSERT_TRUE(v) << out;
    events.push_back(std::move(*v));
    start = end + 1;
  }
  auto kind = [](const json::Value& v) { return *v.as_object()->find("event")->as_string(); };
  // At least connected, file, progress and done. The size is also what makes events[0] and the
  // middle loop meaningful.
  ASSERT_GE(events.size(), 4u) << out;
  EXPECT_EQ(kind(events[0]), "connected");
  bool saw_file = false, saw_progress = false;
  // Looks at the events between the first and the last only; writing i + 1 < size avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    saw_file |= kind(events[i]) == "file";
    saw_progress |= kind(events[i]) == "progress";
  }
  EXPECT_TRUE(saw_file && saw_progress) << out;
  // bytes is the fake's 1000, and paths is 2 for the two files on the command line. The notice
  // appears in this event and also on standard error.
  EXPECT_EQ(json::to_string(events.back()),
            R"({"bytes":1000,"event":"done","notices":["n1"],"paths":2,"role":"send"})");
  EXPECT_EQ(out.find("send complete"), std::string::npos);
  EXPECT_NE(err.find("note: n1\n"), std::string::npos);
}

TEST_F(SendCmd, ADriverFailureEndsTheCommandWithItsText) {
  // The fake still connects, shows progress and queues its notice before it returns this error, so
  // the missing note below results from the failure itself.
  driver_result = fail(ErrorKind::Io, "peer closed the session");
  notices = {"unseen"};
  EXPECT_EQ(error_of(run(send_of({file("a.bin")}))), "peer closed the session");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.find("note: unseen"), std::string::npos);
}

TEST_F(SendCmd, AnExplicitCodecBeatsTheEnvironment) {
  ScopedEnv env("QUARN_COMPRESS", "lz4:max");
  // No codec option in the first run, so the environment's lz4:max applies; the second run sets
  // both options and must ignore the variable completely.
  Send s = send_of({file("a.bin")});
  ASSERT_TRUE(run(s));
  s.path_args.conn.compress = CompressCodec::Zstd;
  s.path_args.conn.compress_level = CompressLevel::Fast;
  ASSERT_TRUE(run(s));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].compression, (CompressionChoice{Codec::Lz4, quarn::CompressLevel::Max}));
  EXPECT_EQ(calls[1].compression, (CompressionChoice{Codec::Zstd, quarn::CompressLevel::Fast}));
}

TEST(SendEstablish, TheProductionStepReportsAHubItCannotReach) {
  // A loopback port nobody listens on: the real establishment runs and fails with its own text.
  quarn::ConnectOptions options;
  // The helper supplies a free port, so the connection attempt is refused locally and the test
  // needs no outside network.
  const std::string hub = "ws://127.0.0.1:" + std::to_string(quarn::testing::free_tcp_port()) + "/ws";
  EstablishFn establish = send_establish(options, hub, TlsIdentity{});
  ConnectRequest request;
  request.room_code = CODE26;
  request.room_hold = 5s;
  Runtime rt(2);
  auto f = asio::co_spawn(rt.executor(), establish(std::move(request)), asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto session = f.get();
  ASSERT_FALSE(session);
  // The message must name the address that was tried, so a user can see which hub was out of
  // reach.
  EXPECT_NE(session.error().message.find("127.0.0.1"), std::string::npos) << session.error().message;
  // Nothing listens there: the kind says so, and the send gives up on it at once.
  EXPECT_EQ(session.error().kind, ErrorKind::Unreachable);
}

TEST(CodeCmd, PrintsAFreshCodeOnStandardOutput) {
  StreamCapture base32_capture(false);
  // The false call prints the base32 form and the true call the word form; the output is split at
  // the first newline to check each by itself.
  ASSERT_TRUE(run_code(Code{false}));
  ASSERT_TRUE(run_code(Code{true}));
  base32_capture.stop();
  const std::string out = base32_capture.out();
  const std::size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string base32 = out.substr(0, nl);
  // 30 base32 characters at 5 bits each make 150 bits, and the length is above the 26 characters
  // that send requires.
  EXPECT_EQ(base32.size(), 30u);
  EXPECT_EQ(base32.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << base32;
  const std::string words = out.substr(nl + 1);
  ASSERT_TRUE(words.ends_with("\n"));
  // The first newline is also the last character, so the word code takes exactly one line and
  // nothing follows it.
  EXPECT_EQ(words.find('\n'), words.size() - 1);
  EXPECT_TRUE(testing::is_word_code(words.substr(0, words.size() - 1))) << words;
  EXPECT_EQ(base32_capture.err(), "");
}

}  // namespace
}  // namespace quarn::cli

// `quarn batch`: the queue file, the validation before any transfer, and the jobs in order.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/commands/batch.hpp"
#include "cli/commands/send.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "cli/tests/stream_capture.hpp"
#include "core/error_class.hpp"
#include "core/runtime.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/version.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn::test::ScopedEnv;
using testing::StreamCapture;

// Tests the queue parser alone and then the whole batch command, with the transfer replaced by a
// scripted ladder. run_queue writes the text to a temporary file and passes it to run_path, which
// runs the command and leaves the captured streams in out and err. The ladder adds each room code
// to calls, which is not cleared between runs, so it shows everything one test started. CODE26 has
// exactly the minimum length of 26 characters that the public hub demands.
const std::string CODE26 = "abcdefghijklmnopqrstuvwxyz";

// Both arguments are pasted in unescaped, and files must already be JSON text: job("c", "[]")
// gives {"code":"c","files":[]}.
std::string job(const std::string& code, const std::string& files) {
  return R"({"code":")" + code + R"(","files":)" + files + "}";
}

// Flattens either outcome into one string, so a table can hold both. Each file ends in a comma and
// each job in a semicolon, which keeps a job without files visible as "c2:;".
std::string parse_outcome(std::string_view text) {
  auto jobs = parse_batch_queue(text);
  if (!jobs) return jobs.error().text();
  std::string out;
  for (const BatchJob& j : *jobs) {
    out += j.code + ":";
    for (const std::string& f : j.files) out += f + ",";
    out += ";";
  }
  return out;
}

TEST(BatchQueue, ParsesJobsAndRefusesWhatIsNotAJobList) {
  struct Case {
    std::string text, expected;
  };
  // Fields may come in either order and unknown ones are ignored. A value of the wrong type is
  // reported at its first character, a missing field one column past the object's closing brace:
  // in [{"code":"c"}] the brace is column 13 and the message says 14. An empty list parses here,
  // and the command refuses it later.
  const Case cases[] = {
      {R"([{"code":"c1","files":["a","b"]},{"files":[],"code":"c2","note":{"x":[1]}}])", "c1:a,b,;c2:;"},
      {"[]", ""},
      {" [ ] \n", ""},
      {R"({"code":"c","files":["a"]})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"files":["a"]}])", "missing field `code` at line 1 column 17"},
      {R"([{"code":"c"}])", "missing field `files` at line 1 column 14"},
      {R"([{"code":"c","files":["a"],"files":["b"]}])", "duplicate field `files` at line 1 column 36"},
      {R"([{"code":5,"files":["a"]}])", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"([{"code":"c","files":"a"}])", "invalid type: string \"a\", expected a sequence at line 1 column 22"},
      {R"([["c",["a"]]])", "invalid type: sequence, expected struct BatchJob at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;

  // Syntax errors carry the reader's own text with its position.
  for (std::string_view bad : {"[{\"code\":\"c\",\n\"files\":[\"a\",]}]", "[", "[] x"}) {
    // The expected text is taken from json::parse itself, so the test does not fix its wording,
    // only that the queue parser passes it on unchanged.
    auto whole = json::parse(bad);
    ASSERT_FALSE(whole) << bad;
    EXPECT_EQ(parse_outcome(bad), whole.error().text()) << bad;
    EXPECT_NE(whole.error().text().find(" at line "), std::string::npos) << whole.error().text();
  }
}

class BatchCmd : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // Stands in for the real transfer. The code is recorded first, so calls.size() is the number
    // of the current job counted from 1. The byte count is derived from it, giving 100, 200 and
    // 300 for three jobs.
    set_send_services({.ladder = [this](SendLadderArgs args) -> asio::awaitable<Result<void>> {
      calls.push_back(args.room_code);
      args.progress->done_bytes = 100 * calls.size();
      // The scripted failure stands for the hub's refusal, read where its text arrives.
      if (calls.size() == fail_at) co_return std::unexpected(reported_error(ErrorKind::Io, failure));
      co_return Result<void>{};
    }});
  }
  void TearDown() override {
    set_send_services({});
    LocalStateTest::TearDown();
  }

  CommandResult run_queue(const std::string& text) {
    quarn::test::write_bytes(queue_path(), text);
    return run_path(queue_path());
  }
  // Runs the command on a queue file that need not exist, which lets a test check the read error
  // too.
  CommandResult run_path(const std::string& path) {
    Batch batch;
    batch.queue = path;
    batch.conn.signal = DEFAULT_SIGNAL_URL;  // what the parser fills in
    Cli cli{batch};
    cli.json = json;
    CommandContext ctx{std::move(cli), AppSettings{}, TlsIdentity{}};
    StreamCapture capture(false);
    Runtime rt(2);
    auto f = asio::co_spawn(rt.executor(), run_batch(ctx, batch), asio::use_future);
    // The bounded wait turns a batch that hangs into a test failure. Without it, f.get() would
    // block for good.
    const bool ready = f.wait_for(60s) == std::future_status::ready;
    // The capture ends before ADD_FAILURE, so that the failure message reaches the real output.
    capture.stop();
    out = capture.out();
    err = capture.err();
    if (!ready) {
      ADD_FAILURE() << "batch did not finish";
      return std::unexpected(Error(ErrorKind::Other, std::string("hung")));
    }
    return f.get();
  }
  std::string queue_path() const { return (dir() / "queue.json").string(); }
  // The first letter tells the codes apart and shows the order of the calls. The jobs have 2, 1
  // and 1 files, which the path counts in the tests rely on.
  std::string three_jobs() const {
    return "[" + job("A" + CODE26, R"(["a","b"])") + "," + job("B" + CODE26, R"(["c"])") + "," +
           job("C" + CODE26, R"(["d"])") + "]";
  }

  std::filesystem::path dir() const { return dir_.path(); }
  quarn::testing::TempDir dir_{"quarn-batch"};
  ScopedEnv turn_env_{"QUARN_TURN_URL", std::nullopt};
  std::vector<std::string> calls;
  // Number of the job that fails, counted from 1. Zero matches no job, so all of them succeed.
  std::size_t fail_at = 0;
  bool json = false;  // the invocation's --json
  std::string failure = "peer went away";
  std::string out, err;
};

// Success reads as "(ok)", so a refusal that did not happen shows up as a plain text mismatch.
std::string error_of(const CommandResult& r) { return r ? "(ok)" : r.error().message; }

TEST_F(BatchCmd, RefusalsBeforeAnyTransfer) {
  struct Case {
    std::string text, expected;
  };
  const std::string path = queue_path();
  // Several rows put valid jobs before the bad one. Since no transfer may start, the whole queue
  // has to be checked before the first job runs. The code beginning with "t#" has 28 characters,
  // so it is refused for its prefix and not its length.
  const Case cases[] = {
      {"[]", "batch queue is empty"},
      {job(CODE26, R"(["a"])"), "parse " + path + ": invalid type: map, expected a sequence at line 1 column 1"},
      {"[" + job(CODE26, R"(["a"])") + "," + job(CODE26, R"(["b"])") + "," + job(std::string(25, 'k'), R"(["c"])") + "]",
       "job 3: --code is too short for a public signaling server: have 25 chars, need at least 26"},
      {"[" + job("t#" + CODE26, R"(["a"])") + "]",
       "job 1: that is a quarntag rendezvous token, not a room code — the offer flow uses it for you "
       "(`quarn tag offers accept <id>`)"},
      {"[" + job(CODE26, R"(["a"])") + "," + job(CODE26, "[]") + "]", "job 2: no files"},
      {R"([{"code":")" + CODE26 + R"("}])", "parse " + path + ": missing field `files` at line 1 column 39"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(run_queue(c.text)), c.expected) << c.text;
    EXPECT_EQ(out, "");
  }
  // One check after the loop covers all rows, because calls keeps growing across runs.
  EXPECT_TRUE(calls.empty());

  const std::string missing = (dir() / "nope.json").string();
  EXPECT_EQ(error_of(run_path(missing)), "read " + missing + ": No such file or directory");
}

TEST_F(BatchCmd, JobsRunInOrderWithTheirLines) {
  auto r = run_queue(three_jobs());
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(calls, (std::vector<std::string>{"A" + CODE26, "B" + CODE26, "C" + CODE26}));
  EXPECT_EQ(out, "[batch 1/3] done\n[batch 2/3] done\n[batch 3/3] done\nbatch complete (3 jobs)\n");
  // The line that announces a job goes to stderr and the one that reports it done goes to stdout,
  // so the two are checked separately.
  const std::size_t first = err.find("[batch 1/3] code A" + CODE26 + " — offering 2 path(s)…\n");
  const std::size_t third = err.find("[batch 3/3] code C" + CODE26 + " — offering 1 path(s)…\n");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_NE(third, std::string::npos) << err;
  EXPECT_LT(first, third);
}

TEST_F(BatchCmd, JsonEventsPerJobAndForTheBatch) {
  json = true;
  auto r = run_queue(three_jobs());
  ASSERT_TRUE(r) << error_of(r);
  // With --json stdout carries one object per line and none of the text lines. The bytes are the
  // progress values set by the scripted ladder, and the closing event has the role "batch" in
  // place of "send".
  EXPECT_EQ(out,
            R"({"bytes":100,"event":"done","job":1,"jobs":3,"paths":2,"role":"send"})"
            "\n"
            R"({"bytes":200,"event":"done","job":2,"jobs":3,"paths":1,"role":"send"})"
            "\n"
            R"({"bytes":300,"event":"done","job":3,"jobs":3,"paths":1,"role":"send"})"
            "\n"
            R"({"event":"done","jobs":3,"role":"batch"})"
            "\n");
}

TEST_F(BatchCmd, AFailedJobStopsTheBatch) {
  fail_at = 2;
  EXPECT_EQ(error_of(run_queue(three_jobs())), "batch stopped at job 2: peer went away");
  // Two calls mean that the third job was not started. The line for job 1 stays, and no completion
  // line follows.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(out, "[batch 1/3] done\n");
}

TEST_F(BatchCmd, AVersionMismatchOfTheDriverExitsWithThree) {
  fail_at = 1;
  failure = "hub refused the join: version mismatch (client too old)";
  const CommandResult r = run_queue(three_jobs());
  EXPECT_EQ(error_of(r), "batch stopped at job 1: " + failure);
  // Reading error() from a result that holds a value is undefined, so success has to be ruled out
  // first.
  ASSERT_FALSE(r);
  StreamCapture quiet(false);
  // The error now carries the batch prefix in front of the hub's text, and it must still be
  // classed as a version mismatch, which gives status 3. The capture around the call keeps the
  // printed report out of the test output.
  const int status = report_failure(r.error(), Output(), UsageMark());
  quiet.stop();
  EXPECT_EQ(status, 3);
}

}  // namespace
}  // namespace quarn::cli

// The fan-out host end to end on loopback: the application's records and runtime, the real hub
// program, and real command-line receivers sharing one code.

#include "gui/transfer/fanout_host.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/tests/fanout_retry_table.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "core/env.hpp"
#include "gui/transfer/session_driver.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sanitizer_reports.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::TempDir;

// The host and its receivers meet only because they all pass this one code; in the refused case a
// rival sender takes it first.
constexpr const char* CODE = "gui-fanout-test-code-0123456789-abcdef";

// A use-after-free seen once here under load, its cause not yet found: the next report is kept in
// build/artefacts/sanitizers/ with the test that ran.
const bool fanout_reports_kept = (quarn::testing::keep_sanitizer_reports(), true);

// A session still running when the test ends is cancelled and waited for: what it holds lives on
// the runtime, which goes with the application.
void end_session(const std::shared_ptr<jobs::JobHandle>& handle, const boost::asio::any_io_executor& executor) {
  // A null handle, left by a test that stopped before starting a job, casts to null as well, so
  // there is nothing to wait for.
  auto job = std::dynamic_pointer_cast<TransferJob>(handle);
  if (!job) return;
  // The cancel only asks. The job's end is awaited on the runtime and handed to this thread as a
  // future, and the 60 s bound turns a stuck job into a failed expectation instead of a hang.
  job->cancel();
  auto ended = boost::asio::co_spawn(executor, job->finished(), boost::asio::use_future);
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}


// A hub child process on loopback together with the port it really listens on. The first test
// drops it in mid-run to make the lobby lose its connection.
struct HubProcess {
  std::unique_ptr<hub::testing::HubChild> child;
  std::uint16_t port = 0;

  // Port 0 lets the system pick a free one. A restart passes the earlier port, because a running
  // host keeps dialling the URL it was given.
  explicit HubProcess(std::uint16_t wanted = 0) {
    child = std::make_unique<hub::testing::HubChild>(std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(wanted)});
    // Waiting for the banner means the hub is listening once the constructor returns. A missing
    // banner leaves port 0, which the tests check before they use the URL.
    port = hub::testing::banner_port(child->wait_for_err("quarn-signal listening on ")).value_or(0);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

class FanoutHost : public ::testing::Test {
 protected:
  FanoutHost() : recorder_(app().repaint) {
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the catalog is built from it.
    std::ofstream(dir_.path() + "/a.bin") << std::string(6'000'000, 'f');
    auto added = build_send_catalog(*app().send_catalog, dir_.path() + "/a.bin");
    EXPECT_TRUE(added);
    if (added) {
      EXPECT_TRUE(run_hash_pool(app().send_catalog, added->jobs));
    }
  }
  // This body runs before any member is destroyed, so the runtime, the mutex and the pause list
  // that the sleep seam uses are still there while the job winds down.
  ~FanoutHost() override {
    end_session(job_, app().runtime->executor());
  }

  GuiApp& app() { return frames_.app(); }

  SessionRequest request(const std::string& url) {
    SessionRequest r;
    r.role = SessionRole::Host;
    r.options.fanout = true;
    r.signal_url = url;
    r.code = CODE;
    r.progress = app().progress;
    r.status = app().transfer;
    // The reset and the new epoch are one step on the record. If the epoch was 4 it becomes 5, and
    // a write_status call still carrying 4 writes nothing. Resetting the state also keeps a wait
    // for SESSION_FAILED from being met by the previous hosting's failure.
    r.epoch = app().transfer.with([](SessionStatus& s) {
      s = SessionStatus{.epoch = s.epoch + 1, .state = SESSION_CONNECTING};
      return s.epoch;
    });
    r.repaint = app().repaint;
    r.files = app().send_catalog;
    r.transfer_peer = app().transfer_peer;
    return r;
  }

  // The pause between lobbies, recorded with the status text it began under and kept short.
  FanoutSeams seams() {
    FanoutSeams s;
    s.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      {
        // The lock is confined to this block so that it is released before the coroutine suspends
        // on the timer.
        std::lock_guard lock(mu_);
        pauses_.emplace_back(d, app().transfer.copy().status_text);
      }
      // The length asked for is only recorded; the real pause is 200 ms, so growing back-offs
      // don't slow the test.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
      boost::system::error_code ec;
      // A cancelled timer reports through the error code instead of throwing, so a cancel during
      // the pause ends it quietly.
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    };
    return s;
  }

  // Blocks the test thread until the status satisfies the predicate or the bound runs out; the
  // result says which.
  bool wait_for(const std::function<bool(const SessionStatus&)>& pred, std::chrono::milliseconds bound = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // The count is read before the status, so a frame request that lands between the look and
      // the wait is still newer than the count.
      const std::uint64_t seen = recorder_.posts();
      if (pred(app().transfer.copy())) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      // Each wait is cut to the time left, at most 1 s: with 180 s left it is 1 s, with 300 ms
      // left it is 300 ms. The regular second look also serves predicates that read something
      // other than the status, such as the pause list.
      recorder_.wait_for_post_after(seen, std::min<std::chrono::milliseconds>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(left), 1s));
    }
  }

  // `quarn recv` of the code into a folder of its own, on a thread.
  std::future<quarn::testing::CommandResult> receive(const std::string& url, const std::string& out,
                                                     std::vector<std::string> extra = {}) {
    std::filesystem::create_directories(out);
    // The receivers share one home and configuration root, separate from the test's own folder,
    // and their STUN address points at loopback.
    std::map<std::string, std::string> env = {{"HOME", peer_.path()},
                                              {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                              {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
    std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "recv", "--signal", url, "--code", CODE, "--out", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The arguments are captured by copy because they are locals of this call. A future from
    // std::async also blocks in its destructor, so dropping it early still waits for the command.
    return std::async(std::launch::async, [=] { return quarn::testing::run_command(argv, env, 240s); });
  }

  // Declared ahead of the application, so the overrides are in place when it is made and are
  // lifted only after it is gone.
  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  TempDir dir_{"quarn-gui-fanout"};
  TempDir peer_{"quarn-gui-fanout-peer"};
  // Must stay above the recorder, whose initialiser takes the repaint handle from this
  // application.
  testing::GuiFrames frames_;
  testing::RepaintRecorder recorder_;
  // Held by the fixture, not by the test body, so the destructor can end the job even when an
  // ASSERT returns early.
  std::shared_ptr<jobs::JobHandle> job_;
  // Guards the pause list, which the sleep seam fills from the runtime while the test thread reads
  // it.
  std::mutex mu_;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pauses_;
};

TEST_F(FanoutHost, ReceiversGetRowsOfTheirOwnUntilTheLobbyEnds) {
  auto hub = std::make_unique<HubProcess>();
  ASSERT_NE(hub->port, 0);
  const std::uint16_t port = hub->port;
  job_ = run_fanout_host(request(hub->url()), app().runtime->executor(), seams());

  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.status_text == "waiting for receivers…"; }));
  SessionStatus s = app().transfer.copy();
  EXPECT_EQ(s.state, SESSION_CONNECTED);
  EXPECT_EQ(s.route, "");
  EXPECT_TRUE(s.receivers.empty());
  EXPECT_TRUE(s.started_at);
  // The optional must hold a zero, not be empty: the count exists as soon as the lobby is open.
  EXPECT_EQ(s.fanout_bytes, std::optional<std::uint64_t>(0));

  // Two receivers, one after the other joined; the same program twice is two receivers.
  auto first = receive(hub->url(), dir_.path() + "/out1");
  // Waiting for the first row before starting the second receiver fixes the join order, which the
  // later check of the first tag depends on.
  ASSERT_TRUE(wait_for([](const SessionStatus& st) { return st.receivers.size() == 1; }));
  auto second = receive(hub->url(), dir_.path() + "/out2");
  ASSERT_TRUE(wait_for([](const SessionStatus& st) { return st.receivers.size() == 2; }));
  s = app().transfer.copy();
  EXPECT_EQ(s.status_text, "");
  EXPECT_EQ(s.state, SESSION_CONNECTED);
  EXPECT_NE(s.receivers[0].tag, s.receivers[1].tag);
  for (const ReceiverRow& row : s.receivers) {
    EXPECT_EQ(row.sas.size(), 8u);
    EXPECT_FALSE(row.relayed);
  }
  const std::string first_tag = s.receivers[0].tag;

  for (auto* done : {&first, &second}) {
    const quarn::testing::CommandResult r = done->get();
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  EXPECT_EQ(quarn::testing::read_file_text(dir_.path() + "/out1/a.bin"), std::string(6'000'000, 'f'));
  EXPECT_EQ(quarn::testing::read_file_text(dir_.path() + "/out2/a.bin"), std::string(6'000'000, 'f'));
  // Finished receivers keep their rows, in join order, and their rates fall to nothing.
  ASSERT_TRUE(wait_for([](const SessionStatus& st) {
    // The size is tested first so that the two indexes are never evaluated on a shorter list.
    return st.receivers.size() == 2 && st.receivers[0].bytes_per_sec == 0.0 && st.receivers[1].bytes_per_sec == 0.0;
  }));
  EXPECT_EQ(app().transfer.copy().receivers[0].tag, first_tag);

  // The hub goes: the rows go, the reason shows, and the lobby is back once the hub is.
  hub.reset();
  // Waits on the recorded pause, not on the status: the seam stores the text together with the
  // pause, so the reason can be checked even after the status moves on.
  ASSERT_TRUE(wait_for([&](const SessionStatus&) {
    std::lock_guard lock(mu_);
    return !pauses_.empty();
  }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(pauses_[0].second, "reconnecting… (signal closed: fanout lobby connection lost)");
    EXPECT_EQ(pauses_[0].first, 1s);  // the lobby had receivers: the back-off starts again
  }
  s = app().transfer.copy();
  EXPECT_TRUE(s.receivers.empty());
  EXPECT_TRUE(s.fanout_bytes);  // the host's count outlives the lobby
  hub = std::make_unique<HubProcess>(port);
  ASSERT_EQ(hub->port, port);
  ASSERT_TRUE(wait_for([](const SessionStatus& st) {
    return st.state == SESSION_CONNECTED && st.status_text == "waiting for receivers…";
  }));
  auto third = receive(hub->url(), dir_.path() + "/out3");
  const quarn::testing::CommandResult r = third.get();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Only the third receiver has a row: the earlier two belonged to the lobby that ended.
  EXPECT_EQ(app().transfer.copy().receivers.size(), 1u);
}

TEST_F(FanoutHost, ACodeTheHubWillNotTakeEndsTheHosting) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  // A one-receiver host holds the code first: the hub refuses the lobby's seat.
  std::map<std::string, std::string> env = {{"HOME", peer_.path()},
                                            {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                            {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  quarn::testing::ChildProcess sender({quarn::testing::program_path("quarn"), "send", "--signal", hub.url(), "--code", CODE, "--wait", "120",
                                       dir_.path() + "/a.bin"},
                                      dir_.path() + "/sender.log", env);
  const std::string seated = "\"role\":\"sender\"";
  // The host starts only after the hub has logged the sender's seat; otherwise the two would race
  // for the code and the refusal could fall on the sender. Searching the returned text again tells
  // a real match from a wait that ran out.
  ASSERT_NE(hub.child->wait_for_err(seated, 120s).find(seated), std::string::npos);
  job_ = run_fanout_host(request(hub.url()), app().runtime->executor(), seams());
  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_FAILED; }));
  EXPECT_TRUE(app().transfer.copy().status_text.starts_with("signal: ")) << app().transfer.copy().status_text;
  std::lock_guard lock(mu_);
  // No pause was asked for, so the refusal was treated as final and not as something to retry.
  EXPECT_TRUE(pauses_.empty());
}

// Runs the hosting once per table row with a scripted join that always fails, so the kinds of
// failure alone decide between another pause and the end.
TEST_F(FanoutHost, TheHostingWaitsOrEndsByTheKindOfEachLobbysEnd) {
  for (const auto& row : quarn::testing::fanout_retry_rows()) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu_);
      pauses_.clear();
    }
    auto joins = std::make_shared<std::atomic<std::size_t>>(0);
    FanoutSeams s = seams();
    s.lobby.join = [joins, ends = row.ends](std::string, std::string) -> boost::asio::awaitable<Result<SignalClient>> {
      // Join n takes end n. With three ends, joins 0, 1 and 2 use them in turn, and an unexpected
      // fourth would repeat the last one and show up in the join count below instead of throwing
      // out of range.
      const ErrorKind kind = ends.at(std::min(joins->fetch_add(1), ends.size() - 1));
      co_return fail(kind, quarn::testing::fanout_end_text(kind));
    };
    job_ = run_fanout_host(request("ws://127.0.0.1:9/ws"), app().runtime->executor(), s);
    ASSERT_TRUE(wait_for([](const SessionStatus& st) { return st.state == SESSION_FAILED; }));
    EXPECT_EQ(app().transfer.copy().status_text, quarn::testing::fanout_end_text(row.ends.back()));
    EXPECT_EQ(joins->load(), row.ends.size());
    std::lock_guard lock(mu_);
    // Checked with ASSERT because the loop below indexes both lists by the number of pauses.
    ASSERT_EQ(pauses_.size(), row.waits.size());
    for (std::size_t i = 0; i < pauses_.size(); ++i) {
      EXPECT_EQ(pauses_[i].first, row.waits[i]) << i;
      // Pause i follows failed join i, so its text must carry that join's reason.
      EXPECT_EQ(pauses_[i].second, "reconnecting… (" + quarn::testing::fanout_end_text(row.ends[i]) + ")") << i;
    }
  }
}

// Goes through the general session entry point with no seams; the request's fanout option is what
// should lead it to the lobby.
TEST_F(FanoutHost, TheDriverRunsTheFanOutRoleWhenAsked) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  job_ = run_send_session(request(hub.url()), app().runtime->executor());
  ASSERT_NE(job_, nullptr);
  EXPECT_TRUE(wait_for([](const SessionStatus& s) { return s.status_text == "waiting for receivers…"; }));
}

}  // namespace
}  // namespace quarn::gui

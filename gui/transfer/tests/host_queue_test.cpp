// The frame's transfer notices and host queue: banked jobs hosted one after another through the
// real hub program, each taken by its own command-line receiver, and the cases that leave the
// queue where it is.

#include "gui/transfer/host_queue.hpp"

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "core/env.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::TempDir;


// A session still running when the test ends is cancelled and waited for: what it holds lives on
// the runtime, which goes with the application.
void end_session(const std::shared_ptr<jobs::JobHandle>& handle, const boost::asio::any_io_executor& executor) {
  // A null handle, or one that is not a TransferJob, casts to null and returns here, so a test
  // that never started a session can still be torn down through this call.
  auto job = std::dynamic_pointer_cast<TransferJob>(handle);
  if (!job) return;
  job->cancel();
  // The coroutine runs on the executor while this thread blocks on the future. If the job has not
  // finished after 60 seconds the test is marked failed, but teardown goes on.
  auto ended = boost::asio::co_spawn(executor, job->finished(), boost::asio::use_future);
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Member order matters: the environment override and the directories are built before the
// application frames and outlive them, and the recorder, which takes the application's repaint,
// comes last.
class HostQueue : public ::testing::Test {
 protected:
  HostQueue() : recorder_(app().repaint) {}
  ~HostQueue() override {
    // A destructor body runs before any member is destroyed, so the application and its runtime
    // still exist while the session winds down and the status lets go of its connection.
    end_session(app().transfer_task, app().runtime->executor());
    app().transfer.with([](SessionStatus& s) { s.connection.reset(); });
  }

  GuiApp& app() { return frames_.app(); }

  // A send list of one file named for the job.
  std::shared_ptr<SharedCatalog> catalog_of(const std::string& name) {
    const std::string path = dir_.path() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the catalog is built from the path.
    std::ofstream(path) << "the file " << name;
    auto catalog = new_shared_catalog();
    auto added = build_send_catalog(*catalog, path);
    EXPECT_TRUE(added);
    // EXPECT_TRUE does not stop the function, so this check keeps a failed build from being
    // dereferenced.
    if (added) {
      EXPECT_TRUE(run_hash_pool(catalog, added->jobs));
    }
    return catalog;
  }

  // Frames (the queue's step) until the status satisfies `pred`; whether it did.
  bool frames_until(const std::function<bool(const SessionStatus&)>& pred, std::chrono::milliseconds bound = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // The post count is read before the step and the check. A repaint posted in between then
      // ends the wait below at once instead of being missed.
      const std::uint64_t seen = recorder_.posts();
      advance_host_queue(app());
      if (pred(app().transfer.copy())) return true;
      // Tested after the predicate, so even a zero bound gets one step and one look. A wait
      // already begun can overrun the bound by up to a second.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      recorder_.wait_for_post_after(seen, 1s);
    }
  }

  quarn::testing::CommandResult receive(const std::string& url, const std::string& code, const std::string& out) {
    std::filesystem::create_directories(out);
    // The receiver gets a home and configuration root apart from the application's, and its STUN
    // address stays on loopback.
    std::map<std::string, std::string> env = {{"HOME", peer_.path()},
                                              {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                              {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
    return quarn::testing::run_command({quarn::testing::program_path("quarn"), "recv", "--signal", url, "--code", code, "--out", out}, env, 180s);
  }

  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  TempDir dir_{"quarn-gui-queue"};
  TempDir peer_{"quarn-gui-queue-peer"};
  testing::GuiFrames frames_;
  testing::RepaintRecorder recorder_;
};

std::string code_of(int job) { return "gui-queue-test-code-" + std::to_string(job) + "-0123456789abcdef"; }

TEST_F(HostQueue, BankedJobsAreHostedOneAfterAnotherUnderTheirCodes) {
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  // Port 0 in the address lets the system pick a free one, which is read back from the banner. A
  // missing banner also yields 0, which the assertion stops on.
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  ASSERT_NE(port, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  app().signal_url = url;
  app().page = PAGE_RECEIVE;  // the queue hosts whatever page is shown
  // Job 0 is set directly on the application and jobs 1 to 3 are banked, so the loop below serves
  // four receivers.
  app().send_catalog = catalog_of("job0.txt");
  app().room_code = code_of(0);
  for (int job = 1; job <= 3; ++job) app().job_queue.push_back(HostJob{code_of(job), catalog_of("job" + std::to_string(job) + ".txt")});
  app().queue_running = true;
  start_transfer_session(app(), PAGE_SEND);

  for (int job = 0; job <= 3; ++job) {
    SCOPED_TRACE(job);
    ASSERT_EQ(app().room_code, code_of(job));
    ASSERT_TRUE(frames_until([](const SessionStatus& s) { return s.state == SESSION_CONNECTING; }));
    // Taken before the receiver runs, so the wait at the end of the pass can tell a new session
    // from this one. After job 3 the finished status must carry a different epoch too.
    const std::uint64_t epoch = app().transfer.copy().epoch;
    const std::string out = dir_.path() + "/out" + std::to_string(job);
    const quarn::testing::CommandResult r = receive(url, code_of(job), out);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string name = "job" + std::to_string(job) + ".txt";
    EXPECT_EQ(quarn::testing::read_file_text(out + "/" + name), "the file " + name);
    // The next job starts under a session of its own, or the queue ends.
    ASSERT_TRUE(frames_until([&](const SessionStatus& s) { return s.epoch != epoch && s.state != SESSION_IDLE; }));
  }
  const SessionStatus s = app().transfer.copy();
  EXPECT_EQ(s.state, SESSION_DONE);
  EXPECT_EQ(s.status_text, "queue complete");
  EXPECT_FALSE(app().queue_running);
  EXPECT_TRUE(app().job_queue.empty());
}

TEST_F(HostQueue, OnlyADeliveryWhileTheQueueRunsMovesIt) {
  struct Case {
    const char* what;
    bool running;
    std::uint8_t state;
    std::uint64_t completed;
    bool moves;
  };
  // A move takes all three: the queue running, a state of connecting or connected, and at least
  // one completed transfer. Each of the first three rows breaks just one of these.
  const std::vector<Case> cases = {
      {"a receiver joined, nothing delivered yet", true, SESSION_CONNECTED, 0, false},
      {"the queue is off: a delivered host keeps hosting", false, SESSION_CONNECTED, 1, false},
      {"a session that ended is not the queue's to move", true, SESSION_FAILED, 1, false},
      {"delivered and waiting again", true, SESSION_CONNECTING, 1, true},
      {"delivered while hosting", true, SESSION_CONNECTED, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app().queue_running = c.running;
    // The whole status is replaced and the running flag set again for each row, so nothing carries
    // over from the row before.
    app().transfer.set(SessionStatus{.epoch = 3, .state = c.state, .status_text = "hosting", .completed_transfers = c.completed});
    advance_host_queue(app());
    const SessionStatus s = app().transfer.copy();
    if (c.moves) {
      // Nothing banked behind it: the queue is complete.
      EXPECT_EQ(s.state, SESSION_DONE);
      EXPECT_EQ(s.status_text, "queue complete");
      EXPECT_FALSE(app().queue_running);
    } else {
      EXPECT_EQ(s.state, c.state);
      // The text set above must survive, which shows that the step left the status alone.
      EXPECT_EQ(s.status_text, "hosting");
      EXPECT_EQ(app().queue_running, c.running);
    }
  }
}

TEST_F(HostQueue, EngineNoticesReachTheListNewestFifty) {
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back("notice " + std::to_string(i));
  queue_notices(*app().progress, lines);
  collect_transfer_notices(app());
  ASSERT_EQ(app().notices.size(), 50u);
  // Sixty notices go in and fifty are kept, so 0 to 9 are dropped from the front and 10 is the
  // oldest left.
  EXPECT_EQ(app().notices.front(), "notice 10");
  EXPECT_EQ(app().notices.back(), "notice 59");
  collect_transfer_notices(app());  // taken once
  EXPECT_EQ(app().notices.size(), 50u);
}

}  // namespace
}  // namespace quarn::gui

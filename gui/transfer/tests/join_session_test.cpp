// The session driver's joining role end to end on loopback: the application's own records and
// runtime, the real hub program, and the real command-line sender as the host.

#include "gui/transfer/join_session.hpp"

#include <signal.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/session/establish.hpp"
#include "agent/session/sas.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "core/env.hpp"
#include "gui/app/security_code.hpp"
#include "gui/transfer/session_driver.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::TempDir;

constexpr const char* CODE = "gui-join-test-code-0123456789-abcdef";

// A session still running when the test ends is cancelled and waited for: what it holds lives on
// the runtime, which goes with the application.
void end_session(const std::shared_ptr<jobs::JobHandle>& handle, const boost::asio::any_io_executor& executor) {
  auto job = std::dynamic_pointer_cast<TransferJob>(handle);
  if (!job) return;
  job->cancel();
  auto ended = boost::asio::co_spawn(executor, job->finished(), boost::asio::use_future);
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}


// The hub program on a loopback port of its own choosing (or the given one, for a restart).
struct HubProcess {
  std::unique_ptr<hub::testing::HubChild> child;
  std::uint16_t port = 0;

  explicit HubProcess(std::uint16_t wanted = 0, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(wanted)};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<hub::testing::HubChild>(args);
    port = hub::testing::banner_port(child->wait_for_err("quarn-signal listening on ")).value_or(0);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

// What the seams saw: each wait the connection step was given, its failures, and the status text
// each back-off began under.
struct Seen {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> failures;
  std::vector<std::string> retry_texts;
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return s;
}

class JoinDriver : public ::testing::Test {
 protected:
  JoinDriver() : recorder_(app().repaint) {
    std::filesystem::create_directories(src_ + "/d");
    std::ofstream(src_ + "/big.bin") << pattern(12'000'000, 'a');
    std::ofstream(src_ + "/d/b.txt") << pattern(20'000, 'k');
    std::ofstream(src_ + "/c.txt") << pattern(5'000, 'p');
  }

  // The session ends before the runtime: its connection handle lives on the runtime.
  ~JoinDriver() override {
    end_session(job_, app().runtime->executor());
    app().transfer.with([](SessionStatus& s) { s.connection.reset(); });
  }

  GuiApp& app() { return frames_.app(); }

  std::shared_ptr<jobs::JobHandle> start(SessionRequest r, std::optional<JoinSeams> s = std::nullopt) {
    job_ = s ? run_join_session(std::move(r), app().runtime->executor(), std::move(*s))
             : run_send_session(std::move(r), app().runtime->executor());
    return job_;
  }

  // A request as the transfer start builds it for the Receive page.
  SessionRequest request(const std::string& signal_url) {
    SessionRequest r;
    r.role = SessionRole::Join;
    r.signal_url = signal_url;
    r.code = CODE;
    r.dest_dir = out_;
    app().progress = std::make_shared<ProgressMeter>();
    r.progress = app().progress;
    r.status = app().transfer;
    r.epoch = app().transfer.with([](SessionStatus& s) {
      s = SessionStatus{.epoch = s.epoch + 1, .state = SESSION_CONNECTING};
      return s.epoch;
    });
    r.repaint = app().repaint;
    r.transfer_peer = app().transfer_peer;
    app().file_requests = std::make_shared<FileRequestQueue>(FILE_REQUEST_CAPACITY);
    app().pause_requests = std::make_shared<PauseRequestQueue>(PAUSE_REQUEST_CAPACITY);
    r.file_requests = app().file_requests;
    r.pause_requests = app().pause_requests;
    return r;
  }

  // The product's steps, recorded; `wait` replaces the wait each attempt was given, and the
  // back-off is cut to 50 ms unless `full_pauses`.
  JoinSeams seams(std::optional<std::chrono::milliseconds> wait = std::nullopt, bool full_pauses = false) {
    JoinSeams s;
    s.job.establish = [seen = seen_, wait](EstablishRequest req) -> boost::asio::awaitable<Result<EstablishedSession>> {
      {
        std::lock_guard lock(seen->mu);
        seen->waits.push_back(req.options.signal_timeout.value_or(0ms));
      }
      if (wait) req.options.signal_timeout = *wait;
      auto establishing = establish_session(std::move(req));
      auto made = co_await std::move(establishing);
      if (!made) {
        std::lock_guard lock(seen->mu);
        seen->failures.push_back(made.error().message);
      }
      co_return made;
    };
    s.job.sleep = [seen = seen_, status = app().transfer,
                   full_pauses](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(seen->mu);
        seen->retry_texts.push_back(status.copy().status_text);
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, full_pauses ? d : 50ms);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    };
    return s;
  }

  // `quarn send` of the sources under the code, confirming its own code; the log is kept. With
  // `silent_stdin` its input is a pipe that stays open and says nothing, so a code it must compare
  // waits for an answer instead of being refused at the end of its input.
  quarn::testing::ChildProcess sender(const std::string& url, std::vector<std::string> extra = {},
                                      const std::string& log = "sender.log", bool silent_stdin = false) {
    std::map<std::string, std::string> env = {{"HOME", peer_.path()},
                                              {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                              {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
    std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "send", "--signal", url, "--code", CODE, "--wait", "120", "-y"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(src_);
    if (silent_stdin) argv.insert(argv.begin(), {"/bin/sh", "-c", "sleep 600 | exec \"$0\" \"$@\""});
    return quarn::testing::ChildProcess(argv, dir_.path() + "/" + log, env);
  }

  // Waits, frame request by frame request, until the status satisfies `pred`; whether it did.
  bool wait_for(const std::function<bool(const SessionStatus&)>& pred, std::chrono::milliseconds bound = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::uint64_t seen = recorder_.posts();
      if (pred(app().transfer.copy())) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      recorder_.wait_for_post_after(seen, std::min<std::chrono::milliseconds>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(left), 1s));
    }
  }

  // The meter counts without asking for frames: looked at until bytes move.
  bool wait_for_bytes(std::chrono::milliseconds bound = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (app().progress->session_bytes.load() > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::size_t index_of(const std::string& name) {
    const SessionStatus s = app().transfer.copy();
    for (std::size_t i = 0; i < s.files.size(); ++i)
      if (s.files[i].name == name) return i;
    ADD_FAILURE() << "no row " << name;
    return 0;
  }

  std::string received(const std::string& rel) { return quarn::testing::read_file_text(out_ + "/src/" + rel); }
  std::string sent(const std::string& rel) { return quarn::testing::read_file_text(src_ + "/" + rel); }
  std::string log(const std::string& name = "sender.log") {
    return quarn::testing::read_file_text(dir_.path() + "/" + name);
  }
  Seen& seen() { return *seen_; }

  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  TempDir dir_{"quarn-gui-join"};
  TempDir peer_{"quarn-gui-join-peer"};
  std::string src_ = dir_.path() + "/src";
  std::string out_ = dir_.path() + "/out";
  testing::GuiFrames frames_;
  testing::RepaintRecorder recorder_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<jobs::JobHandle> job_;
};

TEST_F(JoinDriver, ChosenFilesArriveOneByOneThenTheRest) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  auto host = sender(hub.url(), {"--bandwidth", "8"});  // about 1 MB/s: the big file runs long enough to pause
  auto job = start(request(hub.url()));
  ASSERT_NE(job, nullptr);

  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.files.size() == 3; })) << log();
  SessionStatus s = app().transfer.copy();
  EXPECT_EQ(s.state, SESSION_CONNECTED);
  EXPECT_EQ(s.sas.size(), 8u);
  EXPECT_FALSE(s.route.empty());
  for (const FileRow& row : s.files) {
    EXPECT_EQ(row.state, 0) << row.name;
    EXPECT_EQ(row.rel_path, "src/" + (row.name == "b.txt" ? "d/" + row.name : row.name));
  }

  // One file, paused once it moves and resumed: only it is saved, whole, with a rate.
  const auto big = static_cast<std::uint32_t>(index_of("big.bin"));
  request_file(app().file_requests, app().transfer, big);
  ASSERT_TRUE(wait_for_bytes());
  ASSERT_TRUE(app().pause_requests->offer(big));
  app().transfer.with([&](SessionStatus& st) { st.files[big].state = 2; });
  request_file(app().file_requests, app().transfer, big);  // the page's resume
  ASSERT_TRUE(wait_for([&](const SessionStatus& st) { return st.files.at(big).state == 3; })) << log();
  s = app().transfer.copy();
  EXPECT_GT(s.files[big].rate, 0.0);
  EXPECT_TRUE(received("big.bin") == sent("big.bin"));
  EXPECT_FALSE(std::filesystem::exists(out_ + "/src/c.txt"));
  EXPECT_FALSE(std::filesystem::exists(out_ + "/src/d/b.txt"));
  for (const FileRow& row : s.files) {
    if (row.name != "big.bin") {
      EXPECT_EQ(row.state, 0) << row.name;
    }
  }

  // Download-all: the rest arrive and the session ends done, its text kept.
  for (const std::string name : {"c.txt", "b.txt"})
    request_file(app().file_requests, app().transfer, static_cast<std::uint32_t>(index_of(name)));
  ASSERT_TRUE(wait_for([](const SessionStatus& st) { return st.state == SESSION_DONE; })) << log();
  s = app().transfer.copy();
  for (const FileRow& row : s.files) EXPECT_EQ(row.state, 3) << row.name;
  EXPECT_EQ(s.status_text, "");
  EXPECT_TRUE(received("c.txt") == sent("c.txt"));
  EXPECT_TRUE(received("d/b.txt") == sent("d/b.txt"));
}

TEST_F(JoinDriver, AHubLostMidFileIsWaitedForAndTheFileResumes) {
  auto hub = std::make_unique<HubProcess>(0, std::vector<std::string>{"-enable-relay", "-relay-bytes-per-sec", "0"});
  ASSERT_NE(hub->port, 0);
  const std::uint16_t port = hub->port;
  const std::string url = hub->url();
  auto host = sender(url, {"--relay", "--bandwidth", "8"});  // 1 MB/s through the hub's relay
  SessionRequest r = request(url);
  r.options.relay = true;
  // The product's pauses: the attempts are not spent before the hub is back.
  auto job = start(std::move(r), seams(std::nullopt, true));
  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.files.size() == 3 && s.relayed; })) << log();
  const auto big = static_cast<std::uint32_t>(index_of("big.bin"));
  request_file(app().file_requests, app().transfer, big);
  ASSERT_TRUE(wait_for_bytes());

  hub.reset();  // killed, and the relay with it
  ASSERT_TRUE(wait_for([&](const SessionStatus&) {
    std::lock_guard lock(seen().mu);
    return !seen().retry_texts.empty();
  }));
  {
    std::lock_guard lock(seen().mu);
    EXPECT_TRUE(seen().retry_texts[0].starts_with("reconnecting… (")) << seen().retry_texts[0];
  }
  SessionStatus s = app().transfer.copy();
  EXPECT_EQ(s.state, SESSION_CONNECTING);
  EXPECT_EQ(s.files.at(big).state, 1);

  hub = std::make_unique<HubProcess>(port, std::vector<std::string>{"-enable-relay", "-relay-bytes-per-sec", "0"});
  ASSERT_EQ(hub->port, port);
  ASSERT_TRUE(wait_for([&](const SessionStatus& st) { return st.files.size() == 3 && st.files[big].state == 3; }))
      << log() << app().transfer.copy().status_text;
  EXPECT_TRUE(received("big.bin") == sent("big.bin"));
  job->cancel();
}

TEST_F(JoinDriver, AHostBackWithAnotherIdentityEndsTheSession) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  auto first = sender(hub.url(), {"--bandwidth", "8"});
  auto job = start(request(hub.url()), seams());
  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.files.size() == 3; })) << log();
  request_file(app().file_requests, app().transfer, static_cast<std::uint32_t>(index_of("big.bin")));
  ASSERT_TRUE(wait_for_bytes());
  ::kill(first.pid(), SIGKILL);
  auto second = sender(hub.url(), {}, "second.log");  // a new process, a new certificate
  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_FAILED; })) << log("second.log");
  EXPECT_TRUE(app().transfer.copy().status_text.starts_with("peer fingerprint changed on reconnect (expected "))
      << app().transfer.copy().status_text;
}

TEST_F(JoinDriver, ARejectedCodeEndsTheSessionWithoutARetry) {
  HubProcess hub;
  ASSERT_NE(hub.port, 0);
  // Both sides compare the code; the host waits for its own answer, so the refusal is this side's.
  auto host = sender(hub.url(), {"--require-verify"}, "sender.log", true);
  SessionRequest asking = request(hub.url());
  asking.ask = security_code_handler({app().sas_prompts, app().transfer_peer, app().repaint});
  auto job = start(std::move(asking), seams());
  ASSERT_TRUE(wait_for([&](const SessionStatus&) {
    return app().sas_prompts.with([](SasPrompts& p) { return !p.empty(); });
  })) << log();
  SasPrompt prompt = app().sas_prompts.with([](SasPrompts& p) {
    SasPrompt first = std::move(p.front());
    p.pop_front();
    return first;
  });
  prompt.answer(false);
  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_FAILED; }));
  EXPECT_EQ(app().transfer.copy().status_text, sas_abort_message(SAS_ROLE_RECEIVER, true)) << log();
  {
    std::lock_guard lock(seen().mu);
    EXPECT_EQ(seen().waits.size(), 1u);
  }
}

TEST_F(JoinDriver, TwelveFailedAttemptsEndTheSessionWithTheLastText) {
  HubProcess hub;  // nobody hosts the code
  ASSERT_NE(hub.port, 0);
  auto job = start(request(hub.url()), seams(300ms));
  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.state == SESSION_FAILED; }));
  std::lock_guard lock(seen().mu);
  ASSERT_EQ(seen().failures.size(), 12u);
  EXPECT_EQ(app().transfer.copy().status_text, seen().failures.back());
  ASSERT_EQ(seen().waits.size(), 12u);
  EXPECT_EQ(seen().waits[0], FIRST_PEER_WAIT);  // the options' wait, as the transfer start gives it
  for (std::size_t i = 1; i < seen().waits.size(); ++i) EXPECT_LE(seen().waits[i], 30s) << i;
  ASSERT_EQ(seen().retry_texts.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i)
    EXPECT_EQ(seen().retry_texts[i], "reconnecting… (" + seen().failures[i] + ")") << i;
}

TEST(JoinPolicy, IsTheSessionsReconnectPolicy) {
  const ReconnectPolicy p = join_reconnect_policy();
  EXPECT_EQ(p.base_delay, 1s);
  EXPECT_EQ(p.max_delay, 20s);
  EXPECT_EQ(p.total_budget.count(), 0);
  EXPECT_EQ(p.max_attempts, 12u);
}

}  // namespace
}  // namespace quarn::gui

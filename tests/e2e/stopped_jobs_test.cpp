// A transfer stopped from a front end that stays open, as the daemon's page and the desktop window
// stop theirs: the session receive job and the host job, run in this process through the real hub
// against a `quarn` process on the other side. Whichever side stops mid-file, the command line is
// told at once: it ends with "transfer cancelled by the peer" and exit status 1, never "send
// complete", and retries nothing. (Each command line's own Ctrl-C is in endings_test.cpp.)

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/fanout_job.hpp"
#include "agent/jobs/host_job.hpp"
#include "agent/jobs/host_offer.hpp"
#include "agent/jobs/job_pause.hpp"
#include "core/async/stop_flag.hpp"
#include "core/on_strand.hpp"
#include "core/runtime.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/job_event_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::uint64_t STOPPED_SIZE = 64ull << 20;
constexpr std::uint64_t STOP_AFTER = 4ull << 20;

// Polls `done` for up to two minutes.
bool stopped_soon(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The last of the program's own lines ("quarn: …"); notes and progress may follow it.
std::string stderr_last_line(const std::string& text) {
  std::string last;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("quarn: ")) last = line;
    at = end + 1;
  }
  return last;
}

// What the command line on the other side shows at its end.
void expect_told_of_cancel(Proc& other, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(other.wait(90s), 1) << other.err();
  EXPECT_EQ(stderr_last_line(other.err()), "quarn: error: transfer cancelled by the peer") << other.err();
  EXPECT_EQ(other.err().find("send complete"), std::string::npos) << other.err();
  EXPECT_EQ(other.err().find("retrying in"), std::string::npos) << other.err();
  const auto error = first_event(json_events(other.out()), "error");
  ASSERT_TRUE(error.is_object()) << other.out();
  EXPECT_EQ(error.value("kind", std::string()), "PeerCancelled") << error.dump();
}

// How the front end stops its job: the page's Disconnect and the window's Stop both close the
// session's queues (nobody selects or pauses any more) and then cancel the job.
enum class StopBy { CloseThenCancel, Cancel };

struct StopCase {
  std::string name;
  bool hosting;  // the job sends (a host) rather than receives
  StopBy stop;
};

class StoppedJobs : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedJobs, TheCommandLineOnTheOtherSideIsToldTheTransferWasCancelled) {
  const StopCase& c = GetParam();
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-stopped");
  const quarn::testing::ScopedEnv config("QUARN_CONFIG_ROOT", (work.path() + "/config").c_str());
  const std::string src = work.path() + "/src/big.bin", out = work.path() + "/out";
  write_random_file(src, STOPPED_SIZE, 61);
  fs::create_directories(out);
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  auto identity = make_self_signed_cert();
  ASSERT_TRUE(identity) << identity.error().message;

  Runtime rt{4};
  auto log = std::make_shared<JobEventLog>();
  JobOptions options;
  options.security.profile = SecurityProfile::Simple;
  options.listener = [log](const jobs::JobEvent& e) { log->add(e); };
  Peer peer;
  std::shared_ptr<TransferJob> job;
  std::optional<SessionCommands> commands;
  std::optional<Proc> other;
  if (c.hosting) {
    auto catalog = new_shared_catalog();
    auto added = add_offer_paths(*catalog, {src});
    ASSERT_TRUE(added) << added.error().message;
    ASSERT_TRUE(run_hash_pool(catalog, added->jobs));
    HostJobRequest request;
    request.room_code = code;
    request.signal_url = hub.url();
    request.identity = *identity;
    request.catalog = catalog;
    request.first_wait = 180s;
    // Paced, so the file is still moving on any machine when the job stops.
    request.rate_cap = 5'000'000;
    job = start_host_job(rt.executor(), std::move(request), std::move(options));
    other.emplace(peer.run({"--json", "--yes", "recv", "--wait", "60", "--signal", hub.url(), "--code", code, "--out", out}));
  } else {
    other.emplace(peer.run({"--json", "--yes", "send", "--wait", "60", "--signal", hub.url(), "--code", code,
                            "--bandwidth", "40", src}));
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    SessionReceiveRequest request;
    request.options.signal_timeout = std::chrono::milliseconds(180s);
    request.identity = *identity;
    request.signal_url = hub.url();
    request.room_code = code;
    request.destination = out;
    request.listener = [arrived](const SessionEvent& e) {
      if (std::holds_alternative<CatalogArrived>(e)) arrived->store(true);
    };
    commands = request.commands;
    job = start_session_receive_job(rt.executor(), std::move(request), std::move(options));
    ASSERT_TRUE(stopped_soon([&] { return arrived->load() || !other->running(); })) << other->err();
    ASSERT_TRUE(commands->selections->offer({0}));
  }
  ASSERT_TRUE(stopped_soon([&] { return job->progress()->done_bytes.load() >= STOP_AFTER || !other->running(); }))
      << other->err();
  ASSERT_TRUE(other->running()) << other->err();

  if (c.stop == StopBy::CloseThenCancel && commands) {
    commands->selections->close_producer();
    commands->pauses->close_producers();
  }
  job->cancel();
  expect_told_of_cancel(*other, c.name);
  auto finishing = asio::co_spawn(rt.executor(), job->finished(), asio::use_future);
  ASSERT_EQ(finishing.wait_for(60s), std::future_status::ready);
  // Closed queues alone end the session once the paused file stopped, which may come first.
  const auto ended = finishing.get();
  if (c.stop == StopBy::Cancel) {
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, ErrorKind::Cancelled) << ended.error().message;
  }
}

const StopCase STOP_CASES[] = {
    {"receiver: queues closed, then cancelled (page Disconnect, window Stop transfer)", false, StopBy::CloseThenCancel},
    {"receiver: cancelled alone", false, StopBy::Cancel},
    {"host: cancelled (page Disconnect, window Stop transfer)", true, StopBy::Cancel},
};

std::string stop_case_name(const ::testing::TestParamInfo<StopCase>& info) {
  const char* names[] = {"ReceiverClosesThenCancels", "ReceiverCancels", "HostCancels"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(FromThePageAndTheWindow, StoppedJobs, ::testing::ValuesIn(STOP_CASES), stop_case_name);

// The one-to-many hosting of the window and the page stops the way both stop it, by cancelling the
// task it runs in: a receiver still taking its files is told, as a one-receiver host's is.
TEST(StoppedFanout, TheCommandLineReceiverIsToldWhenTheHostingStops) {
  using namespace asio::experimental::awaitable_operators;
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-stopped-fanout");
  const quarn::testing::ScopedEnv config("QUARN_CONFIG_ROOT", (work.path() + "/config").c_str());
  const std::string src = work.path() + "/src/big.bin", out = work.path() + "/out";
  write_random_file(src, STOPPED_SIZE, 62);
  fs::create_directories(out);
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  auto identity = make_self_signed_cert();
  ASSERT_TRUE(identity) << identity.error().message;
  auto catalog = new_shared_catalog();
  auto added = add_offer_paths(*catalog, {src});
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_TRUE(run_hash_pool(catalog, added->jobs));

  Runtime rt{4};
  FanoutLobbyRequest lobby;
  lobby.signal_url = hub.url();
  lobby.room_code = code;
  lobby.identity = *identity;
  lobby.catalog = catalog;
  lobby.options.security.profile = SecurityProfile::Simple;
  // Paced, so the file is still moving on any machine when the hosting stops.
  lobby.rate_cap = 5'000'000;
  auto meter = std::make_shared<std::shared_ptr<ProgressMeter>>();
  auto meter_mu = std::make_shared<std::mutex>();
  FanoutHostingHooks hooks;
  hooks.receiver = [meter, meter_mu](FanoutReceiverSeen seen) {
    std::lock_guard lock(*meter_mu);
    *meter = seen.progress;
  };
  auto stop = std::make_shared<StopFlag>();
  auto hosting = asio::co_spawn(
      rt.executor(),
      [lobby, hooks, stop]() -> asio::awaitable<Result<void>> {
        auto serving = run_fanout_hosting(lobby, hooks);
        auto stopped = stop->wait();
        auto raced = co_await on_strand(std::move(serving) || std::move(stopped));
        if (raced.index() == 1) co_return fail(ErrorKind::Cancelled, "transfer cancelled");
        co_return std::move(std::get<0>(raced));
      },
      asio::use_future);

  Peer peer;
  Proc other = peer.run({"--json", "--yes", "recv", "--wait", "60", "--signal", hub.url(), "--code", code, "--out", out});
  const auto moved = [&]() -> std::uint64_t {
    std::lock_guard lock(*meter_mu);
    return *meter ? (*meter)->done_bytes.load() : 0;
  };
  ASSERT_TRUE(stopped_soon([&] { return moved() >= STOP_AFTER || !other.running(); })) << other.err();
  ASSERT_TRUE(other.running()) << other.err();
  stop->set();
  expect_told_of_cancel(other, "fan-out host: stopped");
  ASSERT_EQ(hosting.wait_for(60s), std::future_status::ready);
  const auto ended = hosting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::Cancelled);
}


}  // namespace
}  // namespace quarn::e2e

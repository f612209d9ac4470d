// Two receive jobs in this one process under different security levels, each against its own
// sending command line, on a network where only coturn's TURN relay joins the two sides. Each job
// must follow its own level: the standard job takes the relay
// and delivers the file; the paranoid job refuses every relayed path (its own TURN grant and the
// sender's relayed candidates alike) and ends with the no-route error, without a retry.

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "agent/jobs/transfer_job.hpp"
#include "agent/session/route_plan.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/job_event_log.hpp"
#include "tests/e2e/route_net.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct LevelLane {
  const char* name;
  SecurityProfile profile;
  bool delivers;  // through the relay; else refused with the no-route error
};

TEST(JobSecurityLevels, EachJobInOneProcessTakesOrRefusesTheRelayByItsOwnLevel) {
  if (auto why = route_net_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  RouteNet net;
  ASSERT_EQ(net.error(), "");
  quarn::testing::Coturn turn(net.router(), std::string(ROUTE_ROUTER_IP), std::string("quarn-test-secret"),
                              std::string("quarn.test"));
  ASSERT_TRUE(turn.ok()) << turn.error();
  Hub hub({"-enable-relay"}, {{"QUARN_TURN_URL", turn.url()}, {"QUARN_TURN_SECRET", turn.secret()}}, net.router(),
          fmt::format("{}:0", ROUTE_ROUTER_IP));
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  ASSERT_EQ(net.apply({.turn = true}, hub.port(), hub.relay_port()), "");

  quarn::testing::TempDir work("quarn-e2e-job-levels");
  const quarn::testing::ScopedEnv config("QUARN_CONFIG_ROOT", (work.path() + "/config").c_str());
  auto identity = make_self_signed_cert();
  ASSERT_TRUE(identity) << identity.error().message;

  const std::vector<LevelLane> lanes = {
      {"standard", SecurityProfile::Standard, true},
      {"paranoid", SecurityProfile::Paranoid, false},
  };
  // The jobs' threads, and every socket they make, live in the receiver's namespace.
  auto runtime = quarn::testing::on_sandboxed_thread([&] { return quarn::testing::enter_netns(net.receiver()); },
                                                     [] { return std::make_unique<Runtime>(2); });
  std::vector<std::unique_ptr<Peer>> senders;
  std::vector<Proc> sends;
  std::vector<std::shared_ptr<JobEventLog>> logs;
  std::vector<std::shared_ptr<TransferJob>> started;
  std::vector<std::string> sources, outs;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const std::string src = fmt::format("{}/src-{}/{}.bin", work.path(), lanes[i].name, lanes[i].name);
    const std::string out = fmt::format("{}/out-{}", work.path(), lanes[i].name);
    write_random_file(src, 1'500'000, 60 + i);
    fs::create_directories(out);
    sources.push_back(src);
    outs.push_back(out);
    const std::string code = fresh_code();
    ASSERT_FALSE(code.empty());
    senders.push_back(std::make_unique<Peer>(net.sender()));
    sends.push_back(senders.back()->run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, src}));

    auto log = std::make_shared<JobEventLog>();
    logs.push_back(log);
    ReceiveJobRequest request;
    request.room_code = code;
    request.signal_url = hub.url();
    request.identity = *identity;
    request.target.destination = out;
    JobOptions options;
    options.security.profile = lanes[i].profile;
    options.listener = [log](const jobs::JobEvent& e) { log->add(e); };
    started.push_back(start_receive_job(runtime->executor(), std::move(request), std::move(options)));
  }

  for (std::size_t i = 0; i < lanes.size(); ++i) {
    auto finishing = asio::co_spawn(runtime->executor(), started[i]->finished(), asio::use_future);
    ASSERT_EQ(finishing.wait_for(300s), std::future_status::ready) << lanes[i].name << "\n" << sends[i].err();
    const Result<void> result = finishing.get();
    const auto routes = logs[i]->all<jobs::RouteReached>();
    if (lanes[i].delivers) {
      ASSERT_TRUE(result.has_value()) << lanes[i].name << ": " << result.error().message << "\n" << sends[i].err();
      ASSERT_EQ(routes.size(), 1u) << lanes[i].name;
      EXPECT_TRUE(routes.front().relayed) << lanes[i].name;
      EXPECT_EQ(compare_trees(fs::path(sources[i]).parent_path(), outs[i]), "") << lanes[i].name;
      EXPECT_EQ(sends[i].wait(120s), 0) << sends[i].err();
    } else {
      ASSERT_FALSE(result.has_value()) << lanes[i].name;
      EXPECT_EQ(result.error().kind, ErrorKind::NotFound) << result.error().message;
      EXPECT_EQ(result.error().message, NO_DIRECT_ROUTE_TEXT);
      EXPECT_TRUE(routes.empty()) << lanes[i].name << " reached a route";
      EXPECT_TRUE(logs[i]->all<jobs::ConnectionLost>().empty()) << lanes[i].name << " retried";
      EXPECT_TRUE(fs::is_empty(outs[i])) << lanes[i].name;
      // Its sender, on the standard level, would wait on in the room.
      sends[i].kill(SIGTERM);
      (void)sends[i].wait(60s);
    }
  }
  started.clear();
  runtime.reset();
}

}  // namespace
}  // namespace quarn::e2e

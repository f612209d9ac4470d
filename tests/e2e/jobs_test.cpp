// Transfer jobs in one process: three receive jobs and a send job run at once in this test's own
// process, each against its own command line through the real hub, with its own security level,
// route, destination, events and cancellation. Cancelling one leaves the others running; they
// deliver the same bytes that were offered, and the cancelled job's sender learns it at once.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/jobs/transfer_job.hpp"
#include "agent/session/establish.hpp"
#include "core/runtime.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/job_event_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct Lane {
  std::string name;
  SecurityProfile profile;
  TransportSetting transport;
  std::uint64_t size;
  std::vector<std::string> send_flags;  // the sender's own route flags
};

TEST(TransferJobs, ReceivesAndASendInOneProcessEachWithItsOwnOptionsEventsAndCancellation) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-jobs");
  // This process's own ledger, receipts and pins stay in the test's folder.
  const quarn::testing::ScopedEnv config("QUARN_CONFIG_ROOT", (work.path() + "/config").c_str());
  // The pairs meet on loopback. An address of this namespace's that another test adds and removes
  // (a cloud world's veth) takes every connection on it along, silently: the lane then stands for
  // the 30 s silence limit before it reconnects, and again on the next such address.
  const quarn::testing::ScopedEnv loopback("QUARN_ADVERTISE_IP", "127.0.0.1");
  auto identity = make_self_signed_cert();
  ASSERT_TRUE(identity) << identity.error().message;

  // The first two are paced (half a megabyte a second for 24 MB, 48 s) so that they still run when
  // the third, started with them, shows progress and is cancelled: a busy machine has been seen to
  // take over 24 s to bring all three lanes to their first progress.
  const std::vector<Lane> lanes = {
      {"quic", SecurityProfile::Simple, TransportSetting::Quic, 24'000'000, {"--transport", "quic", "--bandwidth", "4"}},
      {"https", SecurityProfile::Paranoid, TransportSetting::Https, 24'000'000,
       {"--transport", "https", "--bandwidth", "4"}},
      {"cancelled", SecurityProfile::Standard, TransportSetting::Auto, 40'000'000, {"--bandwidth", "8"}},
  };

  Runtime runtime(2);
  std::vector<std::unique_ptr<Peer>> senders;
  std::vector<Proc> sends;
  std::vector<std::shared_ptr<JobEventLog>> logs;
  std::vector<std::shared_ptr<TransferJob>> jobs_started;
  std::vector<std::string> sources, outs;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const Lane& lane = lanes[i];
    const std::string src = work.path() + "/src-" + lane.name + "/" + lane.name + ".bin";
    const std::string out = work.path() + "/out-" + lane.name;
    write_random_file(src, lane.size, 40 + i);
    fs::create_directories(out);
    sources.push_back(src);
    outs.push_back(out);

    const std::string code = fresh_code();
    senders.push_back(std::make_unique<Peer>());
    std::vector<std::string> args = {"--json", "--yes", "send", "--signal", hub.url(), "--code", code};
    args.insert(args.end(), lane.send_flags.begin(), lane.send_flags.end());
    args.push_back(src);
    // A paranoid job asks its peer to compare the code too, so that sender answers for itself.
    std::optional<std::string> answer;
    if (lane.profile == SecurityProfile::Paranoid) answer = "y\n";
    sends.push_back(senders.back()->run(args, {}, answer));

    auto log = std::make_shared<JobEventLog>();
    logs.push_back(log);
    ReceiveJobRequest request;
    request.room_code = code;
    request.signal_url = hub.url();
    request.identity = *identity;
    request.options.transport = lane.transport;
    request.target.destination = out;
    JobOptions options;
    options.security.profile = lane.profile;
    options.listener = [log](const jobs::JobEvent& e) { log->add(e); };
    jobs_started.push_back(start_receive_job(runtime.executor(), std::move(request), std::move(options)));
  }
  // A send job beside them, to a receiving command line.
  const std::string send_src = work.path() + "/src-send/sent.bin", send_out = work.path() + "/out-send";
  write_random_file(send_src, 2'000'000, 50);
  fs::create_directories(send_out);
  const std::string send_code = fresh_code();
  Peer receiver;
  Proc recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", send_out, "--code", send_code});
  auto send_log = std::make_shared<JobEventLog>();
  SendLadderArgs send_args;
  send_args.signal_url = hub.url();
  send_args.room_code = send_code;
  send_args.files = {send_src};
  send_args.establish = [url = hub.url(), id = *identity](ConnectRequest r) -> asio::awaitable<Result<EstablishedSession>> {
    EstablishRequest req;
    req.options.signal_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(r.room_hold);
    req.signal_url = url;
    req.room_code = std::move(r.room_code);
    req.identity = id;
    req.role = Role::Sender;
    req.previous = r.preferred_route;
    req.pinned_fingerprint = std::move(r.pinned_fingerprint);
    req.options.security = r.security;
    auto establishing = establish_session(std::move(req));
    co_return co_await std::move(establishing);
  };
  JobOptions send_options;
  send_options.security.profile = SecurityProfile::Simple;
  send_options.listener = [send_log](const jobs::JobEvent& e) { send_log->add(e); };
  auto sender_job = start_send_job(runtime.executor(), std::move(send_args), std::move(send_options));

  auto& quic = jobs_started[0];
  auto& https = jobs_started[1];
  auto& cancelled = jobs_started[2];

  // What a lane's sender said and where its job stands, for a failure's message.
  const auto job_state = [](const TransferJob& job) {
    const jobs::JobSnapshot s = job.status();
    return "state " + std::to_string(static_cast<int>(s.state)) + ", attempt " + std::to_string(s.attempt) + ", " +
           std::to_string(s.done_bytes) + " of " + std::to_string(s.total_bytes) + " bytes" +
           (s.last_notice ? ", notice: " + *s.last_notice : "") + (s.error ? ", error: " + s.error->message : "");
  };
  // Every attempt that ended, with why.
  const auto losses = [](JobEventLog& log) {
    std::string text;
    for (const auto& lost : log.all<jobs::ConnectionLost>())
      text += "\nattempt " + std::to_string(lost.attempt) + " ended: " + lost.error;
    return text;
  };
  const auto lane_state = [&](std::size_t i) {
    return lanes[i].name + " job: " + job_state(*jobs_started[i]) + losses(*logs[i]) + "\nsender stderr:\n" +
           sends[i].err() + "\nsender stdout:\n" + sends[i].out();
  };

  // Only the paranoid job stops for the code; its front end answers through the handle.
  ASSERT_TRUE(logs[1]->wait_for<jobs::SecurityCodePrompt>()) << lane_state(1);
  const auto prompt = logs[1]->all<jobs::SecurityCodePrompt>().front();
  EXPECT_EQ(prompt.sas, sas_code(sends[1].err()));
  EXPECT_TRUE(https->answer_security_code(true).has_value());
  EXPECT_FALSE(https->answer_security_code(true).has_value());  // answered already

  // The third is cancelled as soon as it moves, while the paced two still run beside it. A job
  // samples its progress before it has a peer too: moving is a sample with chunks to move.
  const auto moving = [](const jobs::Progress& p) { return p.total_chunks > 0; };
  ASSERT_TRUE(logs[2]->wait_for<jobs::Progress>(moving)) << lane_state(2);
  ASSERT_FALSE(quic->done());
  ASSERT_FALSE(https->done());
  cancelled->cancel();
  for (std::size_t i = 0; i < 2; ++i)
    ASSERT_TRUE(logs[i]->wait_for<jobs::Progress>(moving)) << lane_state(i);

  jobs_started.push_back(sender_job);
  for (std::size_t i = 0; i < jobs_started.size(); ++i) {
    auto finishing = asio::co_spawn(runtime.executor(), jobs_started[i]->finished(), asio::use_future);
    ASSERT_EQ(finishing.wait_for(120s), std::future_status::ready)
        << (i < lanes.size() ? lane_state(i) : "send job: " + job_state(*sender_job) + "\nreceiver stderr:\n" + recv.err());
  }
  EXPECT_EQ(sends[0].wait(), 0) << sends[0].err();
  EXPECT_EQ(sends[1].wait(), 0) << sends[1].err();
  EXPECT_NE(sends[2].wait(), 0) << sends[2].err();

  // Each job's own view: its route, its code prompt or none, its files, its end.
  const auto route_of = [&](std::size_t i) { return logs[i]->all<jobs::RouteReached>().front(); };
  EXPECT_EQ(route_of(0).transport, jobs::RouteTransport::Quic);
  EXPECT_EQ(route_of(1).transport, jobs::RouteTransport::Https);
  EXPECT_EQ(logs[0]->count<jobs::SecurityCodePrompt>(), 0u);
  EXPECT_EQ(logs[2]->count<jobs::SecurityCodePrompt>(), 0u);
  for (std::size_t i = 0; i < 2; ++i) {
    const jobs::JobSnapshot s = jobs_started[i]->status();
    EXPECT_EQ(s.state, jobs::JobState::Succeeded) << lanes[i].name << (s.error ? s.error->message : "");
    EXPECT_EQ(s.files_done, 1u) << lanes[i].name;
    EXPECT_EQ(compare_trees(fs::path(sources[i]).parent_path(), outs[i]), "") << lanes[i].name;
    const auto started = logs[i]->all<jobs::FileStarted>();
    ASSERT_FALSE(started.empty()) << lanes[i].name;
    EXPECT_EQ(started.front().name, lanes[i].name + ".bin");
    // The file is reported once as it lands, with where it went and its size.
    const auto landed = logs[i]->all<jobs::FileDone>();
    ASSERT_EQ(landed.size(), 1u) << lanes[i].name;
    EXPECT_EQ(landed.front().name, lanes[i].name + ".bin");
    EXPECT_EQ(landed.front().path, (fs::path(outs[i]) / (lanes[i].name + ".bin")).string());
    EXPECT_EQ(landed.front().bytes, lanes[i].size);
    EXPECT_EQ(logs[i]->all<jobs::Finished>().size(), 1u);
  }
  EXPECT_EQ(recv.wait(), 0) << recv.err();
  EXPECT_EQ(sender_job->status().state, jobs::JobState::Succeeded);
  EXPECT_EQ(compare_trees(work.path() + "/src-send", send_out), "");
  EXPECT_FALSE(send_log->all<jobs::RouteReached>().empty());
  EXPECT_EQ(send_log->all<jobs::RouteReached>().front().sas, sas_code(recv.err()));
  EXPECT_GE(send_log->count<jobs::Progress>() + send_log->count<jobs::FileStarted>(), 1u);

  const jobs::JobSnapshot c = cancelled->status();
  EXPECT_EQ(c.state, jobs::JobState::Cancelled);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->kind, ErrorKind::Cancelled);
  // The sender was told at once instead of waiting out a dead path.
  EXPECT_NE(sends[2].err().find("cancel"), std::string::npos) << sends[2].err();
  EXPECT_TRUE(fs::exists(outs[2]));
}

}  // namespace
}  // namespace quarn::e2e

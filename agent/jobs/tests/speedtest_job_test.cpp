// The speed test as a job, against the hub's own speed-test planes on loopback: its stages and live
// rate as job events in order, its stop and its failures as the run's own errors, and what a front
// end's record takes from the events.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "agent/jobs/speedtest_job.hpp"
#include "agent/speedtest/tests/speedtest_fixture.hpp"

namespace quarn {
namespace {

using namespace quarn::testing::speedtest;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

// Every event a job reported, copied on its thread.
struct SeenEvents {
  std::mutex mu;
  std::vector<jobs::JobEvent> events;
  std::vector<jobs::JobEvent> copy() {
    std::lock_guard lock(mu);
    return events;
  }
};

class SpeedtestJobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = info_json(hub_.info_record());
  }
  static SpeedtestRequest request(bool https, std::uint64_t secs = 1) {
    SpeedtestRequest r;
    r.secs = secs;
    r.streams = 2;
    r.https = https;
    return r;
  }
  // Starts the job; `also` runs for each event after it is kept (on the job's thread).
  std::shared_ptr<SpeedtestJob> start(SpeedtestRequest req, std::function<void(const jobs::JobEvent&)> also = {}) {
    if (req.server.empty()) req.server = stub_.base_url();
    SpeedtestSeams seams;
    seams.ip_echo_url = closed_url();
    return start_speedtest_job(rt_.executor(), std::move(req),
                               [this, also = std::move(also)](const jobs::JobEvent& e) {
                                 {
                                   std::lock_guard lock(seen_.mu);
                                   seen_.events.push_back(e);
                                 }
                                 if (also) also(e);
                               },
                               seams);
  }

  HubPlanes hub_;
  Runtime rt_{4};
  std::string record_;
  SeenEvents seen_;
  HttpStub stub_{[this](const StubRequest&) {
    StubResponse res;
    res.body = record_;
    return res;
  }};
};

// The stage an event names, or none for the others.
std::optional<jobs::MeasureStage> stage_of(const jobs::JobEvent& e) {
  if (const auto* m = std::get_if<jobs::Measuring>(&e)) return m->stage;
  return std::nullopt;
}

TEST_F(SpeedtestJobRun, ReportsItsStagesAndLiveRateInOrderThenTheReport) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "quic");
    seen_.events.clear();
    // Two seconds: the upload's rate window spans more than one.
    auto job = start(request(https, 2));
    auto r = run_on(rt_, job->finished());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->server_name, "loopback hub");
    EXPECT_EQ(r->https, https);
    EXPECT_GT(r->down_bps, 0);
    EXPECT_GT(r->up_bps, 0);

    const auto events = seen_.copy();
    ASSERT_GE(events.size(), 6u);
    EXPECT_TRUE(std::holds_alternative<jobs::Connecting>(events.front()));
    const auto* finished = std::get_if<jobs::Finished>(&events.back());
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->result);
    // The stages come once each, in order, every one naming the server; the live rate is sampled
    // only while a direction runs.
    std::vector<jobs::MeasureStage> stages;
    std::size_t rates_down = 0, rates_up = 0;
    for (const auto& e : events) {
      if (const auto* m = std::get_if<jobs::Measuring>(&e)) {
        stages.push_back(m->stage);
        EXPECT_EQ(m->target, "loopback hub");
        const bool measured = m->stage == jobs::MeasureStage::Download || m->stage == jobs::MeasureStage::Upload;
        EXPECT_EQ(m->round_trip_ms, measured ? r->ping_ms : std::nullopt);
      } else if (const auto* p = std::get_if<jobs::Progress>(&e)) {
        ASSERT_FALSE(stages.empty());
        EXPECT_TRUE(stages.back() == jobs::MeasureStage::Download || stages.back() == jobs::MeasureStage::Upload);
        EXPECT_GT(p->bytes_per_sec, 0);
        (stages.back() == jobs::MeasureStage::Download ? rates_down : rates_up)++;
      }
    }
    EXPECT_EQ(stages, (std::vector<jobs::MeasureStage>{jobs::MeasureStage::Connecting, jobs::MeasureStage::RoundTrip,
                                                        jobs::MeasureStage::Download, jobs::MeasureStage::Upload}));
    EXPECT_GT(rates_down, 0u);
    EXPECT_GT(rates_up, 0u);
    EXPECT_EQ(job->status().state, jobs::JobState::Succeeded);
    EXPECT_TRUE(job->done());
  }
}

TEST_F(SpeedtestJobRun, CancelDuringTheDownloadEndsWithCancelled) {
  std::shared_ptr<SpeedtestJob> job;
  std::mutex job_mu;
  const auto cancel_at_download = [&](const jobs::JobEvent& e) {
    if (stage_of(e) != jobs::MeasureStage::Download) return;
    std::lock_guard lock(job_mu);
    if (job) job->cancel();
  };
  {
    // Held until the handle is stored, so a download reported before that finds it.
    std::lock_guard lock(job_mu);
    job = start(request(true, 5), cancel_at_download);
  }
  auto r = run_on(rt_, job->finished());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, "cancelled");
  const auto events = seen_.copy();
  for (const auto& e : events) EXPECT_NE(stage_of(e), jobs::MeasureStage::Upload);
  const auto* finished = std::get_if<jobs::Finished>(&events.back());
  ASSERT_TRUE(finished);
  ASSERT_FALSE(finished->result);
  EXPECT_EQ(finished->result.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(job->status().state, jobs::JobState::Cancelled);
}

TEST_F(SpeedtestJobRun, AFailureIsTheRunsOwnErrorAndTheHandleRefusesWhatATestCannotDo) {
  SpeedtestRequest req = request(false);
  req.server = closed_url();
  auto job = start(req);
  auto r = run_on(rt_, job->finished());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(r.error().message.starts_with("speedtest-info: ")) << r.error().message;
  const jobs::JobSnapshot s = job->status();
  EXPECT_EQ(s.state, jobs::JobState::Failed);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message, r.error().message);
  EXPECT_EQ(job->pause().error().kind, ErrorKind::Invalid);
  EXPECT_EQ(job->resume(std::nullopt).error().kind, ErrorKind::Invalid);
  EXPECT_EQ(job->answer_security_code(true).error().kind, ErrorKind::Invalid);
}

TEST(SpeedtestJobNotes, EachEventSetsWhatAFrontEndsRecordShows) {
  struct Case {
    jobs::JobEvent event;
    std::uint8_t phase;
    double live_bps;
    std::string server_name;
  };
  jobs::Progress rate;
  rate.bytes_per_sec = 1500;
  const std::vector<Case> cases = {
      {jobs::Connecting{1}, SPEEDTEST_CONNECTING, 0, ""},
      {jobs::Measuring{jobs::MeasureStage::Connecting, "hub one", {}}, SPEEDTEST_CONNECTING, 0, "hub one"},
      {jobs::Measuring{jobs::MeasureStage::RoundTrip, "", {}}, SPEEDTEST_PING, 0, "hub one"},  // an empty name keeps the known one
      {jobs::Measuring{jobs::MeasureStage::Download, "hub one", 3.5}, SPEEDTEST_DOWN, 0, "hub one"},
      {rate, SPEEDTEST_DOWN, 1500, "hub one"},
      {jobs::Measuring{jobs::MeasureStage::Upload, "hub one", 3.5}, SPEEDTEST_UP, 0, "hub one"},
      {rate, SPEEDTEST_UP, 1500, "hub one"},
      // The end is the front end's to write, with the report.
      {jobs::Finished{fail(ErrorKind::Unreachable, "gone")}, SPEEDTEST_UP, 1500, "hub one"},
      {jobs::Notice{"a line"}, SPEEDTEST_UP, 1500, "hub one"},
  };
  SpeedtestProgress record;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    note_speedtest_event(record, cases[i].event);
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.phase, cases[i].phase) << "step " << i;
    EXPECT_EQ(record.live_bps, cases[i].live_bps) << "step " << i;
    EXPECT_EQ(record.server_name, cases[i].server_name) << "step " << i;
  }
}

}  // namespace
}  // namespace quarn

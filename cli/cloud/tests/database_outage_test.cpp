// The hub program on a database that stops in the middle of the test and comes back: while it is
// down `quarn cloud status` names the database and fails at once as a hub out of reach does, and the
// hub's health check, still 200 for the process, says the database is unreachable; once it is back
// both say so.

#include <gtest/gtest.h>

#include <string>

#include "cli/cloud/tests/cloud_hub_suite.hpp"
#include "cli/shell/entry.hpp"
#include "core/json.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::cli::testing {
namespace {

struct HealthAnswer {
  int status = 0;
  std::string body;
  friend bool operator==(const HealthAnswer&, const HealthAnswer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HealthAnswer& h) { return os << h.status << " " << h.body; }
};

struct FailureReport {
  int status = 0;
  std::string out, err;
};

// What the program's entry prints and ends with for a failed command.
FailureReport report_of(const Error& error, bool json) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  FailureReport r;
  r.status = report_failure(error, Output(json), UsageMark());
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

class DatabaseOutage : public CloudHubSuite {
 protected:
  void TearDown() override {
    // The cluster is the suite's: the next test finds it running.
    if (cluster_ && stopped_) {
      EXPECT_TRUE(cluster_->start()) << cluster_->start_failure();
    }
  }

  void stop_database() {
    stopped_ = true;
    ASSERT_TRUE(cluster_->stop());
  }
  void start_database() {
    ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
    stopped_ = false;
  }

  HealthAnswer health() const {
    const std::string raw = hub::testing::http_get(*hub_->port, "/admin/healthz");
    HealthAnswer h;
    if (raw.size() > 12) h.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) h.body = raw.substr(end + 4);
    return h;
  }
  // The health check's answer once it names `state` (its look at the database is reused for a
  // moment, so the first answer after a change may still tell the one before).
  HealthAnswer health_once(const std::string& state) const {
    const HealthAnswer wanted{200, "ok\ndatabase: " + state};
    HealthAnswer last;
    quarn::testing::eventually([&] { return (last = health()) == wanted; }, std::chrono::seconds(60),
                               std::chrono::milliseconds(100));
    return last;
  }

  bool stopped_ = false;
};

TEST_F(DatabaseOutage, CloudStatusAndHealthNameTheDatabaseUntilItReturns) {
  start();
  become("outage-user");
  ASSERT_TRUE(cloud({"status"}).ok());
  EXPECT_EQ(health_once("reachable"), (HealthAnswer{200, "ok\ndatabase: reachable"}));

  stop_database();
  const CloudRun down = cloud({"status"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.out, "");
  // A hub down for now, decided by the client on its status: unreachable, and worth a script's
  // retry later; the command still fails at once, with exit status 1 as any other failure.
  EXPECT_EQ(down.result.error().kind, ErrorKind::Unreachable);
  const FailureReport human = report_of(down.result.error(), false);
  EXPECT_EQ(human.status, EXIT_FAILURE_STATUS);
  EXPECT_EQ(human.err, "quarn: error: 503: storage database unavailable\n");

  const CloudRun down_json = cloud({"status"}, true);
  ASSERT_FALSE(down_json.ok());
  EXPECT_EQ(down_json.out, "");
  const FailureReport event = report_of(down_json.result.error(), true);
  EXPECT_EQ(event.status, EXIT_FAILURE_STATUS);
  const auto line = json::parse(event.out);
  ASSERT_TRUE(line) << event.out;
  EXPECT_EQ(*line->as_object()->find("event")->as_string(), "error");
  EXPECT_EQ(*line->as_object()->find("message")->as_string(), "503: storage database unavailable");
  EXPECT_EQ(*line->as_object()->find("kind")->as_string(), "ConnectionLost");
  const auto* transient = line->as_object()->find("transient");
  ASSERT_TRUE(transient && transient->as_bool()) << event.out;
  EXPECT_TRUE(*transient->as_bool()) << event.out;

  // The process itself still serves: 200, with the database named in the body.
  EXPECT_EQ(health_once("unreachable"), (HealthAnswer{200, "ok\ndatabase: unreachable"}));

  start_database();
  const CloudRun back = cloud({"status"});
  EXPECT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(health_once("reachable"), (HealthAnswer{200, "ok\ndatabase: reachable"}));
}

}  // namespace
}  // namespace quarn::cli::testing

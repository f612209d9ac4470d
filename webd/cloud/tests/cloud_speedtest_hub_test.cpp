// The cloud speed-test routes against the real hub program with its database, store and QUIC
// upload plane: the phases on an events socket in order, the reply and the record the status then
// shows, forgetting it, a test without QUIC, one at a time, a signed-out caller, a store that cannot
// be written, and a user's own file in the test folder that survives.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "cloud/files.hpp"
#include "cloud/request.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/userdirs.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/process.hpp"
#include "webd/cloud/tests/cloud_session.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::InProcessDaemon;
using webd::testing::PageSocket;
using webd::testing::PageSocketOptions;

class CloudSpeedtestHub : public cloud::test::CloudHubTest {
 protected:
  void SetUp() override {
    CloudHubTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(tmp());
  }

  fs::path tmp() const { return fs::path(local_.path()) / "tmp"; }
  bool scratch_left() const {
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().string().starts_with("quarn-cloud-st-")) return true;
    return false;
  }

  // The hub (QUIC plane on when asked), a daemon pointed at it and its signed-in account.
  void start(bool quic_plane) {
    std::map<std::string, std::string> extra;
    if (quic_plane) extra["QUARN_CLOUD_QUIC_ADDR"] = "127.0.0.1:0";
    hub_ = std::make_unique<cloud::test::SignedInHub>(url(), extra);
    ASSERT_TRUE(hub_->port) << hub_->err;
    InProcessDaemon::Options o;
    o.seed = InProcessDaemon::default_seed();
    o.seed.signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub_->port);
    daemon_ = std::make_unique<InProcessDaemon>(std::move(o));
    ASSERT_TRUE(daemon_->serving());
    test::sign_in(test::account_token(hub_->key, hub_->issuer, cloud::test::HUB_AUDIENCE, SUB, "premium"),
                  hub_->issuer);
  }

  json::Object post(const std::string& route) const {
    const auto reply = daemon_->client().post("/api/cloud/" + route, "{}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = json::parse(reply.body);
    EXPECT_TRUE(parsed && parsed->as_object()) << reply.body;
    return parsed && parsed->as_object() ? *parsed->as_object() : json::Object();
  }
  std::string stored_record() const {
    auto status = json::parse(daemon_->client().get("/api/cloud/status").body);
    if (!status || !status->as_object() || !status->as_object()->find("speedtest")) return "<no status>";
    return json::to_string(*status->as_object()->find("speedtest"));
  }
  static std::string member(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v ? json::to_string(*v) : "<absent>";
  }
  // An events socket, once the daemon has it subscribed.
  std::unique_ptr<PageSocket> events() const {
    auto socket = std::make_unique<PageSocket>(daemon_->port(),
                                               PageSocketOptions{.token = std::string(quarn::testing::IN_PROCESS_TOKEN)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (daemon_->state().sessions->events.receiver_count() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(daemon_->state().sessions->events.receiver_count(), 1u);
    return socket;
  }
  // The phase keys the socket has seen, in order.
  static std::vector<std::string> phases(const PageSocket& socket) {
    std::vector<std::string> out;
    for (const auto& m : socket.messages()) {
      auto parsed = json::parse(m);
      if (!parsed || !parsed->as_object()) continue;
      const json::Object& o = *parsed->as_object();
      if (member(o, "state") != R"("cloudStPhase")") continue;
      EXPECT_EQ(member(o, "transferId"), R"("cloud-speedtest")");
      EXPECT_EQ(member(o, "role"), R"("cloud")");
      out.push_back(*o.find("fileName")->as_string());
    }
    return out;
  }
  // A message announcing that phase.
  static auto phase_is(std::string phase) {
    return [want = R"("fileName":")" + phase + '"'](const std::string& m) { return m.find(want) != std::string::npos; };
  }
  // Names in the cloud test folder.
  std::vector<std::string> test_folder() {
    std::vector<std::string> names;
    auto listed = run(cloud::cloud_list(hub_->client(SUB), std::string(cloud::SPEEDTEST_FOLDER)));
    if (listed)
      for (const auto& e : *listed) names.push_back(e.name);
    return names;
  }

  static constexpr const char* SUB = "webd-speedtest";
  quarn::testing::TempDir local_{"quarn-webd-cst"};
  EnvOverride tmpdir_{{"TMPDIR", (fs::path(local_.path()) / "tmp").string()}};
  std::unique_ptr<cloud::test::SignedInHub> hub_;
  std::unique_ptr<InProcessDaemon> daemon_;
};

TEST_F(CloudSpeedtestHub, PhasesReplyRecordAndForget) {
  start(true);
  EnvOverride quic({{"QUARN_CLOUD_QUIC", "1"}});
  // A file of the user's own in the test folder, stored before.
  {
    cloud::CloudClient c = hub_->client(SUB);
    http::StreamRequest r;
    r.method = "PUT";
    r.url = c.base_url + "/file?path=.quarn-speedtest/keep.txt";
    r.headers.push_back({"x-quarn-size", "4"});
    r.body = "mine";
    auto sent = run(cloud::cloud_request(c, std::move(r)));
    ASSERT_TRUE(sent) << sent.error().display();
  }
  auto socket = events();
  ASSERT_TRUE(socket->open());

  const json::Object reply = post("speedtest");
  ASSERT_EQ(member(reply, "ok"), "true") << json::to_string(json::Value(reply));
  EXPECT_EQ(member(reply, "stored"), "true");
  EXPECT_EQ(member(reply, "parallel"), "4");
  EXPECT_EQ(member(reply, "httpMode"), R"("http1")");
  EXPECT_EQ(member(reply, "protocol"), "\"HTTP \u00b7 HTTP/1.1 [http1]\"");
  for (const char* rate : {"singleUp", "parallelUp", "singleDown", "parallelDown", "quicUp", "upRatio", "downRatio"})
    EXPECT_GT(reply.find(rate)->as_double() ? *reply.find(rate)->as_double() : 0, 0) << rate;
  const std::uint64_t mb = reply.find("mb")->as_uint() ? *reply.find("mb")->as_uint() : 0;
  EXPECT_GE(mb, 2u);
  EXPECT_LE(mb, 32u);

  EXPECT_TRUE(socket->wait_for(phase_is("quic")));
  EXPECT_EQ(phases(*socket), (std::vector<std::string>{"up1", "upn", "dn1", "dnn", "quic"}));

  // The status shows what was stored; the user's file stays and the scratch folder is gone.
  const std::string record = stored_record();
  EXPECT_NE(record.find(fmt::format(R"("mb":{},)", mb)), std::string::npos) << record;
  EXPECT_NE(record.find(R"("parallel":4,)"), std::string::npos) << record;
  EXPECT_EQ(test_folder(), std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(scratch_left());

  EXPECT_EQ(json::to_string(json::Value(post("speedtest-forget"))), R"({"ok":true})");
  EXPECT_EQ(stored_record(), "null");
  // Forgetting what is not there is no failure either.
  EXPECT_EQ(json::to_string(json::Value(post("speedtest-forget"))), R"({"ok":true})");
}

TEST_F(CloudSpeedtestHub, WithoutQuicOneAtATimeAndAStoreThatCannotBeWritten) {
  start(false);
  EnvOverride quic({{"QUARN_CLOUD_QUIC", "0"}});
  // The store's file is a folder, so the record cannot be written: the figures come all the same.
  const auto store = user_config_dir();
  ASSERT_TRUE(store);
  fs::create_directories(*store / "cloud_uploads.json" / "in-the-way");

  auto socket = events();
  ASSERT_TRUE(socket->open());
  std::promise<json::Object> first;
  auto first_reply = first.get_future();
  std::thread runner([&] { first.set_value(post("speedtest")); });
  // Once the first test is under way, a second is refused.
  EXPECT_TRUE(socket->wait_for(phase_is("up1")));
  EXPECT_EQ(json::to_string(json::Value(post("speedtest"))),
            R"({"error":"a cloud speed test is already running","ok":false})");
  ASSERT_EQ(first_reply.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  runner.join();
  const json::Object reply = first_reply.get();
  ASSERT_EQ(member(reply, "ok"), "true") << json::to_string(json::Value(reply));
  EXPECT_EQ(member(reply, "stored"), "false");
  EXPECT_EQ(member(reply, "quicUp"), "null");
  EXPECT_GT(*reply.find("singleUp")->as_double(), 0);
  EXPECT_TRUE(socket->wait_for(phase_is("dnn")));
  EXPECT_EQ(phases(*socket), (std::vector<std::string>{"up1", "upn", "dn1", "dnn"}));
  EXPECT_TRUE(test_folder().empty());
  EXPECT_FALSE(scratch_left());
}

TEST_F(CloudSpeedtestHub, SignedOutGivesTheSignedOutBodyAndLeavesNothing) {
  start(false);
  test::sign_out();
  const json::Object reply = post("speedtest");
  EXPECT_EQ(member(reply, "ok"), "false");
  EXPECT_EQ(member(reply, "signedOut"), "true");
  EXPECT_TRUE(member(reply, "error").starts_with(R"("not signed in: )")) << member(reply, "error");
  EXPECT_FALSE(scratch_left());
  // The frame refuses before anything runs.
  auto client = daemon_->client();
  client.csrf.reset();
  const auto refused = client.post("/api/cloud/speedtest", "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  EXPECT_EQ(client.post("/api/cloud/speedtest", "{", "application/json").status, 400);
  EXPECT_EQ(daemon_->client().post("/api/cloud/speedtest-forget", "[1,", "application/json").status, 400);
}

}  // namespace
}  // namespace quarn::webd

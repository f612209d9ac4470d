// The cloud folder and status routes against the real hub program with its database and store:
// a folder made, listed under a name that needs encoding, renamed, copied, moved onto an existing
// name (refused, then overwritten) and deleted, and the status the hub writes read back whole; and
// the protocol each lane reports through a TLS front.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cloud/request.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/process.hpp"
#include "webd/cloud/tests/cloud_session.hpp"

namespace quarn::webd {
namespace {

using testing::InProcessDaemon;

InProcessDaemon::Options daemon_for(const std::string& signal_url) {
  InProcessDaemon::Options o;
  o.seed = InProcessDaemon::default_seed();
  o.seed.signal_url = signal_url;
  return o;
}

class CloudRoutesHub : public cloud::test::CloudHubTest {
 protected:
  // Stores `bytes` at `path` for the daemon's account with one PUT.
  void put(cloud::test::SignedInHub& hub, const std::string& path, std::string bytes) {
    cloud::CloudClient c = hub.client(SUB);
    http::StreamRequest r;
    r.method = "PUT";
    r.url = c.base_url + "/file?path=" + path;
    r.headers.push_back({"x-quarn-size", std::to_string(bytes.size())});
    r.body = std::move(bytes);
    auto sent = run(cloud::cloud_request(c, std::move(r)));
    ASSERT_TRUE(sent) << sent.error().display();
  }

  static constexpr const char* SUB = "webd-cloud";
};

TEST_F(CloudRoutesHub, FolderRoutesRelayToTheRealHub) {
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  InProcessDaemon daemon(daemon_for(fmt::format("ws://127.0.0.1:{}/ws", *hub.port)));
  ASSERT_TRUE(daemon.serving());
  test::sign_in(test::account_token(hub.key, hub.issuer, cloud::test::HUB_AUDIENCE, SUB, "premium"), hub.issuer);
  const auto client = daemon.client();
  auto post = [&client](const std::string& route, const std::string& body) {
    const auto reply = client.post("/api/cloud/" + route, body);
    EXPECT_EQ(reply.status, 200) << route;
    return reply.body;
  };

  EXPECT_EQ(post("list", "{}"), R"({"entries":[],"ok":true,"path":""})");
  EXPECT_EQ(post("mkdir", R"({"path":"My Files/ä b"})"), R"({"ok":true})");
  put(hub, "My%20Files/%C3%A4%20b/a.txt", "hello");
  auto listed = json::parse(post("list", R"({"path":"My Files/ä b"})"));
  ASSERT_TRUE(listed);
  const json::Object& reply = *listed->as_object();
  EXPECT_EQ(json::to_string(*reply.find("path")), R"("My Files/ä b")");
  ASSERT_EQ(reply.find("entries")->as_array()->size(), 1u);
  const json::Object& entry = *(*reply.find("entries")->as_array())[0].as_object();
  EXPECT_EQ(json::to_string(*entry.find("name")), R"("a.txt")");
  EXPECT_EQ(json::to_string(*entry.find("size")), "5");
  EXPECT_EQ(json::to_string(*entry.find("isDir")), "false");
  EXPECT_TRUE(entry.find("modified")->is_number());

  EXPECT_EQ(post("rename", R"({"from":"My Files/ä b/a.txt","to":"My Files/ä b/b.txt"})"), R"({"ok":true})");
  EXPECT_EQ(post("copy", R"({"from":"My Files/ä b/b.txt","to":"My Files/c.txt"})"), R"({"bytes":5,"count":1,"ok":true})");
  // Onto an existing name: refused until the page says it may be replaced.
  const std::string onto = R"({"from":"My Files/c.txt","to":"My Files/ä b/b.txt")";
  const std::string refused = post("move", onto + "}");
  EXPECT_TRUE(refused.starts_with(R"({"conflict":true,"error":"409: )")) << refused;
  EXPECT_TRUE(refused.ends_with(R"(","ok":false,"status":409})")) << refused;
  EXPECT_EQ(post("move", onto + R"(,"overwrite":true})"), R"({"bytes":5,"count":1,"ok":true})");

  const std::string folder_only = post("list", R"({"path":"My Files"})");
  EXPECT_NE(folder_only.find(R"("isDir":true,"modified":null,"name":"ä b")"), std::string::npos) << folder_only;
  EXPECT_EQ(folder_only.find("c.txt"), std::string::npos) << folder_only;
  EXPECT_EQ(post("rm", R"({"path":"My Files/ä b/b.txt"})"), R"({"ok":true})");
  EXPECT_EQ(post("rm", R"({"path":"My Files","dir":true})"), R"({"ok":true})");
  EXPECT_EQ(post("list", "{}"), R"({"entries":[],"ok":true,"path":""})");

  // The status the hub writes reads back whole, with this request's own protocol.
  auto status = json::parse(client.get("/api/cloud/status").body);
  ASSERT_TRUE(status);
  json::Object shown = *status->as_object();
  EXPECT_EQ(json::to_string(*shown.find("plan")), R"("premium")");
  EXPECT_EQ(json::to_string(*shown.find("usage")), R"({"bytes":0,"objects":0})");
  EXPECT_EQ(json::to_string(*shown.find("protocol")), R"("HTTP/1.1")");
  EXPECT_EQ(json::to_string(*shown.find("httpMode")), R"("http1")");
  EXPECT_EQ(json::to_string(*shown.find("speedtest")), "null");
  EXPECT_TRUE(shown.find("limits")->as_object()->find("storageBytes"));
  EXPECT_TRUE(shown.find("traffic")->as_object()->find("month")->is_string());
}

TEST_F(CloudRoutesHub, StatusNamesTheVersionOfEachLaneThroughATlsFront) {
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  quarn::testing::Nghttpx front(*hub.port);
  if (!front.ok()) GTEST_SKIP() << front.error();
  quarn::testing::TempDir roots("quarn-webd-roots");
  const std::string ca = roots.path() + "/ca.pem";
  std::ofstream(ca) << front.ca_pem();
  // The TLS library reads its roots from the process's own environment.
  struct Roots {
    explicit Roots(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~Roots() { ::unsetenv("SSL_CERT_FILE"); }
  } trusted(ca);
  EnvOverride env({{"QUARN_CLOUD_URL", front.base_url() + "/storage"}});
  InProcessDaemon daemon(daemon_for(fmt::format("ws://127.0.0.1:{}/ws", *hub.port)));
  ASSERT_TRUE(daemon.serving());
  test::sign_in(test::account_token(hub.key, hub.issuer, cloud::test::HUB_AUDIENCE, SUB, "basic"), hub.issuer);
  const struct {
    std::string mode, label, protocol;
  } lanes[] = {{"http1", "http1", "HTTP/1.1"}, {"auto", "auto", "HTTP/2"}, {"h2", "h2-adaptive", "HTTP/2"}};
  for (const auto& lane : lanes) {
    SCOPED_TRACE(lane.mode);
    // Every request builds its client anew, so the lane follows the environment of the moment.
    EnvOverride mode({{"QUARN_CLOUD_HTTP", lane.mode}});
    auto status = json::parse(daemon.client().get("/api/cloud/status").body);
    ASSERT_TRUE(status);
    const json::Object& shown = *status->as_object();
    ASSERT_TRUE(shown.find("ok") && *shown.find("ok")->as_bool()) << json::to_string(*status);
    EXPECT_EQ(json::to_string(*shown.find("plan")), R"("basic")");
    EXPECT_EQ(*shown.find("protocol")->as_string(), lane.protocol);
    EXPECT_EQ(*shown.find("httpMode")->as_string(), lane.label);
  }
}

}  // namespace
}  // namespace quarn::webd

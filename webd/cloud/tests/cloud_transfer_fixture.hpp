#pragma once
// The daemon in the test's process beside the real hub program (its database, an s3rver bucket as
// its store, and its QUIC plane), signed in as one account, with a scripted chooser: the chooser
// prints the paths the test wrote into `choice`, and, while the test holds it open, first waits
// for the test to let it go. Transfers are followed as the page follows them, by polling the
// progress route.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "cloud/download.hpp"
#include "cloud/files.hpp"
#include "cloud/request.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "webd/cloud/tests/cloud_session.hpp"

namespace quarn::webd::test {

namespace fs = std::filesystem;

inline Hash32 digest(const std::string& bytes) {
  return blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class CloudTransferHub : public cloud::test::CloudHubTest {
 protected:
  static constexpr const char* SUB = "webd-transfers";

  void SetUp() override {
    CloudHubTest::SetUp();
    if (IsSkipped()) return;
    s3_ = std::make_unique<quarn::testing::S3rver>("cloud");
    if (!s3_->ok()) GTEST_SKIP() << s3_->error();
    local_ = std::make_unique<quarn::testing::TempDir>("quarn-webd-transfers");
    const std::string script = dir("chooser");
    std::ofstream(script) << "#!/bin/sh\nd='" << local_->path()
                          << "'\nif [ -p \"$d/opened\" ]; then echo open > \"$d/opened\"; read x < \"$d/release\"; fi\n"
                             "cat \"$d/choice\"\n";
    fs::permissions(script, fs::perms::owner_all);
    choose({});
    picker_ = std::make_unique<EnvOverride>(EnvOverride::Values{{"QUARN_WEBD_PICKER", script}});
  }

  // The hub with `extra` settings, then the daemon signed in to it.
  void start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"QUARN_CLOUD_DIR", ""},
                                              {"QUARN_CLOUD_S3_ENDPOINT", s3_->endpoint()},
                                              {"QUARN_CLOUD_S3_KEY", quarn::testing::S3rver::access_key},
                                              {"QUARN_CLOUD_S3_SECRET", quarn::testing::S3rver::secret_key},
                                              {"QUARN_CLOUD_S3_BUCKET", s3_->bucket()},
                                              {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
    for (auto& [k, v] : extra) env[k] = v;
    hub_ = std::make_unique<cloud::test::SignedInHub>(url(), env);
    ASSERT_TRUE(hub_->port) << hub_->err;
    quarn::testing::InProcessDaemon::Options o;
    o.seed = quarn::testing::InProcessDaemon::default_seed();
    o.seed.signal_url = fmt::format("ws://127.0.0.1:{}/ws", *hub_->port);
    o.seed.download_dir = dir("Downloads");
    daemon_ = std::make_unique<quarn::testing::InProcessDaemon>(o);
    ASSERT_TRUE(daemon_->serving());
    sign_in(account_token(hub_->key, hub_->issuer, cloud::test::HUB_AUDIENCE, SUB, "premium"), hub_->issuer);
  }

  std::string dir(const std::string& name) const { return local_->path() + "/" + name; }

  // A local file of `bytes` under the test's folder, its folders made.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // What the chooser gives next.
  void choose(const std::vector<std::string>& paths) {
    std::ofstream out(dir("choice"));
    for (const auto& p : paths) out << p << "\n";
  }

  std::string post(const std::string& route, const std::string& body) {
    const auto reply = daemon_->client().post("/api/cloud/" + route, body);
    EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
    return reply.body;
  }

  json::Value progress() {
    auto parsed = json::parse(daemon_->client().get("/api/cloud/progress").body);
    EXPECT_TRUE(parsed);
    return parsed ? std::move(*parsed) : json::Value();
  }

  // The entry once `ready` holds for it (by default: once it has ended), as the page would see it
  // polling; none after a generous bound.
  template <class Ready>
  std::optional<json::Object> wait_entry(const std::string& id, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto shown = progress();
      if (const auto* list = shown.is_object() ? shown.as_object()->find("transfers") : nullptr)
        for (const auto& t : *list->as_array())
          if (*t.as_object()->find("id")->as_string() == id && ready(*t.as_object())) return *t.as_object();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << id << " never got there";
    return std::nullopt;
  }
  std::optional<json::Object> wait_ended(const std::string& id) {
    return wait_entry(id, [](const json::Object& t) { return !*t.find("active")->as_bool(); });
  }

  // The bytes stored at `cloud_path`, read back through the hub.
  std::string cloud_bytes(const std::string& cloud_path) {
    const std::string into = dir("readback/" + std::to_string(readbacks_++));
    auto fetched = run(cloud::download_to_path(nullptr, cloud_path, into, hub_->client(SUB)));
    EXPECT_TRUE(fetched) << cloud_path << ": " << (fetched ? "" : fetched.error().display());
    return fetched ? quarn::testing::read_file_text(into) : std::string();
  }

  // Stores `bytes` at `cloud_path` with one PUT.
  void put(const std::string& cloud_path, std::string bytes) {
    cloud::CloudClient c = hub_->client(SUB);
    http::StreamRequest r;
    r.method = "PUT";
    r.url = c.base_url + "/file?path=" + cloud_path;
    r.headers.push_back({"x-quarn-size", std::to_string(bytes.size())});
    r.body = std::move(bytes);
    auto sent = run(cloud::cloud_request(c, std::move(r)));
    ASSERT_TRUE(sent) << sent.error().display();
  }

  // The hub's listing of `folder`, "name:size" or "name/" for folders, in the hub's order.
  std::vector<std::string> listed(const std::string& folder) {
    auto entries = run(cloud::cloud_list(hub_->client(SUB), folder));
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().display());
    std::vector<std::string> out;
    if (entries)
      for (const auto& e : *entries) out.push_back(e.is_dir ? e.name + "/" : fmt::format("{}:{}", e.name, e.size));
    return out;
  }

  std::unique_ptr<quarn::testing::S3rver> s3_;
  std::unique_ptr<quarn::testing::TempDir> local_;
  std::unique_ptr<EnvOverride> picker_;
  std::unique_ptr<cloud::test::SignedInHub> hub_;
  std::unique_ptr<quarn::testing::InProcessDaemon> daemon_;
  int readbacks_ = 0;
};

inline std::string text_of(const json::Object& o, const char* name) {
  const auto* v = o.find(name);
  return v && v->is_string() ? *v->as_string() : std::string();
}

}  // namespace quarn::webd::test

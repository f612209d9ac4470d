#pragma once
// What the storage routes' tests share: an in-process daemon over a fresh configuration folder with
// a real gnome-keyring-daemon beside it, the JSON of its answers, saved connections made through
// the save route, and an S3 stand-in whose listing answer a test can hold.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "s3/profile.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/s3rver.hpp"
#include "webd/api/s3api/s3api_state.hpp"

namespace quarn::webd::s3api_testing {

using quarn::testing::DaemonClient;
using quarn::testing::DaemonReply;
using quarn::testing::InProcessDaemon;

// A member of a JSON object answer, as JSON text ("" when the body is no object or lacks it).
inline std::string member_of(const std::string& body, std::string_view key) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value* v = parsed->as_object()->find(key);
  return v ? json::to_string(*v) : std::string();
}

// A form of the save and test routes for an S3-compatible endpoint in path style over plain HTTP.
inline std::string s3_form(const std::string& name, const std::string& endpoint, const std::string& bucket,
                           const std::string& secret, const std::string& id = {}) {
  json::Object o;
  o.set("id", id);
  o.set("name", name);
  o.set("provider", "minio");
  o.set("endpoint", endpoint);
  o.set("bucket", bucket);
  o.set("accessKey", quarn::testing::S3rver::access_key);
  o.set("secret", secret);
  o.set("pathStyle", true);
  o.set("allowHttp", true);
  return json::to_string(json::Value(std::move(o)));
}

// The connection "c1" of the back end a test runs on: the S3 stand-in when one is given, else the
// folder `folder` of this machine; `secret` is set to the stand-in's.
inline s3::Profile backend_profile(const quarn::testing::S3rver* s3, const std::string& folder,
                                   const std::string& prefix, std::string& secret) {
  s3::Profile p;
  p.id = "c1";
  p.name = "c1";
  if (s3) {
    p.provider_id = "minio";
    p.endpoint = s3->endpoint();
    p.bucket = s3->bucket();
    p.access_key = quarn::testing::S3rver::access_key;
    p.path_style = true;
    p.allow_http = true;
    secret = quarn::testing::S3rver::secret_key;
  } else {
    p.provider_id = "local-mount";
    p.bucket = folder;
  }
  p.prefix = prefix;
  return p;
}

class StorageApiTest : public quarn::test::KeyringStateTest {
 protected:
  void SetUp() override {
    KeyringStateTest::SetUp();
    set_active_account("alice");
    daemon_ = std::make_unique<InProcessDaemon>();
    ASSERT_TRUE(daemon_->serving());
  }
  void TearDown() override {
    daemon_.reset();
    KeyringStateTest::TearDown();
  }

  DaemonClient client() const { return daemon_->client(); }
  StorageState& storage() { return *daemon_->state().storage; }

  // Saves the form through the route; the new connection's id ("" when the save failed).
  std::string save(const std::string& form) {
    const auto reply = client().post("/api/s3/save", form);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(member_of(reply.body, "ok"), "true") << reply.body;
    auto parsed = json::parse(member_of(reply.body, "id"));
    return parsed && parsed->as_string() ? *parsed->as_string() : std::string();
  }
  std::string keyring_value(const std::string& id) const {
    return keyring_->secret_tool({"lookup", "service", "quarn.s3", "entry", id}).output;
  }

  std::unique_ptr<InProcessDaemon> daemon_;
};

// An S3 stand-in that answers every listing with an empty bucket, or, while held, keeps the answer
// back until released; a test waits for a held request to arrive before it goes on.
class HeldListing {
 public:
  HeldListing()
      : stub_([this](const quarn::testing::StubRequest&) {
          std::unique_lock l(mu_);
          if (hold_) {
            ++arrived_;
            cv_.notify_all();
            cv_.wait(l, [&] { return !hold_; });
          }
          return quarn::testing::StubResponse{
              200,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>held</Name><Prefix></Prefix>"
              "<KeyCount>0</KeyCount><MaxKeys>1</MaxKeys><IsTruncated>false</IsTruncated></ListBucketResult>",
              "application/xml"};
        }) {}
  ~HeldListing() { release(); }

  bool ok() const { return stub_.ok(); }
  std::string endpoint() const { return stub_.base_url(); }
  void hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until `n` held requests have arrived.
  bool wait_arrived(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(120), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int arrived_ = 0;
  // Last, so it stops (and its thread, released by the destructor above, ends) first.
  quarn::testing::HttpStub stub_;
};

}  // namespace quarn::webd::s3api_testing

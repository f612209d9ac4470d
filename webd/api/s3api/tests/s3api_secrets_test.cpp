// A scripted run of the real daemon against s3rver and fake_google (saves, tests, connects, lists,
// a bucket made, a Drive connection): no answer, no event frame and no line of its standard error
// holds the S3 secret, the Drive refresh token or a signature; and the first id the new process
// makes ends "-0".

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/s3rver.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::DaemonHome;
using quarn::testing::DaemonOptions;
using quarn::testing::DaemonProc;

// Runs the real daemon through a storage session and afterwards searches everything it gave out
// for secrets. Two small helpers send each request and record its reply, while a page socket
// collects the events and the daemon keeps its log. The ids returned by saves feed the later
// tests, connects and bucket requests, so the order of the steps matters. Some requests are meant
// to be refused, because error texts are searched as well, and the search comes last so that it
// covers the whole run.
std::string secrets_scan_member(const std::string& body, std::string_view key) {
  auto v = json::parse(body);
  if (!v || !v->as_object()) return {};
  const json::Value* m = v->as_object()->find(key);
  return m && m->as_string() ? *m->as_string() : std::string();
}

TEST(StorageSecrets, NoReplyEventOrLogLineHoldsASecret) {
  // Both services start before the daemon, whose environment needs the address of the Google one.
  // Locals are destroyed in reverse order, so the daemon also goes away before the services it
  // talks to.
  quarn::testing::S3rver s3;
  ASSERT_TRUE(s3.ok()) << s3.error();
  quarn::testing::FakeGoogle google("client.apps", "shh");
  ASSERT_TRUE(google.ok()) << google.error();
  const std::string s3_secret = "s3-Secret-Zq81xW";
  const std::string refresh = google.add_grant("drive.user@example.test");

  auto home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();
  DaemonOptions options;
  options.args = {"--no-open"};
  // The client values must match those the fake service was made with, and the base address sends
  // the daemon there.
  options.env = {{"QUARN_GDRIVE_CLIENT_ID", "client.apps"},
                 {"QUARN_GDRIVE_CLIENT_SECRET", "shh"},
                 {"QUARN_GOOGLE_API_BASE", google.base_url()}};
  DaemonProc daemon(home, options);
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  quarn::testing::DaemonClient c("127.0.0.1", daemon.port(), daemon.token());
  ASSERT_TRUE(c.fetch_csrf());
  // Opened before the first storage request, so the frames of the whole session can be collected.
  webd::testing::PageSocket events(daemon.port(), {.token = daemon.token()});
  ASSERT_TRUE(events.open());

  std::vector<quarn::testing::DaemonReply> replies;
  const auto post = [&](const std::string& path, const std::string& body) {
    replies.push_back(c.post(path, body));
    // The lambda returns a copy, so the reply stays valid when a later push makes the vector move
    // its elements.
    return replies.back();
  };
  const auto get = [&](const std::string& path) {
    replies.push_back(c.get(path));
    return replies.back();
  };
  // An empty id stands for a new connection, and an empty secret together with a known id stands
  // for the one already stored.
  const auto form = [&](const std::string& id, const std::string& bucket, const std::string& key, const std::string& secret) {
    json::Object o;
    o.set("id", id);
    o.set("name", "scan");
    o.set("provider", "minio");
    o.set("endpoint", s3.endpoint());
    o.set("bucket", bucket);
    o.set("accessKey", key);
    o.set("secret", secret);
    o.set("pathStyle", true);
    o.set("allowHttp", true);
    return json::to_string(json::Value(std::move(o)));
  };

  get("/api/s3/providers");
  const std::string id = secrets_scan_member(post("/api/s3/save", form("", s3.bucket(), "S3RVER", s3_secret)).body, "id");
  // Another save put ahead of this one would take the zero. Stopping here also keeps the later
  // steps from running with an empty id.
  ASSERT_TRUE(id.ends_with("-0")) << id;
  EXPECT_EQ(post("/api/s3/test", form("", s3.bucket(), "S3RVER", s3_secret)).body, R"({"ok":true})");
  EXPECT_EQ(post("/api/s3/test", form(id, s3.bucket(), "S3RVER", "")).body, R"({"ok":true})");
  // Refusals carry the service's text: still no secret or signature in them.
  EXPECT_NE(secrets_scan_member(post("/api/s3/test", form(id, s3.bucket(), "NOT-A-KEY", "")).body, "error"), "");
  EXPECT_EQ(post("/api/s3/connect", R"({"id":")" + id + R"("})").body, R"({"id":")" + id + R"(","ok":true})");
  get("/api/s3/state");
  get("/api/s3/profiles");
  // This bucket does not exist yet, so the connect that follows is made without it, and the
  // create-bucket request then has something to make.
  const std::string other = secrets_scan_member(post("/api/s3/save", form("", "scan-new", "S3RVER", s3_secret)).body, "id");
  post("/api/s3/connect", R"({"id":")" + other + R"("})");
  get("/api/s3/state");
  EXPECT_EQ(post("/api/s3/create-bucket", R"({"id":")" + other + R"("})").body, R"({"ok":true})");
  // Swaps in a wrong access key while the stored secret stays, so the connect and create-bucket
  // after it run with credentials that do not belong together. Their replies are not checked here,
  // only recorded for the search.
  post("/api/s3/save", form(other, "scan-new", "NOT-A-KEY", ""));
  post("/api/s3/connect", R"({"id":")" + other + R"("})");
  post("/api/s3/create-bucket", R"({"id":")" + other + R"("})");

  // A Drive connection with the sign-in's refresh token as its secret.
  const std::string drive_form =
      R"({"name":"Drive","provider":"google-drive","bucket":"","secret":")" + refresh + R"("})";
  EXPECT_EQ(post("/api/s3/test", drive_form).body, R"({"ok":true})");
  const std::string drive = secrets_scan_member(post("/api/s3/save", drive_form).body, "id");
  EXPECT_EQ(post("/api/s3/connect", R"({"id":")" + drive + R"("})").body, R"({"id":")" + drive + R"(","ok":true})");
  // Revoked only after a connect has worked, so the next connect has to deal with a refresh token
  // that is no longer accepted.
  google.revoke_grant(refresh);
  post("/api/s3/connect", R"({"id":")" + drive + R"("})");
  get("/api/s3/state");
  get("/api/s3/profiles");
  post("/api/s3/delete", R"({"id":")" + drive + R"("})");
  post("/api/s3/disconnect", "{}");

  std::vector<std::string> seen;
  // The head is kept with the body, so response headers are searched too.
  for (const auto& r : replies) seen.push_back(r.head + "\n" + r.body);
  for (const auto& m : events.messages()) seen.push_back(m);
  seen.push_back(daemon.log());
  for (const std::string& text : seen) {
    // A signature differs from request to request and cannot be sought by value. The fixed words
    // that go with one are sought instead: the algorithm name of the signing header, the query
    // parameter of a signed URL and the prefix of a token header.
    for (const std::string& secret : {s3_secret, refresh, std::string("AWS4-HMAC-SHA256"), std::string("X-Amz-Signature"),
                                      std::string("Bearer ")})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
  }
}

}  // namespace
}  // namespace quarn::webd

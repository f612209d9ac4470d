// Bucket creation from saved connections: on s3rver (made, then met again as a 409), against a
// recording server (no body with an endpoint of its own, a refusal's whole body), a local folder,
// the families without buckets, and the checks made before any request.

#include <filesystem>
#include <fstream>
#include <string>

#include "s3/profile_store.hpp"
#include "tests/support/recording_server.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

using namespace s3api_testing;

class StorageBucket : public StorageApiTest {
 protected:
  DaemonReply create(const std::string& id) {
    return client().post("/api/s3/create-bucket", R"({"id":")" + id + R"("})");
  }
  static std::string error_reply(const std::string& message) {
    json::Object o;
    o.set("error", message);
    o.set("missing", false);
    o.set("ok", false);
    return json::to_string(json::Value(std::move(o)));
  }
};

TEST_F(StorageBucket, S3rverMakesTheBucketAndARepeatMeetsItThere) {
  quarn::testing::S3rver s3;
  ASSERT_TRUE(s3.ok()) << s3.error();
  const std::string id = save(s3_form("new", s3.endpoint(), "  made-here ", "sk-bucket"));
  EXPECT_EQ(create(id).body, R"({"ok":true})");
  EXPECT_EQ(client().post("/api/s3/connect", R"({"id":")" + id + R"("})").body, R"({"id":")" + id + R"(","ok":true})");
  EXPECT_EQ(create(id).body, R"({"ok":true})");
  // Ids are compared byte for byte.
  std::string other_case = id;
  other_case[0] = 'S';
  EXPECT_EQ(create(other_case).body, error_reply("no such integration"));
  // The route leaves the connection as it was.
  EXPECT_EQ(member_of(client().get("/api/s3/state").body, "connectedId"), "\"" + id + "\"");
}

TEST_F(StorageBucket, TheRequestAndTheAnswersReading) {
  struct Case {
    const char* what;
    std::string region;
    unsigned status;
    std::string answer;
    std::string reply;  // "" for {"ok":true}
  };
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                          "<Message>Access Denied</Message></Error>\n";
  const Case cases[] = {
      {"made", "eu-central-1", 200, "", ""},
      {"there already", "eu-central-1", 409, "<Error><Code>BucketAlreadyExists</Code></Error>", ""},
      {"refused", "", 403, "  \n" + xml,
       "create bucket failed: 403 Forbidden " + xml.substr(0, xml.size() - 1)},
      {"an empty refusal", "", 500, "", "create bucket failed: 500 Internal Server Error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quarn::testing::RecordingServer server([&](const quarn::testing::RecordedRequest&) {
      return quarn::testing::RecordedReply{c.status, {}, c.answer};
    });
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string endpoint = fmt::format("http://127.0.0.1:{}", server.port());
    json::Object form;
    form.set("name", "rec");
    form.set("provider", "other-s3");
    form.set("endpoint", endpoint);
    form.set("region", c.region);
    form.set("bucket", "nb");
    form.set("accessKey", "AK");
    form.set("secret", "sk-rec");
    form.set("pathStyle", true);
    form.set("allowHttp", true);
    const std::string id = save(json::to_string(json::Value(std::move(form))));
    const auto reply = create(id);
    EXPECT_EQ(reply.body, c.reply.empty() ? std::string(R"({"ok":true})") : error_reply(c.reply));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/nb");
    // An endpoint of its own gets no body, whatever the region.
    EXPECT_EQ(requests[0].body_size, 0u);
  }
}

TEST_F(StorageBucket, FoldersFamiliesAndChecksBeforeAnyRequest) {
  quarn::testing::TempDir dir("quarn-bucket-folder");
  const std::string folder = dir.path() + "/nas/share";
  const auto saved = [&](const std::string& provider, const std::string& bucket, const std::string& endpoint = {}) {
    json::Object o;
    o.set("name", "n");
    o.set("provider", provider);
    o.set("bucket", bucket);
    o.set("endpoint", endpoint);
    o.set("secret", "sk-f");
    return save(json::to_string(json::Value(std::move(o))));
  };
  // A local folder is made with its parents; an existing one is no error.
  const std::string local = saved("local-mount", folder);
  EXPECT_EQ(create(local).body, R"({"ok":true})");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(create(local).body, R"({"ok":true})");
  // A file in the way.
  std::ofstream(dir.path() + "/plain") << "x";
  const std::string blocked = saved("local-mount", dir.path() + "/plain/sub");
  EXPECT_TRUE(member_of(create(blocked).body, "error").starts_with(R"("create folder: )"));

  const std::string dash = " container/bucket isn't supported here — create it in the provider's console, then connect";
  EXPECT_EQ(create(saved("azure-blob", "c")).body, error_reply("creating a AzureBlob" + dash));
  EXPECT_EQ(create(saved("google-cloud", "c")).body, error_reply("creating a Gcs" + dash));
  EXPECT_EQ(create(saved("dropbox", "c")).body, error_reply("creating a Other" + dash));

  // Blank buckets and unusable endpoints are refused here; an unknown preset is S3's.
  // The save route refuses a blank bucket, so this one is written as another program could.
  s3::Profile blank;
  blank.id = "s3-blank";
  blank.name = "n";
  blank.provider_id = "minio";
  blank.bucket = " \t ";
  ASSERT_TRUE(s3::add_s3_profile(blank, "sk"));
  EXPECT_EQ(create("s3-blank").body, error_reply("bucket name is empty"));
  EXPECT_EQ(create(saved("no-such-preset", "b", "http://127.0.0.1:9")).body,
            error_reply("endpoint uses http:// but allow_http is not enabled for this profile"));
  const auto unsent = create(saved("no-such-preset", "b", "https://127.0.0.1:1"));
  EXPECT_TRUE(member_of(unsent.body, "error").starts_with(R"("create-bucket request failed: )")) << unsent.body;
}

}  // namespace
}  // namespace quarn::webd

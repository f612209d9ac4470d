// The connection test against s3rver and fake_google: which secret it uses, what it leaves (no
// file, no secret, the connection, the waiting sign-in), and the opening's refusals.

#include <string>

#include "core/env.hpp"
#include "tests/support/fake_google.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

using namespace s3api_testing;

class StorageCheck : public StorageApiTest {
 protected:
  DaemonReply check(const std::string& form) { return client().post("/api/s3/test", form); }
};

TEST_F(StorageCheck, TheFormsSecretThenTheSavedOneThenTheWaitingSignIn) {
  quarn::testing::S3rver s3;
  ASSERT_TRUE(s3.ok()) << s3.error();
  const std::string id = save(s3_form("saved", s3.endpoint(), s3.bucket(), "sk-saved"));
  ASSERT_EQ(client().post("/api/s3/connect", R"({"id":")" + id + R"("})").body, R"({"id":")" + id + R"(","ok":true})");
  const std::string file_before =
      quarn::testing::read_file_text((user_config_dir().value() / "s3_profiles.json").string());

  // s3rver checks no signature: these show that each form opens and lists, and that nothing is
  // stored (which secret is used is told by fake_google below).
  EXPECT_EQ(check(s3_form("t", s3.endpoint(), s3.bucket(), "sk-form", id)).body, R"({"ok":true})");
  EXPECT_EQ(keyring_value(id), "sk-saved");
  EXPECT_EQ(check(s3_form("t", s3.endpoint(), s3.bucket(), "", id)).body, R"({"ok":true})");
  // An empty prefix with nothing in it passes, and so does a name or bucket left empty.
  std::string emptied = s3_form("", s3.endpoint(), s3.bucket(), "x");
  EXPECT_EQ(check(emptied).body, R"({"ok":true})");

  // A saved id without a stored secret: the credential store's refusal, a missing entry included.
  ASSERT_EQ(keyring_->secret_tool({"clear", "service", "quarn.s3", "entry", id}).exit_code, 0);
  const auto refused = check(s3_form("t", s3.endpoint(), s3.bucket(), "", id));
  EXPECT_TRUE(member_of(refused.body, "error").starts_with(R"("OS keychain: )")) << refused.body;

  // Nothing stored, and the connection as it was.
  EXPECT_EQ(quarn::testing::read_file_text((user_config_dir().value() / "s3_profiles.json").string()), file_before);
  EXPECT_EQ(member_of(client().get("/api/s3/state").body, "connectedId"), "\"" + id + "\"");
}

TEST_F(StorageCheck, AWaitingDriveSignInIsUsedAndLeftForTheSave) {
  quarn::testing::FakeGoogle google("client.apps", "shh");
  ASSERT_TRUE(google.ok()) << google.error();
  EnvOverride env({{"QUARN_GDRIVE_CLIENT_ID", "client.apps"},
                   {"QUARN_GDRIVE_CLIENT_SECRET", "shh"},
                   {"QUARN_GOOGLE_API_BASE", google.base_url()}});
  const std::string drive = R"({"name":"Drive","provider":"google-drive","bucket":""})";
  EXPECT_EQ(check(drive).body,
            R"({"error":"this integration has no Google sign-in yet — edit it and sign in","missing":false,"ok":false})");
  const std::string token = google.add_grant("drive.user@example.test");
  storage().drive_signin.with([&](DriveSignIn& d) {
    d.token = token;
    d.email = "drive.user@example.test";
  });
  EXPECT_EQ(check(drive).body, R"({"ok":true})");
  EXPECT_EQ(storage().drive_signin.copy().token, token);
  const std::string id = save(drive);
  EXPECT_EQ(keyring_value(id), token);
  EXPECT_FALSE(storage().drive_signin.copy().token);

  // fake_google knows its grants, so it tells which secret a test used: the form's beats the
  // saved one, which is used only when the form leaves it empty.
  google.revoke_grant(token);
  const std::string fresh = google.add_grant("drive.user@example.test");
  const std::string edit = R"({"id":")" + id + R"(","name":"Drive","provider":"google-drive","bucket":"")";
  EXPECT_EQ(check(edit + R"(,"secret":")" + fresh + R"("})").body, R"({"ok":true})");
  EXPECT_EQ(member_of(check(edit + "}").body, "ok"), "false");
  EXPECT_EQ(keyring_value(id), token);
}

TEST_F(StorageCheck, TheOpeningsRefusals) {
  EnvOverride no_drive({{"QUARN_GDRIVE_CLIENT_ID", ""}, {"QUARN_GDRIVE_CLIENT_SECRET", ""}});
  const struct {
    std::string form;
    std::string starts;
  } cases[] = {
      {R"({"name":"n","provider":"dropbox","bucket":"b"})",
       "the Other backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or local/mounted "
       "provider"},
      {R"({"name":"n","provider":"nope","bucket":"b"})", "unknown provider 'nope'"},
      {R"({"name":"n","provider":"google-drive","bucket":""})",
       "Google Drive is not configured in this build: set QUARN_GDRIVE_CLIENT_ID and QUARN_GDRIVE_CLIENT_SECRET"},
      {R"({"name":"n","provider":"wasabi","bucket":"b","endpoint":"https://s3.{region}.wasabisys.com"})",
       "bad endpoint URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const auto reply = check(c.form);
    EXPECT_EQ(member_of(reply.body, "ok"), "false");
    EXPECT_TRUE(member_of(reply.body, "error").starts_with("\"" + c.starts)) << reply.body;
  }
}

}  // namespace
}  // namespace quarn::webd

// The provider list with and without the Drive sign-in client, the saved-connection list, and
// saves and deletes with their secrets in gnome-keyring-daemon or, while the profile key is held,
// in the sealed store.

#include <string>
#include <algorithm>
#include <vector>

#include "core/secrets.hpp"
#include "core/sealed.hpp"
#include "s3/profile_store.hpp"
#include "core/env.hpp"
#include "webd/api/s3api/s3api_profiles.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

using namespace s3api_testing;
using quarn::EnvOverride;

// Checks the storage profile routes at two levels. The provider list is asked for by a direct call
// with the Drive client variables overridden, while listing, saving and deleting go through the
// fixture's HTTP client. Those tests then compare the reply with what was really kept: the profile
// file, the secret in its store, and the daemon's shared connection and waiting Drive sign-in.
// Steps within a test build on each other, since an id from one save is used by the edits and
// deletes after it.
std::vector<std::string> provider_ids(const json::Array& providers) {
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(*p.as_object()->find("id")->as_string());
  return ids;
}

// An id that is not listed gives an empty string, which fails both the exact comparisons and the
// searches made on the result, so callers need no separate check that the row exists.
std::string provider_row(const json::Array& providers, std::string_view id) {
  for (const auto& p : providers)
    if (*p.as_object()->find("id")->as_string() == id) return json::to_string(p);
  return {};
}

TEST(StorageProviders, GoogleDriveIsListedOnlyWithBothClientValues) {
  // The Drive entry comes on top of twelve others. A secret of only a space and a tab counts as
  // none, so the third case stays at 12 and only the last one reaches 13.
  const struct {
    const char* id;
    const char* secret;
    std::size_t count;
  } cases[] = {{"", "", 12}, {"client.apps", "", 12}, {"client.apps", " \t", 12}, {"client.apps", "shh", 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.secret);
    EnvOverride env({{"QUARN_GDRIVE_CLIENT_ID", c.id}, {"QUARN_GDRIVE_CLIENT_SECRET", c.secret}});
    const auto ids = provider_ids(describe_providers());
    EXPECT_EQ(ids.size(), c.count);
    EXPECT_EQ(ids.front(), "amazon-s3");
    // Not being offered here is separate from having a preset: a saved connection with the
    // provider "dropbox" is still listed with the Dropbox name and brand, as a later test shows.
    for (const char* never : {"dropbox", "onedrive", "box"}) EXPECT_EQ(std::count(ids.begin(), ids.end(), never), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "google-drive"), c.count == 13 ? 1 : 0);
  }
  // The loop's overrides ended with their iterations, so both client values have to be set again
  // before the Drive row can be read.
  EnvOverride env({{"QUARN_GDRIVE_CLIENT_ID", "client.apps"}, {"QUARN_GDRIVE_CLIENT_SECRET", "shh"}});
  const json::Array providers = describe_providers();
  // The row is compared as whole text, so a field added, renamed or moved shows up here. The j
  // delimiter is needed because the name contains (NAS) followed by a quote, which would end a
  // plain raw string early.
  EXPECT_EQ(provider_row(providers, "local-mount"),
            R"j({"accessKeyLabel":"Access key","brand":"#64748b","bucketLabel":"Folder path","endpoint":"",)j"
            R"j("family":"folder","id":"local-mount","name":"Desktop / mounted storage (NAS)","needsAccessKey":false,)j"
            R"j("needsCredentials":false,"needsEndpoint":false,"needsRegion":false,"oauth":false,"pathStyle":true,)j"
            R"j("secretLabel":"Secret key","secretMultiline":false,"supportsChecksum":false})j");
  EXPECT_EQ(provider_row(providers, "google-drive"),
            R"({"accessKeyLabel":"Google account","brand":"#1fa463","bucketLabel":"Drive","endpoint":"",)"
            R"("family":"drive","id":"google-drive","name":"Google Drive","needsAccessKey":false,)"
            R"("needsCredentials":true,"needsEndpoint":false,"needsRegion":false,"oauth":true,"pathStyle":false,)"
            R"("secretLabel":"Google sign-in","secretMultiline":false,"supportsChecksum":false})");
  // A template keeps its placeholder for the page to have filled in; one without is sent as it is.
  EXPECT_NE(provider_row(providers, "wasabi").find(R"("endpoint":"https://s3.{region}.wasabisys.com")"), std::string::npos);
  EXPECT_NE(provider_row(providers, "storj").find(R"("endpoint":"https://gateway.storjshare.io")"), std::string::npos);
}

class StorageProfiles : public StorageApiTest {
 protected:
  // Returns the body whatever the status, so a refusal can be compared in the same way as a list.
  std::string profiles() { return client().get("/api/s3/profiles").body; }
  DaemonReply post(const std::string& path, const std::string& body) { return client().post(path, body); }
  // Reads the file past the daemon, so that a comparison before and after a request also notices a
  // change that the listing would not show.
  std::string profiles_file_text() {
    return quarn::testing::read_file_text((user_config_dir().value() / s3::PROFILES_FILE_NAME).string());
  }
};

TEST_F(StorageProfiles, TheListShowsEverySavedConnectionWithItsPresetsLooks) {
  EXPECT_EQ(profiles(), R"({"profiles":[]})");
  // The records are added straight to the store, which lets the test choose the ids and keep a
  // provider that has no preset. That one is listed with the fallback looks: the name "S3", the
  // brand #6b7280 and the family "bucket".
  for (const char* provider : {"dropbox", "no-such-preset"}) {
    s3::Profile p;
    p.id = std::string("id-") + provider;
    p.name = "n";
    p.provider_id = provider;
    p.bucket = "b";
    p.access_key = "AK";
    p.prefix = "in";
    p.checksum = true;
    ASSERT_TRUE(s3::add_s3_profile(p, "never-shown"));
  }
  // Comparing the complete body also proves that the secret given above is nowhere in it.
  EXPECT_EQ(profiles(),
            R"({"profiles":[{"accessKey":"AK","allowHttp":false,"brand":"#0061ff","bucket":"b","checksum":true,)"
            R"("endpoint":"","family":"drive","id":"id-dropbox","name":"n","pathStyle":false,"prefix":"in",)"
            R"("provider":"dropbox","providerName":"Dropbox","region":""},)"
            R"({"accessKey":"AK","allowHttp":false,"brand":"#6b7280","bucket":"b","checksum":true,"endpoint":"",)"
            R"("family":"bucket","id":"id-no-such-preset","name":"n","pathStyle":false,"prefix":"in",)"
            R"("provider":"no-such-preset","providerName":"S3","region":""}]})");
}

TEST_F(StorageProfiles, SavesAndDeletesKeepTheSecretWhereTheKeySays) {
  // The keychain pass has to come first: signing in makes the profile key held, and nothing in the
  // loop lets it go again.
  for (bool key_held : {false, true}) {
    SCOPED_TRACE(key_held ? "sealed" : "keychain");
    if (key_held) sign_in("alice");
    // Looks only in the place where the secret should be for this pass; the sealed store names it
    // "s3:" followed by the id. A failed read and an absent entry both come back as an empty
    // string.
    const auto secret_of = [&](const std::string& id) -> std::string {
      if (!key_held) return keyring_value(id);
      auto sealed = get_secret("s3:" + id);
      return sealed && *sealed ? **sealed : std::string();
    };
    const std::string id = save(s3_form(" Photos ", "http://127.0.0.1:9", " pics ", "sk-1"));
    EXPECT_EQ(secret_of(id), "sk-1");
    EXPECT_EQ(member_of(profiles(), "profiles").find("sk-1"), std::string::npos);
    if (key_held) {
      // The secret must be in one place only, so while the key is held the keyring has no copy of
      // it.
      EXPECT_EQ(keyring_value(id), "");
    }

    // An edit with an empty secret keeps it; one with a secret replaces it; both in place.
    EXPECT_EQ(save(s3_form("Photos 2", "http://127.0.0.1:9", "pics", "", id)), id);
    EXPECT_EQ(secret_of(id), "sk-1");
    EXPECT_EQ(save(s3_form("Photos 3", "http://127.0.0.1:9", "pics", "sk-2", id)), id);
    EXPECT_EQ(secret_of(id), "sk-2");
    EXPECT_NE(profiles().find(R"("name":"Photos 3")"), std::string::npos);

    // An edit of an id the list does not hold changes no file and no secret.
    const std::string before = profiles_file_text();
    EXPECT_EQ(post("/api/s3/save", s3_form("x", "http://127.0.0.1:9", "b", "sk-x", "s3-unknown")).body,
              R"({"error":"no profile with id s3-unknown","missing":false,"ok":false})");
    EXPECT_EQ(profiles_file_text(), before);
    EXPECT_EQ(secret_of("s3-unknown"), "");

    // Saving the connected one drops the connection.
    storage().connection.with([&](std::optional<StorageConnection>& c) { c = StorageConnection{id, {}}; });
    // The connection was put in place by hand with an empty client, so its id alone ties it to the
    // profile. The save recognises that id and reports the drop with "disconnected" in its reply.
    EXPECT_EQ(post("/api/s3/save", s3_form("Photos 4", "http://127.0.0.1:9", "pics", "", id)).body,
              R"({"disconnected":true,"id":")" + id + R"(","ok":true})");
    EXPECT_FALSE(storage().current_client());

    EXPECT_EQ(post("/api/s3/delete", R"({"id":")" + id + R"("})").body, R"({"ok":true})");
    EXPECT_EQ(secret_of(id), "");
    EXPECT_EQ(profiles(), R"({"profiles":[]})");
    // Deleting an id that was never saved succeeds, unlike saving under one, which is an error.
    EXPECT_EQ(post("/api/s3/delete", R"({"id":"s3-never-there"})").body, R"({"ok":true})");
  }
}

TEST_F(StorageProfiles, TheFormsThatAreRefused) {
  // The second bucket is a space and a no-break space, written as a JSON escape, and still counts
  // as blank. The third form shows two orders: the provider is trimmed before it is matched, and
  // Drive is handled before the bucket rule, or its empty bucket would give the first error.
  const struct {
    std::string form;
    std::string error;
  } cases[] = {
      {R"({"name":"  ","provider":"minio","bucket":"b"})", "Name and bucket are required."},
      {R"({"name":"n","provider":"minio","bucket":" \u00a0"})", "Name and bucket are required."},
      {R"({"name":"n","provider":" google-drive ","bucket":""})", "Sign in with Google first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(post("/api/s3/save", c.form).body, R"({"error":")" + c.error + R"(","missing":false,"ok":false})");
  }
  EXPECT_EQ(profiles(), R"({"profiles":[]})");

  // A locked profile: the list and every change answer the locked text.
  sign_in("alice");
  const std::string id = save(s3_form("n", "http://127.0.0.1:9", "b", "s"));
  // From here no profile key is held. The save had to come before this, so that the delete below
  // names a profile that really exists and is refused for the lock alone.
  derive_profile_key(std::nullopt);
  const std::string locked = R"({"error":")" + std::string(PROFILE_LOCKED_TEXT) + R"(","missing":false,"ok":false})";
  EXPECT_EQ(profiles(), locked);
  EXPECT_EQ(post("/api/s3/save", s3_form("m", "http://127.0.0.1:9", "b", "s")).body, locked);
  EXPECT_EQ(post("/api/s3/delete", R"({"id":")" + id + R"("})").body, locked);
}

TEST_F(StorageProfiles, ADriveConnectionTakesTheWaitingSignIn) {
  EnvOverride env({{"QUARN_GDRIVE_CLIENT_ID", "client.apps"}, {"QUARN_GDRIVE_CLIENT_SECRET", "shh"}});
  // Leaves the shared state as a finished sign-in would, with a token and an account that no
  // connection has taken yet. Passing a token again stands for a further sign-in.
  const auto waiting = [&](std::optional<std::string> token) {
    storage().drive_signin.with([&](DriveSignIn& d) {
      d.token = std::move(token);
      d.email = "drive.user@example.test";
    });
  };
  waiting("refresh-1");
  // The form names neither a secret nor an account, so the save has to take the token as the
  // secret and the email as the access key.
  const std::string id = save(R"({"name":"Drive","provider":"google-drive","bucket":""})");
  EXPECT_EQ(keyring_value(id), "refresh-1");
  // The bucket is shown as "Google Drive" whatever the form sent: it is empty here and "x" in the
  // edit below.
  EXPECT_NE(profiles().find(R"("accessKey":"drive.user@example.test","allowHttp":false,"brand":"#1fa463","bucket":"Google Drive")"),
            std::string::npos)
      << profiles();
  const DriveSignIn after = storage().drive_signin.copy();
  // The save uses up the token, so a later one cannot take the same sign-in again, but the email
  // stays.
  EXPECT_FALSE(after.token);
  EXPECT_EQ(after.email, "drive.user@example.test");

  // An edit with no sign-in waiting keeps the stored token; a named account is kept.
  EXPECT_EQ(save(R"({"id":")" + id + R"(","name":"Drive 2","provider":"google-drive","bucket":"x","accessKey":"me@x.test"})"), id);
  EXPECT_EQ(keyring_value(id), "refresh-1");
  EXPECT_NE(profiles().find(R"("accessKey":"me@x.test","allowHttp":false,"brand":"#1fa463","bucket":"Google Drive")"),
            std::string::npos);

  // A save that fails leaves the waiting sign-in for the next one.
  waiting("refresh-2");
  // No profile has the id "s3-other", so this save is refused. The token must be taken only once a
  // save has succeeded, or the user would have to sign in again.
  EXPECT_EQ(member_of(post("/api/s3/save", R"({"id":"s3-other","name":"D","provider":"google-drive","bucket":""})").body, "ok"),
            "false");
  EXPECT_EQ(storage().drive_signin.copy().token, "refresh-2");
}

}  // namespace
}  // namespace quarn::webd

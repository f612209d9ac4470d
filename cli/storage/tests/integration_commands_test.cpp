// The integration verbs through the dispatcher: the provider list, what `add` saves and refuses,
// the saved list, removal, the reachability test against s3rver, Azurite, a local folder and the
// fake Drive, and bucket creation on s3rver and a recording server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "cli/storage/integrations.hpp"
#include "cli/storage/tests/storage_fixture.hpp"
#include "s3/sigv4.hpp"
#include "tests/support/azurite.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::s3::Profile;

// Splits at each line feed and keeps a last piece that has none. A closing line feed adds no empty
// row, so "a\nb\n" gives two entries; that is what lets the row counts below be exact.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Gives the value of the first field whose name matches byte for byte, case included. A field that
// is absent and one that is empty both come back as an empty string.
std::string field(const quarn::testing::RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.fields)
    if (n == name) return v;
  return {};
}

class S3Verbs : public StorageCommandTest {};

TEST_F(S3Verbs, ProvidersListsTheTableWithDriveOnlyWhenItsClientIsConfigured) {
  // Both states run in one test, so the Drive row is seen to come and go with the two client
  // variables while the rest of the table holds still.
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured);
    ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", configured ? "id.apps" : nullptr);
    ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", configured ? "cs" : nullptr);
    auto r = s3({"providers"});
    ASSERT_TRUE(r.ok) << r.error;
    const auto rows = lines_of(r.out);
    // One heading, twelve usable providers, Drive when configured and three planned ones: 1 + 12 +
    // 1 + 3 = 17, or 16 without Drive. A provider added to the table changes these counts and may
    // shift the fixed indexes below.
    ASSERT_EQ(rows.size(), configured ? 17u : 16u) << r.out;
    EXPECT_EQ(rows[0], "ID                     NAME                         BACKEND");
    EXPECT_EQ(rows[1], "amazon-s3              Amazon S3                    S3");
    EXPECT_EQ(rows[12], "local-mount            Desktop / mounted storage (NAS) LocalMount");
    EXPECT_EQ(r.out.find("google-drive") != std::string::npos, configured);
    if (configured) {
      // Row 13 is Drive in the configured round alone; in the other round the same index holds the
      // first planned provider.
      EXPECT_EQ(rows[13], "google-drive           Google Drive                 GoogleDrive");
    }
    // The planned rows are counted from the end because the optional Drive row moves them: dropbox
    // is row 14 of 17 or row 13 of 16.
    const std::size_t n = rows.size();
    EXPECT_EQ(rows[n - 3], "dropbox                Dropbox                      Other  (planned)");
    EXPECT_EQ(rows[n - 2], "onedrive               OneDrive / SharePoint        Other  (planned)");
    EXPECT_EQ(rows[n - 1], "box                    Box                          Other  (planned)");
    // Covers the rows between the heading and the last three. The bound is written as a sum
    // because n is unsigned and n - 3 would wrap for a short table.
    for (std::size_t i = 1; i + 3 < n; ++i) EXPECT_FALSE(rows[i].ends_with("(planned)")) << rows[i];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(S3Verbs, AddRefusesBeforeAskingAndSavesNothing) {
  sign_in_without_key();
  // An answer lies ready on the prompt descriptor, so a verb that asked too early would consume it
  // instead of blocking the test. The end of the test counts what is left.
  answer_prompt("never-read\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The provider id is matched exactly, so a capital letter or a leading space makes it unknown.
  // The Drive refusal shows the display name instead of the id, and a bucket made of blanks counts
  // as no bucket.
  const std::vector<Case> cases = {
      {{"--provider", "Amazon-S3", "--bucket", "b"}, "unknown provider 'Amazon-S3' (see `quarn s3 providers`)"},
      {{"--provider", " minio", "--bucket", "b"}, "unknown provider ' minio' (see `quarn s3 providers`)"},
      {{"--provider", "google-drive"},
       "'Google Drive' is not available in this build — it needs credentials that were not compiled in (see "
       "docs/GDRIVE.md)"},
      {{"--provider", "local-mount"}, "--bucket is required for this provider"},
      {{"--provider", "minio", "--bucket", "  "}, "--bucket is required for this provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"add", "--name", "n"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s3(args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // no prompt
    // Checked inside the loop so that a profile saved by mistake is pinned to the case that saved
    // it.
    EXPECT_TRUE(saved().empty());
  }
  char left[16];
  // "never-read" and its line feed are 11 bytes. The buffer holds 16, so both a consumed answer
  // and extra bytes would change the result.
  EXPECT_EQ(::read(prompt_fd_, left, sizeof left), 11);  // the answer is still unread
}

TEST_F(S3Verbs, AddSavesTheTrimmedFieldsAndPrintsTheNameAsTyped) {
  sign_in_without_key();
  quarn::testing::TempDir dir("quarn-add");
  const std::string folder = dir.path() + "/nas";
  // The prefix " / team/docs / " mixes blanks and slashes at both ends. All of them have to go
  // while the inner slash stays, which leaves "team/docs".
  auto folder_add = s3({"add", "--name", "  Team Docs ", "--provider", "local-mount", "--bucket", " " + folder + " ",
                        "--prefix", " / team/docs / "});
  ASSERT_TRUE(folder_add.ok) << folder_add.error;
  EXPECT_EQ(folder_add.err, "");
  // Each text option here except the name and the provider carries stray blanks. The blanks around
  // the access key are dropped, but the one after the secret has to survive.
  auto minio = s3({"add", "--name", "m", "--provider", "minio", "--bucket", " bk ", "--endpoint", " http://127.0.0.1:9 ",
                   "--region", " eu ", "--access-key", " AK ", "--secret", "sk ", "--path-style", "--allow-http",
                   "--checksum"});
  ASSERT_TRUE(minio.ok) << minio.error;

  const auto list = saved();
  ASSERT_EQ(list.size(), 2u);
  // The message repeats the name with its blanks, although the profile compared below holds "Team
  // Docs". The ids are taken from the saved list, whose order is the order of the two adds.
  EXPECT_EQ(folder_add.out, fmt::format("Saved integration '  Team Docs ' ({}).\n", list[0].id));
  EXPECT_EQ(minio.out, fmt::format("Saved integration 'm' ({}).\n", list[1].id));
  // The whole profile is compared, not just the fields that were typed, so an option that altered
  // some other field would fail here too.
  Profile want_folder = profile(list[0].id, "Team Docs", "local-mount", folder);
  want_folder.prefix = "team/docs";
  EXPECT_EQ(list[0], want_folder);
  Profile want_minio = profile(list[1].id, "m", "minio", "bk");
  want_minio.endpoint = "http://127.0.0.1:9";
  want_minio.region = "eu";
  want_minio.access_key = "AK";
  want_minio.path_style = want_minio.allow_http = want_minio.checksum = true;
  EXPECT_EQ(list[1], want_minio);
  // A secret given as an option is stored byte for byte, because a blank may belong to it. An
  // answer typed at the prompt is trimmed instead.
  EXPECT_EQ(keyring_value(list[1].id), "sk ");

  // A planned provider is saved like an S3 one and refused only when opened; a second "m" is saved
  // beside the first, and the name finds the first.
  auto planned = s3({"add", "--name", "m", "--provider", "box", "--bucket", "b", "--secret", "k"});
  ASSERT_TRUE(planned.ok) << planned.error;
  EXPECT_EQ(find_integration("m").value().id, list[1].id);
  // Looked up by id, since the name "m" would open the minio profile saved earlier.
  auto refused = s3({"test", saved()[2].id});
  EXPECT_EQ(refused.error,
            "the Other backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or "
            "local/mounted provider");
}

TEST_F(S3Verbs, TheSecretGoesToTheKeyringWithoutTheProfileKeyAndToTheSealedStoreWithIt) {
  // The round without the key has to come first: a list saved with the key is locked once the key
  // is gone, so the reverse order could not read it back.
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key);
    if (with_key)
      sign_in_with_key();
    else
      sign_in_without_key();
    // The outer blanks are trimmed from the answer and the inner one stays, giving "typed secret".
    answer_prompt("  typed secret \n");
    const std::string name = with_key ? "sealed" : "os";
    auto r = s3({"add", "--name", name, "--provider", "wasabi", "--bucket", "b"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.err, "Secret access key: ");
    const auto list = saved();
    ASSERT_FALSE(list.empty());
    // The list may still hold the profile of the round before, so the new one is taken from the
    // end and its name is checked.
    const std::string id = list.back().id;
    EXPECT_EQ(list.back().name, name);
    if (with_key) {
      // The sealed store files the secret under "s3:" followed by the profile id. The credential
      // store has to stay empty for that id, or the secret would also exist outside the sealed
      // file.
      EXPECT_EQ(get_secret("s3:" + id).value(), std::optional<std::string>("typed secret"));
      EXPECT_EQ(keyring_value(id), "");
      EXPECT_TRUE(fs::exists(secrets_file_path().value()));
    } else {
      EXPECT_EQ(keyring_value(id), "typed secret");
    }
    // The result line names the integration and must not repeat the secret.
    EXPECT_EQ(r.out.find("typed secret"), std::string::npos);
  }
}

TEST_F(S3Verbs, LsShowsPaddedRowsAndRmRemovesTheSecretFromBothStores) {
  sign_in_with_key();
  EXPECT_EQ(s3({"ls"}).out, "(no integrations — add one with `quarn s3 add`)\n");
  Profile aws = profile("s3-1", "backups", "amazon-s3", "bk-1");
  // A recognizable access key, so that the search for "AKID" further down can show that the list
  // does not print it.
  aws.access_key = "AKIDSHOWNNOWHERE";
  Profile eu = profile("s3-2", "eu", "wasabi", "bk-2");
  eu.region = " eu-central-1 ";
  // This provider id is not in the table, yet the profile must still be listed; its row falls back
  // to the plain label "S3".
  Profile own = profile("s3-3", "a-rather-long-integration-name", "my-gateway", "bk-3");
  own.endpoint = "https://gateway.example.com:9000";
  save({{aws, "a"}, {eu, "b"}, {own, "c"}});
  auto r = s3({"ls"});
  ASSERT_TRUE(r.ok) << r.error;
  // Columns are padded but not cut: the name column is 20 wide, so the 30-character name pushes
  // the rest of its row to the right. A row without an endpoint shows its region, trimmed, and
  // us-east-1 where the test set none.
  EXPECT_EQ(r.out,
            "NAME                 PROVIDER                 ENDPOINT                     BUCKET\n"
            "backups              Amazon S3                (region us-east-1)           bk-1\n"
            "eu                   Wasabi                   (region eu-central-1)        bk-2\n"
            "a-rather-long-integration-name S3                       https://gateway.example.com:9000 bk-3\n");
  EXPECT_EQ(r.out.find("AKID"), std::string::npos);

  // The same id in the credential store as well, as an older run without the key would leave it.
  sign_in_without_key();
  ASSERT_TRUE(quarn::s3::s3_secret_key("s3-2", "stale"));
  sign_in_with_key();
  // Removal by id still answers with the saved name. The key is back in place by now, so the list
  // and its sealed secrets can be opened.
  auto removed = s3({"rm", "s3-2"});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.out, "Removed 'eu'.\n");
  // Both places are checked because a removal that cleared just the store in use now would leave
  // the other copy behind.
  EXPECT_EQ(get_secret("s3:s3-2").value(), std::nullopt);
  EXPECT_EQ(keyring_value("s3-2"), "");
  ASSERT_EQ(saved().size(), 2u);
  // The name belonged to the profile just removed, so this also shows that the entry has left the
  // list.
  auto missing = s3({"rm", "eu"});
  EXPECT_EQ(missing.error, "no integration named 'eu' (see `quarn s3 ls`)");
}

TEST_F(S3Verbs, TestReachesEachKindOfStore) {
  sign_in_without_key();
  quarn::testing::S3rver s3rver;
  ASSERT_TRUE(s3rver.ok()) << s3rver.error();
  quarn::testing::Azurite azurite;
  ASSERT_TRUE(azurite.ok()) << azurite.error();
  quarn::testing::FakeGoogle google;
  ASSERT_TRUE(google.ok()) << google.error();
  quarn::testing::TempDir dir("quarn-test-verb");
  // The blob profile below names no endpoint, so this variable is what directs it to Azurite. The
  // Google variables do the same for the fake Drive and supply the client that Drive needs in
  // order to be available.
  ScopedEnv emulator("QUARN_AZURE_EMULATOR_URL", azurite.origin().c_str());
  ScopedEnv google_base("QUARN_GOOGLE_API_BASE", google.base_url().c_str());
  ScopedEnv drive_id("QUARN_GDRIVE_CLIENT_ID", "fake-client.apps");
  ScopedEnv drive_secret("QUARN_GDRIVE_CLIENT_SECRET", "fake-secret");

  // Path style keeps the bucket out of the host name, which a server on a local address needs, and
  // allow_http permits the unencrypted endpoint.
  auto s3rver_profile = [&](std::string id, std::string bucket) {
    Profile p = profile(std::move(id), "s3rver " + bucket, "minio", bucket);
    p.endpoint = s3rver.endpoint();
    p.access_key = quarn::testing::S3rver::access_key;
    p.path_style = p.allow_http = true;
    return p;
  };
  Profile blob = profile("s3-az", "blob", "azure-blob", azurite.container());
  blob.allow_http = true;
  // For Drive the saved secret is the refresh token of the grant, not an access key.
  const std::string refresh = google.add_grant("owner@example.com");
  // "s3-gone" differs from "s3-ok" in the bucket and has the same server and credentials, so its
  // failure can come from the missing bucket alone. The local folder does not exist yet.
  save({{s3rver_profile("s3-ok", s3rver.bucket()), quarn::testing::S3rver::secret_key},
        {s3rver_profile("s3-gone", "missing"), quarn::testing::S3rver::secret_key},
        {blob, "dW51c2Vk"},
        {profile("s3-dir", "folder", "local-mount", dir.path() + "/made/here"), ""},
        {profile("s3-gd", "drive", "google-drive", "Google Drive"), refresh}});

  // The first name is "s3rver " plus the bucket name, so this list relies on the server's bucket
  // being called "bk".
  for (const std::string name : {"s3rver bk", "blob", "folder", "drive"}) {
    SCOPED_TRACE(name);
    auto r = s3({"test", name});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "OK — '" + name + "' is reachable.\n");
    EXPECT_EQ(r.err, "");
  }
  // Testing a local folder creates it, missing parents included.
  EXPECT_TRUE(fs::is_directory(dir.path() + "/made/here"));
  // One request to the account endpoint is enough for the Drive check; a second would mean a
  // repeated or doubled probe.
  EXPECT_EQ(google.requests("GET", "/drive/v3/about").size(), 1u);

  // The lookup uses the id while the profile's name is "s3rver missing". The hint has to repeat
  // what the user typed, so that the suggested command can be pasted as it stands.
  auto gone = s3({"test", "s3-gone"});
  ASSERT_FALSE(gone.ok);
  // The first line carries the server's own wording and is searched for the error code alone. What
  // follows is the program's own text and is compared in full, line break included.
  const auto nl = gone.error.find('\n');
  ASSERT_NE(nl, std::string::npos) << gone.error;
  EXPECT_NE(gone.error.substr(0, nl).find("NoSuchBucket"), std::string::npos) << gone.error;
  EXPECT_EQ(gone.error.substr(nl),
            "\nHint: the bucket doesn't exist yet — create it with `quarn s3 create-bucket s3-gone`");
}

TEST_F(S3Verbs, TestPassesOnAzuresRefusalOfAWrongKey) {
  sign_in_without_key();
  quarn::testing::Azurite tls(true);
  ASSERT_TRUE(tls.ok()) << tls.error();
  quarn::testing::TempDir dir("quarn-azure-ca");
  const std::string ca_file = dir.path() + "/azurite-ca.pem";
  // The temporary stream is closed at the end of this statement, so the certificate is completely
  // on disk before the first connection reads it.
  std::ofstream(ca_file) << tls.ca_pem();
  // OpenSSL takes its default trust file from this variable. Without it the TLS handshake would
  // fail first and the 403 checked below would never arrive.
  quarn::testing::ProcessEnv trust("SSL_CERT_FILE", ca_file.c_str());
  Profile account = profile("s3-acct", "acct", "azure-blob", tls.container());
  account.endpoint = tls.account_endpoint();
  account.access_key = quarn::testing::Azurite::account;
  save({{account, quarn::testing::Azurite::dev_key}});
  auto r = s3({"test", "acct"});
  ASSERT_FALSE(r.ok);
  // Only the beginning is fixed; what follows the error code is left open.
  EXPECT_TRUE(r.error.starts_with("list : 403: AuthorizationFailure")) << r.error;
  // A refused request is not a missing bucket, so no advice to create one may follow it.
  EXPECT_EQ(r.error.find("Hint:"), std::string::npos);
  // The error text reaches the user's terminal, so the account key must not be part of it.
  EXPECT_EQ(r.error.find(quarn::testing::Azurite::dev_key), std::string::npos);
}

TEST_F(S3Verbs, CreateBucketMakesAnS3BucketAndNamesTheRegionOutsideUsEast1) {
  sign_in_without_key();
  quarn::testing::S3rver s3rver;
  ASSERT_TRUE(s3rver.ok()) << s3rver.error();
  Profile fresh = profile("s3-new", "fresh", "other-s3", "fresh");
  fresh.endpoint = s3rver.endpoint();
  fresh.access_key = quarn::testing::S3rver::access_key;
  fresh.path_style = fresh.allow_http = true;

  // Answers each request with a default reply, which create-bucket takes as success. This server
  // exists to record what was sent, while s3rver shows that a bucket really appears.
  quarn::testing::RecordingServer recorder([](const quarn::testing::RecordedRequest&) {
    return quarn::testing::RecordedReply{};
  });
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  // The id serves as the name as well and gives the bucket its name, so "eu" asks for "nb-eu" and
  // the request target tells which profile sent it.
  auto recorded = [&](std::string id, std::string region) {
    Profile p = profile(id, id, "minio", "nb-" + id);
    p.endpoint = fmt::format("http://127.0.0.1:{}", recorder.port());
    p.region = std::move(region);
    p.access_key = "AK";
    p.path_style = p.allow_http = true;
    return p;
  };
  save({{fresh, quarn::testing::S3rver::secret_key}, {recorded("eu", "eu-west-1"), "SK"},
        {recorded("us", "us-east-1"), "SK"}, {recorded("none", ""), "SK"}});

  auto made = s3({"create-bucket", "fresh"});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.out, "Created bucket 'fresh'.\n");
  // The reachability test fails on a missing bucket, so success here shows that the bucket was
  // made and not merely reported.
  EXPECT_TRUE(s3({"test", "fresh"}).ok);
  // "If it doesn't exist yet": the bucket is there and the caller's, so that is success too.
  auto again = s3({"create-bucket", "fresh"});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.out, "Bucket 'fresh' exists already.\n");

  // This order has to match the bodies and targets arrays below, which are compared by index.
  for (const char* name : {"eu", "us", "none"}) ASSERT_TRUE(s3({"create-bucket", name}).ok) << name;
  const auto reqs = recorder.requests();
  // Three commands, three requests: creation sends the PUT directly, with no lookup before it and
  // no retry after it.
  ASSERT_EQ(reqs.size(), 3u);
  // S3 expects the region in the body for a bucket outside us-east-1. For us-east-1 the body stays
  // empty, and an empty region is handled in the same way.
  const std::string eu_body =
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>";
  const std::string bodies[] = {eu_body, "", ""};
  const std::string targets[] = {"/nb-eu", "/nb-us", "/nb-none"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "PUT");
    EXPECT_EQ(reqs[i].target, targets[i]);
    EXPECT_EQ(reqs[i].body, bodies[i]);
    // The signed hash has to be that of the exact body sent. With an empty body the field is still
    // present and holds the hash of zero bytes.
    EXPECT_EQ(field(reqs[i], "x-amz-content-sha256"), quarn::s3::sha256_hex(bodies[i]));
  }
}

TEST_F(S3Verbs, CreateBucketRefusesOtherKindsBeforeReadingTheSecret) {
  sign_in_without_key();
  quarn::testing::RecordingServer recorder([](const quarn::testing::RecordedRequest&) {
    return quarn::testing::RecordedReply{};
  });
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  Profile blob = profile("s3-az", "blob", "azure-blob", "box");
  // The endpoint leads to the recorder, so if the verb tried to create a container despite the
  // kind, the request would show up there.
  blob.endpoint = fmt::format("http://127.0.0.1:{}/acct", recorder.port());
  Profile folder = profile("s3-dir", "nas", "local-mount", "/srv/nas");
  Profile drive = profile("s3-gd", "drive", "google-drive", "Google Drive");
  drive.access_key = "owner@example.com";
  // No secret is stored for them: reading one would fail with the credential store's text.
  ASSERT_TRUE(quarn::s3::save_s3_profiles({blob, folder, drive}));
  struct Case {
    std::string name;
    std::string kind;
  };
  // The Drive profile is looked up by its id, and the refusal quotes "s3-gd", not the saved name
  // "drive": the text repeats the argument as typed.
  const Case cases[] = {{"blob", "AzureBlob"}, {"nas", "LocalMount"}, {"s3-gd", "GoogleDrive"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s3({"create-bucket", c.name});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "create-bucket works only for S3-compatible integrations ('" + c.name + "' is " + c.kind + ")");
    EXPECT_EQ(r.out, "");
  }
  // The refusal is decided from the profile alone, before anything goes over the network.
  EXPECT_TRUE(recorder.requests().empty());
}

}  // namespace
}  // namespace quarn::cli::testing

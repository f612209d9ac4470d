// The connection editor's form: the check's first problem for each rule in its order, and the
// conversions between a saved connection and the form.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_form.hpp"

namespace quarn::gui {
namespace {

// Calls the form's check and its two conversions directly, with no frames or view. The form built
// here passes the check, and the tests change copies of it, so a reported problem comes from the
// change and not from the starting point. The conversions are tested in both directions, and the
// last test joins them in a round trip that must give back the same profile.
ConnectionForm checked_s3_form() {
  ConnectionForm f;
  f.name = "Team archive";
  f.provider_id = "minio";
  f.endpoint = "https://minio.example.com:9000";
  f.bucket = "archive";
  f.access_key = "AKIA";
  f.secret = "s3cret";
  f.secret_entered = true;
  return f;
}

// The first case with two problems, name and provider, is the one that pins an order: the name is
// reported first. The failing cases after it break a single rule each, so their text shows which
// rule fired.
TEST(StorageForm, TheCheckReportsTheFirstProblemInItsOrder) {
  const char* NAME = "Give the integration a name.";
  const char* PROVIDER = "Pick a provider.";
  const char* SIGN_IN = "Sign in with Google to create this integration.";
  const char* BUCKET = "A bucket name is required.";
  const char* ENDPOINT = "This provider needs an endpoint URL.";
  const char* HTTP = "Enable \u201CAllow http://\u201D to use an unencrypted endpoint.";
  const char* ACCESS = "An access key is required for this provider.";
  const char* SECRET = "A secret or credential is required for this provider.";
  struct Case {
    const char* what;
    // Changes a complete S3 form in place. Cases for Drive and local folders start with f = {}, so
    // that no leftover endpoint, bucket or key can satisfy a rule by accident.
    std::function<void(ConnectionForm&)> change;
    // No value means the form passes.
    std::optional<std::string> problem;
  };
  // The rules treat blanks and case differently. Provider ids must match exactly, so "MinIO" is
  // refused, while the http test ignores leading blanks and capitals and needs both slashes, so
  // "http:/" passes. An access key of blanks counts as missing, but a secret of blanks is
  // accepted, since a secret is not trimmed. For a new connection the secret must also be marked
  // as entered; text in the field is not enough.
  const std::vector<Case> cases = {
      {"a complete S3 form", [](ConnectionForm&) {}, std::nullopt},
      {"name and provider both missing", [](ConnectionForm& f) { f.name = " \t"; f.provider_id.clear(); }, NAME},
      {"a provider id in another case", [](ConnectionForm& f) { f.provider_id = "MinIO"; }, PROVIDER},
      {"an unknown provider id", [](ConnectionForm& f) { f.provider_id = "ceph"; }, PROVIDER},
      {"Drive without a sign-in",
       [](ConnectionForm& f) { f = {}; f.name = "Drive"; f.provider_id = "google-drive"; }, SIGN_IN},
      {"Drive signed in, no bucket or endpoint",
       [](ConnectionForm& f) {
         // After this reset the endpoint, bucket and access key are all empty, so passing the
         // check proves that a signed-in Drive needs none of them.
         f = {};
         f.name = "Drive";
         f.provider_id = "google-drive";
         f.secret = "refresh-token";
         f.secret_entered = true;
       },
       std::nullopt},
      {"Drive being edited, nothing typed",
       [](ConnectionForm& f) { f = {}; f.name = "Drive"; f.provider_id = "google-drive"; f.original_id = "s3-1"; },
       std::nullopt},
      {"a blank bucket", [](ConnectionForm& f) { f.bucket = "  "; }, BUCKET},
      {"a blank endpoint where one is needed", [](ConnectionForm& f) { f.endpoint = " "; }, ENDPOINT},
      {"Amazon S3 without an endpoint", [](ConnectionForm& f) { f.provider_id = "amazon-s3"; f.endpoint.clear(); },
       std::nullopt},
      {"http after a blank, no opt-in", [](ConnectionForm& f) { f.endpoint = " http://127.0.0.1:9000"; }, HTTP},
      {"HTTP in capitals, no opt-in", [](ConnectionForm& f) { f.endpoint = "HTTP://127.0.0.1:9000"; }, HTTP},
      {"http with the opt-in",
       [](ConnectionForm& f) { f.endpoint = " http://127.0.0.1:9000"; f.allow_http = true; }, std::nullopt},
      {"http:/ alone is no http scheme", [](ConnectionForm& f) { f.endpoint = "http:/"; }, std::nullopt},
      {"a blank access key", [](ConnectionForm& f) { f.access_key = "   "; }, ACCESS},
      {"Azure without an account name",
       [](ConnectionForm& f) { f.provider_id = "azure-blob"; f.access_key.clear(); }, ACCESS},
      {"Cloud Storage needs no access key",
       [](ConnectionForm& f) { f.provider_id = "google-cloud"; f.access_key.clear(); }, std::nullopt},
      {"no secret typed", [](ConnectionForm& f) { f.secret.clear(); f.secret_entered = false; }, SECRET},
      {"a secret in the field but never typed", [](ConnectionForm& f) { f.secret_entered = false; }, SECRET},
      {"a secret of blanks", [](ConnectionForm& f) { f.secret = "   "; }, std::nullopt},
      {"editing keeps the stored secret",
       [](ConnectionForm& f) { f.secret.clear(); f.secret_entered = false; f.original_id = "s3-1"; }, std::nullopt},
      {"a local folder needs only name and path",
       [](ConnectionForm& f) { f = {}; f.name = "NAS"; f.provider_id = "local-mount"; f.bucket = "/mnt/nas"; },
       std::nullopt},
      {"a local folder without its path",
       [](ConnectionForm& f) { f = {}; f.name = "NAS"; f.provider_id = "local-mount"; }, BUCKET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one case's change cannot leak into the next.
    ConnectionForm f = checked_s3_form();
    c.change(f);
    EXPECT_EQ(validate_s3_form(f), c.problem);
  }
}

TEST(StorageForm, AProfileFromTheFormIsTrimmedAndKeepsAnEditedId) {
  ConnectionForm f = checked_s3_form();
  f.name = "  Team archive ";
  f.endpoint = " https://minio.example.com:9000\t";
  f.region = " eu-west-1 ";
  f.bucket = " archive ";
  f.access_key = " AKIA ";
  // Blanks and outer slashes both go: " /photos/2024/ " becomes "photos/2024". The slash inside
  // stays, as it separates folders.
  f.prefix = " /photos/2024/ ";
  f.path_style = f.allow_http = f.checksum = true;
  const s3::Profile p = profile_from_form(f);
  EXPECT_EQ(p.name, "Team archive");
  EXPECT_EQ(p.provider_id, "minio");
  EXPECT_EQ(p.endpoint, "https://minio.example.com:9000");
  EXPECT_EQ(p.region, "eu-west-1");
  EXPECT_EQ(p.bucket, "archive");
  EXPECT_EQ(p.access_key, "AKIA");
  EXPECT_EQ(p.prefix, "photos/2024");
  EXPECT_TRUE(p.path_style && p.allow_http && p.checksum);

  // A new form gets a fresh id each time; an edit keeps its own.
  EXPECT_TRUE(p.id.starts_with("s3-"));
  // The same unchanged form is converted twice, so the id cannot be derived from the form's
  // contents.
  EXPECT_NE(profile_from_form(f).id, p.id);
  f.original_id = "s3-kept";
  EXPECT_EQ(profile_from_form(f).id, "s3-kept");

  // Drive has no bucket to choose, so the profile gets the fixed name "Google Drive" whether the
  // field is empty or holds "archive".
  for (const char* typed : {"", "my drive", "archive"}) {
    ConnectionForm d;
    d.name = "Drive";
    d.provider_id = "google-drive";
    d.bucket = typed;
    EXPECT_EQ(profile_from_form(d).bucket, "Google Drive") << typed;
  }
}

TEST(StorageForm, AFormFromAProfileCopiesEverythingButTheSecret) {
  s3::Profile p;
  p.id = "s3-7";
  p.name = "Archive";
  p.provider_id = "wasabi";
  p.endpoint = "https://s3.eu-central-1.wasabisys.com";
  p.region = "eu-central-1";
  p.bucket = "archive";
  p.access_key = "AKIA";
  // Already without outer blanks or slashes, like the other values here. The round trip at the end
  // relies on this, because profile_from_form would trim anything else and the profiles would
  // differ.
  p.prefix = "backups/2026";
  p.path_style = true;
  p.checksum = true;
  const ConnectionForm f = connection_form_from_profile(p);
  EXPECT_EQ(f.original_id, "s3-7");
  // The secret stays empty and unmarked. With original_id set, the check still accepts such a form
  // and the stored secret is kept.
  EXPECT_TRUE(f.secret.empty());
  EXPECT_FALSE(f.secret_entered || f.dirty || f.testing || f.message);
  EXPECT_TRUE(f.focus_name);
  EXPECT_EQ(f.test_state, 2);
  // Equality covers the id as well, which survives because original_id carries it through the
  // form. Without it the conversion would make a new id and the comparison would fail.
  EXPECT_EQ(profile_from_form(f), p);
}

}  // namespace
}  // namespace quarn::gui

/*
 * Pins down the table of storage provider presets and the functions that read it: lookup by id,
 * the form row for each kind, endpoint construction, and whether a provider is offered. The
 * expected values are literal, so a change to the table has to be matched here. The Google Drive
 * cases change environment variables and count the offered presets again, which shows that the
 * answer follows the environment at the time of the call.
 */
#include "core/settings/presets.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/tests/local_state_fixture.hpp"

using namespace quarn;
using quarn::test::ScopedEnv;

namespace {

TEST(ProviderPresets, LookupIsExact) {
  const ProviderPreset* s3 = s3_provider_preset("amazon-s3");
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->name, "Amazon S3");
  EXPECT_EQ(s3->brand, "#ff9900");
  EXPECT_EQ(s3->kind, ProviderKind::S3);
  EXPECT_TRUE(s3->needs_region);
  EXPECT_FALSE(s3->path_style);

  // The lookup neither folds case, trims spaces nor accepts a prefix; a miss gives a null pointer.
  for (const char* miss : {"Amazon-s3", "amazon-s3 ", " amazon-s3", "amazon_s3", "s3", ""})
    EXPECT_EQ(s3_provider_preset(miss), nullptr) << '"' << miss << '"';

  // An unlisted preset can still be found by its id, so a successful lookup does not mean the
  // provider is offered.
  const ProviderPreset* dropbox = s3_provider_preset("dropbox");
  ASSERT_NE(dropbox, nullptr);
  EXPECT_EQ(dropbox->kind, ProviderKind::Other);
  EXPECT_FALSE(dropbox->listed);
  EXPECT_FALSE(provider_offered(*dropbox));
  EXPECT_EQ(provider_kind_name(dropbox->kind), "Other");
  EXPECT_EQ(provider_family(dropbox->kind), "drive");
}

TEST(ProviderPresets, TableShape) {
  std::set<std::string_view> ids;
  for (const ProviderPreset& p : provider_presets()) {
    // insert reports false in its second member when the id is already present, which catches
    // duplicates.
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    // A brand is "#" and six lowercase hex digits. The size is asserted first because the next
    // check indexes the string.
    ASSERT_EQ(p.brand.size(), 7u);
    EXPECT_EQ(p.brand[0], '#');
    EXPECT_EQ(p.brand.find_first_not_of("0123456789abcdef", 1), std::string_view::npos) << p.brand;
    EXPECT_EQ(p.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string_view::npos) << p.id;
    if (p.endpoint_template) {
      EXPECT_TRUE(p.endpoint_template->starts_with("https://")) << p.id;
      EXPECT_EQ(p.endpoint_template->find('/', 8), std::string_view::npos) << p.id;
    }
    if (p.kind == ProviderKind::Other) {
      EXPECT_FALSE(p.listed) << p.id;
    }
  }
  EXPECT_EQ(ids.size(), 16u);
  // This depends on table order: a preset inserted earlier shifts the index even if nothing else
  // changes.
  EXPECT_EQ(provider_presets()[12].id, "google-drive");
  EXPECT_EQ(provider_family(ProviderKind::S3), "bucket");
  EXPECT_EQ(provider_family(ProviderKind::AzureBlob), "blob");
  EXPECT_EQ(provider_family(ProviderKind::Gcs), "cloud");
  EXPECT_EQ(provider_family(ProviderKind::LocalMount), "folder");
  EXPECT_EQ(provider_family(ProviderKind::GoogleDrive), "drive");
}

// The connection form's labels and switches, one row per kind.
TEST(ProviderPresets, EachKindHasItsFormRow) {
  // Rows are filled by position and the last five fields are all bool, so two swapped values would
  // still compile. Keep the order of the declaration when adding a column.
  struct Row {
    ProviderKind kind;
    std::string_view bucket, access, secret;
    bool credentials, access_key, multiline, oauth, checksum;
  };
  const Row rows[] = {
      {ProviderKind::S3, "Bucket", "Access key", "Secret key", true, true, false, false, true},
      {ProviderKind::AzureBlob, "Container", "Account name", "Account key", true, true, false, false, false},
      {ProviderKind::Gcs, "Bucket", "Access key", "Service account JSON", true, false, true, false, false},
      {ProviderKind::LocalMount, "Folder path", "Access key", "Secret key", false, false, false, false, false},
      {ProviderKind::GoogleDrive, "Drive", "Google account", "Google sign-in", true, false, false, true, false},
      {ProviderKind::Other, "Bucket", "Access key", "Secret key", true, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(provider_kind_name(r.kind)));
    const ProviderForm f = provider_form(r.kind);
    EXPECT_EQ(f.bucket_label, r.bucket);
    EXPECT_EQ(f.access_key_label, r.access);
    EXPECT_EQ(f.secret_label, r.secret);
    EXPECT_EQ(f.needs_credentials, r.credentials);
    EXPECT_EQ(f.needs_access_key, r.access_key);
    EXPECT_EQ(f.secret_multiline, r.multiline);
    EXPECT_EQ(f.oauth, r.oauth);
    EXPECT_EQ(f.supports_checksum, r.checksum);
  }
}

TEST(ProviderPresets, EndpointTemplates) {
  // The lookup result is dereferenced without a check, so each id used below must exist in the
  // table.
  const auto endpoint = [](const char* id, std::string_view region) {
    return preset_endpoint(*s3_provider_preset(id), region);
  };
  // An empty string means the preset yields no endpoint of its own, whatever the region.
  EXPECT_EQ(endpoint("amazon-s3", "eu-west-1"), "");
  EXPECT_EQ(endpoint("minio", "x"), "");
  EXPECT_EQ(endpoint("other-s3", "x"), "");
  EXPECT_EQ(endpoint("wasabi", "eu-central-1"), "https://s3.eu-central-1.wasabisys.com");
  // An empty region is not rejected and leaves two dots in the host, so a caller has to make sure
  // of the region first.
  EXPECT_EQ(endpoint("wasabi", ""), "https://s3..wasabisys.com");
  EXPECT_EQ(endpoint("wasabi", "a/b?c"), "https://s3.a/b?c.wasabisys.com");  // inserted as given
  // This endpoint is fixed, so the region has no effect.
  EXPECT_EQ(endpoint("storj", "anything"), "https://gateway.storjshare.io");
  EXPECT_EQ(endpoint("digitalocean-spaces", "nyc3"), "https://nyc3.digitaloceanspaces.com");
}

TEST(ProviderPresets, GoogleDriveIsOfferedOnlyWithItsClient) {
  // Counts afresh on each call, so it must be called while the variables of the current block are
  // in force.
  const auto offered = [] {
    std::size_t n = 0;
    for (const ProviderPreset& p : provider_presets()) n += provider_offered(p) ? 1 : 0;
    return n;
  };
  {
    // Only the id is missing here, yet the error has to name both variables.
    ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", std::nullopt);
    ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", "s");
    EXPECT_EQ(offered(), 12u);
    auto cfg = gdrive_client_config();
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().message.find("QUARN_GDRIVE_CLIENT_ID"), std::string::npos);
    EXPECT_NE(cfg.error().message.find("QUARN_GDRIVE_CLIENT_SECRET"), std::string::npos);
  }
  {
    ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", "abc.apps");
    // A secret of nothing but whitespace counts as not set, so the count stays at 12.
    ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", " \t ");
    EXPECT_EQ(offered(), 12u);
  }
  {
    // With both values present exactly one more preset is offered, 13 instead of 12, and the
    // whitespace around the id is trimmed.
    ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", "  abc.apps\n");
    ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", "shh");
    EXPECT_EQ(offered(), 13u);
    auto cfg = gdrive_client_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->client_id, "abc.apps");
    EXPECT_EQ(cfg->client_secret, "shh");
  }
}

}  // namespace

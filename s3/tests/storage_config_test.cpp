// The Drive credentials from the environment, upload keys and local names for downloaded objects.

#include "s3/storage_config.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"

namespace quarn::s3 {
namespace {

const char* const NOT_CONFIGURED =
    "Google Drive is not configured in this build: set QUARN_GDRIVE_CLIENT_ID and QUARN_GDRIVE_CLIENT_SECRET "
    "(a Google OAuth \"Desktop app\" client \u2014 see docs/GDRIVE.md) and restart.";

TEST(GdriveClientConfig, NeedsBothValuesAndKeepsThemUntrimmed) {
  struct Case {
    std::optional<std::string> id, secret;
    bool configured;
  };
  const Case cases[] = {
      {"id.apps", "s3cret", true},
      {"id.apps ", " s3cret", true},
      {"   ", "s3cret", false},
      {std::nullopt, "s3cret", false},
      {"id.apps", std::nullopt, false},
      {"id.apps", "\t\n", false},
      {std::string("\xff\xfe", 2), "s3cret", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EnvOverride env{{"QUARN_GDRIVE_CLIENT_ID", c.id}, {"QUARN_GDRIVE_CLIENT_SECRET", c.secret}};
    const auto got = gdrive_client_config();
    SCOPED_TRACE(c.id.value_or("<unset>") + " / " + c.secret.value_or("<unset>"));
    if (c.configured) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->client_id, *c.id);
      EXPECT_EQ(got->client_secret, *c.secret);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, NOT_CONFIGURED);
    }
  }
}

TEST(StorageHttpClient, BuildsAFreshClient) {
  EXPECT_TRUE(storage_http_client().has_value());
}

TEST(ObjectKey, JoinsBaseFolderAndName) {
  struct Case {
    const char *base, *folder, *name, *key;
  };
  const Case cases[] = {
      {"", "", "a.txt", "a.txt"},
      {"backups", "/photos/", "a.txt", "backups/photos/a.txt"},
      {"", "photos", "a.txt", "photos/a.txt"},
      {"backups/", "", "a.txt", "backups//a.txt"},
      {"backups", " \t/2024/x/ ", "a.txt", "backups/2024/x/a.txt"},
      {"b", "", " sub/a.txt ", "b/ sub/a.txt "},
  };
  for (const Case& c : cases) EXPECT_EQ(object_key(c.base, c.folder, c.name), c.key) << c.base << "|" << c.folder;
}

TEST(SafeFileName, KeepsTheLastComponentAndReplacesRiskyCharacters) {
  struct Case {
    std::string remote, local;
  };
  const Case cases[] = {
      {"dir/sub/report.pdf", "report.pdf"},
      {"C:\\data\\x.txt", "x.txt"},
      {"photos/", "download.bin"},
      {"", "download.bin"},
      {". . ..", "download.bin"},
      {"..hidden.", "hidden"},
      {"a:b?.txt", "a_b_.txt"},
      {"x\"*<>|y", "x_____y"},
      {"two\twords", "two_words"},
      {std::string("nul\0in\x7f.bin", 11), "nul_in_.bin"},
      {"\u00a0 caf\u00e9 \u3000", "caf\u00e9"},
      {"  .. \u2003", "download.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_file_name(c.remote), c.local) << c.remote;
}

}  // namespace
}  // namespace quarn::s3

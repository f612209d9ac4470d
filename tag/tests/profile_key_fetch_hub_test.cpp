// The profile-key fetch against the hub program's key service (PostgreSQL behind it, ten fetches an
// account a minute), with the secrets in gnome-keyring-daemon: the first fetch seals the profile,
// a later one rewrites only the marker and the metadata, and the daemon's fetches beside the
// command line's never meet the hub's limit.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/kept_profile_key.hpp"
#include "core/keychain.hpp"
#include "core/secrets.hpp"
#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/userdirs.hpp"
#include "tag/profile_key_fetch.hpp"
#include "tag/tests/sealing_hub_fixture.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::tag {
namespace {

namespace fs = std::filesystem;
using quarn::test::read_bytes;
using quarn::test::write_bytes;

class ProfileKeyFetchHub : public test::SealingHubTest {
 protected:
  // One fetch as `program` makes it at its start: nothing in memory yet.
  Result<ProfileKeyOutcome> fetch(const std::string& program) {
    derive_profile_key(std::nullopt);
    ProfileKeyFetch how;
    how.token = as(ALICE).token;
    how.storage_profile_ids = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"s3-7"}); };
    how.lines.program = program;
    how.lines.write = [this](std::string_view line) { lines_.emplace_back(line); };
    return run(fetch_profile_key(signal_url_, std::move(how)));
  }

  std::vector<std::string> lines_;
};

TEST_F(ProfileKeyFetchHub, TheFirstFetchSealsAndALaterOneRewritesOnlyTheMarkerAndMetadata) {
  const fs::path dir = account_dir();
  write_bytes(dir / "gui_settings.json", R"({"tag_enabled":true})");
  ASSERT_TRUE(CredentialEntry::open(S3_SERVICE, "s3-7")->write("s3cret"));
  ASSERT_TRUE(tag_identity_seed()->write("c2VlZA=="));

  auto first = fetch("quarnd");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, ProfileKeyOutcome::Done);
  EXPECT_TRUE(lines_.empty()) << ::testing::PrintToString(lines_);
  ASSERT_TRUE(cached_profile_key());
  auto marker = json::parse(read_bytes(dir / ".sealed"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker->as_object()->find("signal")->as_string(), signal_url_);
  EXPECT_TRUE(fs::exists(dir / "profile.meta.json"));
  auto secrets = load_secrets_map();
  ASSERT_TRUE(secrets) << secrets.error().message;
  EXPECT_EQ(secrets->at("s3:s3-7"), "s3cret");
  EXPECT_EQ(secrets->at("tag:ed25519-seed"), "c2VlZA==");
  EXPECT_EQ(CredentialEntry::open(S3_SERVICE, "s3-7")->read().value(), std::nullopt);
  EXPECT_EQ(tag_identity_seed()->read().value(), std::nullopt);
  EXPECT_TRUE(read_bytes(dir / "gui_settings.json").starts_with("QRP1"));

  const std::vector<std::string> kept_files = {"gui_settings.json", "secrets.json.enc"};
  std::vector<std::string> before;
  for (const auto& name : kept_files) before.push_back(read_bytes(dir / name));
  // Marker and metadata as an older run left them: without the hub's address.
  write_bytes(dir / ".sealed", R"({"gen":1,"signal":"","v":1})");
  write_bytes(dir / "profile.meta.json", R"({"signal":"","v":1})");
  auto second = fetch("quarnd");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(read_bytes(dir / ".sealed").find(signal_url_), std::string::npos) << read_bytes(dir / ".sealed");
  EXPECT_NE(read_bytes(dir / "profile.meta.json").find(signal_url_), std::string::npos);
  for (std::size_t i = 0; i < kept_files.size(); ++i) EXPECT_EQ(read_bytes(dir / kept_files[i]), before[i]) << kept_files[i];
  EXPECT_TRUE(lines_.empty()) << ::testing::PrintToString(lines_);
}

// Thirty daemon starts and thirty commands in the same minute, three times the hub's budget.
TEST_F(ProfileKeyFetchHub, TheDaemonBesideTheCommandLineStaysWithinTheHubsLimit) {
  write_bytes(account_dir() / "gui_settings.json", R"({"relay":true})");
  for (int i = 0; i < 30; ++i) {
    for (const char* program : {"quarnd", "quarn"}) {
      auto r = fetch(program);
      ASSERT_TRUE(r) << program << " " << i << ": " << r.error().message;
      EXPECT_EQ(*r, ProfileKeyOutcome::Done);
      ASSERT_TRUE(cached_profile_key()) << program << " " << i;
    }
  }
  EXPECT_EQ(read_sealed_file(account_dir() / "gui_settings.json").value(), R"({"relay":true})");
  EXPECT_TRUE(lines_.empty()) << ::testing::PrintToString(lines_);
}

}  // namespace
}  // namespace quarn::tag

// Sealing a profile with the key material the hub handed out: which files the reseal touches and
// what it writes when one cannot be read or written, and that material fetched for one account is
// never cached for another.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/profile_seal.hpp"
#include "core/tests/local_state_fixture.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::test::read_bytes;
using quarn::test::write_bytes;

class ProfileSeal : public quarn::test::KeyringStateTest {
 protected:
  Result<void> seal(const std::string& account) {
    const auto material = quarn::test::key_material(account, 7, 3);
    SealLines lines;
    lines.program = "quarnd";
    lines.write = [this](std::string_view line) { lines_.emplace_back(line); };
    StorageProfileIds none = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
    return seal_local_profile(account, material.material, material.generation, "wss://hub.example/ws", none, lines);
  }
  std::vector<std::string> lines_;
};

TEST_F(ProfileSeal, TheResealTouchesOnlyPlainFilesAndStopsAtAFailedWrite) {
  const fs::path dir = account_dir();
  // Sealed by an earlier run with the same key: left as it is.
  sign_in("alice", 7, 3);
  fs::create_directories(dir);
  ASSERT_TRUE(write_sealed_file(dir / "chat_prefs.json", "prefs"));
  const std::string sealed_prefs = read_bytes(dir / "chat_prefs.json");
  derive_profile_key(std::nullopt);
  fs::create_directories(dir / "gui_settings.json" / "inside");  // cannot be read as a file
  // s3_profiles.json is missing.
  write_bytes(dir / "tag_pins.json", "abc");
  write_bytes(dir / "cloud_uploads.json", "{}");
  fs::create_directories(dir / "s3_multipart");
  // A name so long that the temporary file beside it cannot be made: the write fails.
  const fs::path journal = dir / "s3_multipart" / std::string(240, 'j');
  write_bytes(journal, "journal");
  fs::create_directories(dir / "diagnostics");
  write_bytes(dir / "diagnostics" / "segment", "plain");

  auto r = seal("alice");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(cached_profile_key());

  ASSERT_EQ(lines_.size(), 2u) << ::testing::PrintToString(lines_);
  EXPECT_TRUE(lines_[0].starts_with("quarn: reseal " + (dir / "gui_settings.json").string() + ": read ")) << lines_[0];
  EXPECT_TRUE(lines_[1].starts_with("quarnd: reseal: write ")) << lines_[1];
  for (const auto& line : lines_) EXPECT_TRUE(line.ends_with("\n")) << line;

  EXPECT_FALSE(fs::exists(dir / "s3_profiles.json"));
  EXPECT_TRUE(read_bytes(dir / "tag_pins.json").starts_with("QRP1"));
  EXPECT_EQ(read_sealed_file(dir / "tag_pins.json").value(), "abc");
  EXPECT_EQ(read_bytes(dir / "chat_prefs.json"), sealed_prefs);
  EXPECT_EQ(read_sealed_file(dir / "cloud_uploads.json").value(), "{}");
  EXPECT_EQ(read_bytes(journal), "journal");
  EXPECT_EQ(read_bytes(dir / "diagnostics" / "segment"), "plain");

  auto marker = json::parse(read_bytes(dir / ".sealed"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker->as_object()->find("gen")->as_uint(), 3u);
  EXPECT_EQ(*marker->as_object()->find("signal")->as_string(), "wss://hub.example/ws");
  auto meta = json::parse(read_bytes(dir / "profile.meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta->as_object()->find("signal")->as_string(), "wss://hub.example/ws");
}

TEST_F(ProfileSeal, MaterialForAnAccountNoLongerActiveIsNeverCached) {
  // Fetched while alice was signed in; bob signed in before the sealing ran.
  set_active_account("bob");
  fs::create_directories(account_dir("bob"));
  write_bytes(account_dir("bob") / "gui_settings.json", "{}");
  auto r = seal("alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not derive the profile key (device salt)");
  EXPECT_FALSE(cached_profile_key());
  EXPECT_FALSE(profile_sealed());
  EXPECT_EQ(read_bytes(account_dir("bob") / "gui_settings.json"), "{}");
  set_active_account("alice");
  EXPECT_FALSE(cached_profile_key());
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace quarn

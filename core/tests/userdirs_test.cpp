/*
 * Checks where local state is kept: the config root chosen from the environment, the per-account
 * folder under it, the diagnostics folder, and the adoption of files from old places. The active
 * account and the cached profile key are state shared by these calls, so the order of sign_in and
 * set_active_account matters: the tests switch accounts and look at what the later calls give.
 * Overrides of the environment last as long as the local objects that make them.
 */
#include "core/userdirs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/tests/local_state_fixture.hpp"
#include "core/tests/notice_capture.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using quarn::test::ProcessEnv;
using quarn::test::ScopedEnv;

namespace {

class UserDirsTest : public quarn::test::LocalStateTest {};

// Permission bits only. The zeroed struct makes a missing path give 0, which fails the 0700
// checks.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(UserDirsTest, EmptyConfigRootCountsAsUnset) {
  quarn::testing::TempDir xdg("quarn-xdg");
  // Set but empty, so the XDG values decide. This local hides the fixture's root() for the rest of
  // the test.
  ScopedEnv root("QUARN_CONFIG_ROOT", "");
  ProcessEnv config("XDG_CONFIG_HOME", xdg.path() + "/config");
  ProcessEnv data("XDG_DATA_HOME", xdg.path() + "/data");
  auto dir = resolve_app_dirs();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, fs::path(xdg.path()) / "config" / "quarn" / "quarn" / "config");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(UserDirsTest, RelativeXdgValueFallsBackToHome) {
  quarn::testing::TempDir home("quarn-home");
  ScopedEnv root("QUARN_CONFIG_ROOT", std::nullopt);
  // A relative value is skipped, and HOME with .config takes its place.
  ProcessEnv config("XDG_CONFIG_HOME", "relative/config");
  ProcessEnv h("HOME", home.path());
  auto dir = resolve_app_dirs();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, fs::path(home.path()) / ".config" / "quarn" / "quarn" / "config");
}

TEST_F(UserDirsTest, NoUsableLocationIsReported) {
  ScopedEnv root("QUARN_CONFIG_ROOT", std::nullopt);
  ProcessEnv config("XDG_CONFIG_HOME", std::nullopt);
  ProcessEnv data("XDG_DATA_HOME", std::nullopt);
  ProcessEnv home("HOME", std::nullopt);
  auto dir = resolve_app_dirs();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "cannot locate a config directory for this platform");
  // With an account active, user_config_dir still needs the root first and gives the same error.
  set_active_account("alice");
  EXPECT_EQ(user_config_dir().error().message, "cannot locate a config directory for this platform");
}

TEST_F(UserDirsTest, ConfigRootIsUsedExactly) {
  const auto wanted = root() / "state";
  ScopedEnv env("QUARN_CONFIG_ROOT", wanted.string());
  // Nothing is appended here, unlike the quarn/quarn/config added under an XDG folder.
  EXPECT_EQ(resolve_app_dirs().value(), wanted);
  set_active_account("alice");
  const auto dir = user_config_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, wanted / "users" / "alice");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  // The folder in between is made private too, not just the last one.
  EXPECT_EQ(mode_of(wanted / "users"), 0700u);
}

TEST_F(UserDirsTest, FolderCreationFailuresCarryTheirStep) {
  quarn::test::write_bytes(root() / "plainfile", "x");
  {
    // A folder cannot be made under a regular file. The block ends the override, so the second
    // half uses the fixture's root again.
    ScopedEnv env("QUARN_CONFIG_ROOT", (root() / "plainfile" / "sub").string());
    auto dir = resolve_app_dirs();
    ASSERT_FALSE(dir);
    // rfind with position 0 finds the prefix only at the very start.
    EXPECT_EQ(dir.error().message.rfind("create config dir: ", 0), 0u) << dir.error().message;
  }
  quarn::test::write_bytes(root() / "users", "not a folder");
  set_active_account("alice");
  auto dir = user_config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message.rfind("create user state dir: ", 0), 0u) << dir.error().message;
}

TEST(AccountDirName, SafeIdsStayAndOthersAreHashed) {
  EXPECT_EQ(account_dir_name("alice"), "alice");
  EXPECT_EQ(account_dir_name("a.b-c_9"), "a.b-c_9");
  EXPECT_EQ(account_dir_name(std::string(64, 'x')), std::string(64, 'x'));
  // SHA-256("") begins e3b0c44298fc1c149afbf4c8996fb924.
  EXPECT_EQ(account_dir_name(""), "e3b0c44298fc1c149afbf4c8996fb924");
  // Each id breaks a rule for plain names: a leading dot, more than 64 characters, or a character
  // outside the accepted ones. They become 32 hex digits, half the length of a SHA-256.
  for (const std::string& id : std::vector<std::string>{".hidden", std::string(65, 'x'), std::string("al ice"), std::string("jos\xC3\xA9"),
                               std::string("a@b"), std::string("../x")}) {
    const auto name = account_dir_name(id);
    ASSERT_EQ(name.size(), 32u) << id;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(name, account_dir_name(id));
  }
  EXPECT_NE(account_dir_name(".hidden"), account_dir_name("..hidden"));
}

TEST_F(UserDirsTest, SignedOutUsesTheRootAndHasNoDiagnostics) {
  EXPECT_FALSE(active_account());
  EXPECT_EQ(user_config_dir().value(), root());
  EXPECT_FALSE(diagnostics_dir());
  EXPECT_FALSE(diagnostics_path());
}

TEST_F(UserDirsTest, ActiveAccountIsTrimmedAndBlankMeansSignedOut) {
  set_active_account("  alice\t");
  EXPECT_EQ(active_account(), "alice");
  set_active_account("\xC2\xA0" "bob\xE3\x80\x80");  // no-break space, ideographic space
  EXPECT_EQ(active_account(), "bob");
  set_active_account("   ");
  EXPECT_FALSE(active_account());
  // Signed in again first, so that nullopt has an account to clear.
  set_active_account("alice");
  set_active_account(std::nullopt);
  EXPECT_FALSE(active_account());
}

TEST_F(UserDirsTest, SameAccountKeepsKeyAndSwitchClearsIt) {
  sign_in("alice");
  ASSERT_TRUE(diagnostics_dir());
  EXPECT_EQ(*diagnostics_dir(), account_dir("alice") / "diagnostics");
  EXPECT_TRUE(fs::is_directory(account_dir("alice") / "diagnostics"));

  // Trimmed, this is the account already active, so the key stays.
  set_active_account(" alice ");
  EXPECT_TRUE(cached_profile_key());

  set_active_account("bob");
  EXPECT_FALSE(cached_profile_key());
  EXPECT_FALSE(diagnostics_dir());
  // The path is known without a key, but asking for it creates no folder.
  EXPECT_EQ(diagnostics_path(), account_dir("bob") / "diagnostics");
  EXPECT_FALSE(fs::exists(account_dir("bob") / "diagnostics"));

  // Coming back does not bring the old key back: it was wiped.
  set_active_account("alice");
  EXPECT_FALSE(cached_profile_key());

  sign_in("alice");
  set_active_account(std::nullopt);
  EXPECT_FALSE(cached_profile_key());
}

TEST_F(UserDirsTest, AdoptLegacyFileMovesOnlyIntoFreePlaces) {
  const auto from = root() / "old.json";
  const auto to = root() / "new.json";
  quarn::test::write_bytes(from, "old");
  quarn::test::write_bytes(to, "new");
  adopt_legacy_file(from, to);
  EXPECT_EQ(quarn::test::read_bytes(from), "old");
  EXPECT_EQ(quarn::test::read_bytes(to), "new");

  // With the destination free, the same call now moves the file.
  fs::remove(to);
  adopt_legacy_file(from, to);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(quarn::test::read_bytes(to), "old");

  adopt_legacy_file(root() / "missing.json", root() / "other.json");
  EXPECT_FALSE(fs::exists(root() / "other.json"));
}

TEST_F(UserDirsTest, AdoptFailureIsReportedAndFileStays) {
  const auto from = root() / "old.json";
  quarn::test::write_bytes(from, "old");
  quarn::test::NoticeCapture notices;
  adopt_legacy_file(from, root() / "no-such-folder" / "new.json");
  const auto err = notices.take();
  // The missing destination folder is a not-found error, which stays quiet.
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::exists(from));

  quarn::test::write_bytes(root() / "file-as-parent.json", "f");
  // A regular file as parent is another error than a missing folder, so this one is reported.
  adopt_legacy_file(from, root() / "file-as-parent.json" / "y");
  const auto err2 = notices.take();
  EXPECT_NE(err2.find("quarn: adopt: move " + from.string() + ": "), std::string::npos) << err2;
  EXPECT_TRUE(fs::exists(from));
}

}  // namespace

// The local access token and its file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.hpp"
#include "webd/shell/local_token.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file_text;
using quarn::testing::TempDir;

// The form of a generated token: 32 bytes written as 64 lower-case digits.
bool is_lower_hex_token(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A usable value is trimmed and taken as it is, with no minimum length: "x" passes. Unset, empty,
// blank and invalid UTF-8 values fall back to a random token, so the daemon never runs with an
// empty one.
TEST(LocalToken, FromTheVariableOrRandom) {
  EXPECT_EQ(local_token_from(" \t secret-token \n"), "secret-token");
  EXPECT_EQ(local_token_from("x"), "x");
  for (const std::optional<std::string_view> unusable :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(" \t\n"), std::optional<std::string_view>("\xff token")}) {
    const std::string t = local_token_from(unusable);
    EXPECT_TRUE(is_lower_hex_token(t)) << t;
  }
  EXPECT_NE(random_hex_token(), random_hex_token());
}

TEST(LocalToken, FileHoldsExactlyTheBytesForTheOwnerAlone) {
  TempDir dir("webd-token");
  auto written = write_token_file(dir.path(), "tok-123");
  ASSERT_TRUE(written) << written.error().message;
  // The caller chooses the folder; the file name in it is fixed, and read_token_file looks for the
  // same name.
  EXPECT_EQ(*written, fs::path(dir.path()) / "webd-token");
  EXPECT_EQ(read_file_text(written->string()), "tok-123");
  struct stat st {};
  ASSERT_EQ(::lstat(written->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Group and others get no access, and no special bits are set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A later start replaces it; no temporary file is left beside it.
  ASSERT_TRUE(write_token_file(dir.path(), "second"));
  EXPECT_EQ(read_file_text(written->string()), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(LocalToken, PlantedLinkIsReplacedNotFollowed) {
  TempDir dir("webd-token");
  const fs::path target = fs::path(dir.path()) / "victim";
  std::ofstream(target) << "keep me";
  // A mode other than 0600 makes it visible if the permissions were changed through the link: the
  // target would then no longer have 0644.
  fs::permissions(target, fs::perms(0644));
  const fs::path link = fs::path(dir.path()) / "webd-token";
  fs::create_symlink(target, link);

  ASSERT_TRUE(write_token_file(dir.path(), "tok"));
  // This asks about the link itself; following it would find a regular file either way.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_file_text(link.string()), "tok");
  EXPECT_EQ(read_file_text(target.string()), "keep me");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
}

// A missing file and one with nothing but blanks both read as nullopt, so a caller never gets an
// empty token. The padded file gives "abc", without the blanks and the newline.
TEST(LocalToken, ReadingTrimsAndIgnoresEmptyOrMissing) {
  TempDir dir("webd-token");
  EXPECT_EQ(read_token_file(dir.path()), std::nullopt);
  const fs::path file = fs::path(dir.path()) / "webd-token";
  std::ofstream(file) << "  abc\n";
  EXPECT_EQ(read_token_file(dir.path()), "abc");
  std::ofstream(file, std::ios::trunc) << " \n";
  EXPECT_EQ(read_token_file(dir.path()), std::nullopt);
}

// The folder is not created on the way: the caller has to make it first, and gets an Io error if
// it did not.
TEST(LocalToken, UnwritableFolderFails) {
  TempDir dir("webd-token");
  auto written = write_token_file(fs::path(dir.path()) / "missing", "tok");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace quarn::webd

// The local folder walk of folder uploads: only regular files, relative names joined with "/",
// links never followed, and the first folder that cannot be listed ends the walk.

#include "cloud/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/process.hpp"

namespace quarn::cloud {
namespace {

namespace fs = std::filesystem;

// Builds small folder trees in a temporary folder and checks what the upload walk reports for
// them. `collect_upload_files` takes the folder as typed and returns a fresh list, while
// `list_upload_files` appends to a list the caller owns and puts a prefix before each name. Both
// accept a replacement for the step that opens a folder, which the last test uses to make the walk
// fail at a chosen point.
void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'q');
}

// Folder entries come in whatever order the file system gives, so tests sort before comparing.
// Working on a copy leaves the caller's list in walk order.
std::vector<UploadFile> sorted(std::vector<UploadFile> v) {
  std::sort(v.begin(), v.end(), [](const UploadFile& a, const UploadFile& b) { return a.relative < b.relative; });
  return v;
}

TEST(FolderWalk, ListsRegularFilesOnlyNeverFollowingLinks) {
  quarn::testing::TempDir dir("quarn-walk");
  const fs::path top = dir.path();
  write_file(top / "top.txt", 3);
  write_file(top / ".hidden", 1);
  write_file(top / "a" / "b" / "c.txt", 5);
  // An empty file is still a regular file and must be listed, with size 0.
  write_file(top / "a" / "b" / "d.txt", 0);
  write_file(top / "a" / "e.txt", 7);
  fs::create_directories(top / "empty");
  fs::create_directories(top / "only-folders" / "x" / "y");
  fs::create_symlink(top / "top.txt", top / "link-to-file");
  fs::create_directory_symlink(top / "a", top / "link-to-folder");
  // The target is resolved from the folder holding the link, so "../.." leads from a/b back to the
  // top. A walk that followed it would go round in circles.
  fs::create_directory_symlink("../..", top / "a" / "b" / "cycle");
  fs::create_symlink(top / "missing", top / "dangling");
  // A pipe is neither a folder nor a regular file, so the walk has to leave it out.
  ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0) << std::strerror(errno);
  // The byte FF is not valid UTF-8. The local path keeps it, so the file can still be opened,
  // while the relative name carries the replacement character U+FFFD, the bytes EF BF BD.
  const std::string odd = std::string("bad\xff") + ".bin";
  write_file(top / odd, 2);

  auto listed = collect_upload_files(top.string());
  ASSERT_TRUE(listed) << listed.error().message;
  const std::vector<UploadFile> want = {
      {top / ".hidden", ".hidden", 1},
      {top / "a" / "b" / "c.txt", "a/b/c.txt", 5},
      {top / "a" / "b" / "d.txt", "a/b/d.txt", 0},
      {top / "a" / "e.txt", "a/e.txt", 7},
      {top / odd, "bad\xef\xbf\xbd.bin", 2},
      {top / "top.txt", "top.txt", 3},
  };
  EXPECT_EQ(sorted(*listed), want);

  // Depth first: a folder's files come together, where the folder was met.
  std::vector<std::size_t> under_a;
  for (std::size_t i = 0; i < listed->size(); ++i)
    if ((*listed)[i].relative.starts_with("a/")) under_a.push_back(i);
  // Three files whose first and last positions differ by 2 must be neighbours: positions 1, 2 and
  // 3 give 3 - 1 = 2. A file from elsewhere between them would widen the gap.
  ASSERT_EQ(under_a.size(), 3u);
  EXPECT_EQ(under_a.back() - under_a.front(), 2u);
}

TEST(FolderWalk, EmptyFoldersYieldNothingAndAPrefixLeadsEveryName) {
  quarn::testing::TempDir dir("quarn-walk");
  const fs::path top = dir.path();
  fs::create_directories(top / "none");
  fs::create_directories(top / "nested" / "x" / "y");
  fs::create_directories(top / "nested" / "z");
  for (const char* name : {"none", "nested"}) {
    auto listed = collect_upload_files((top / name).string());
    ASSERT_TRUE(listed) << name << ": " << listed.error().message;
    EXPECT_TRUE(listed->empty()) << name;
  }

  write_file(top / "tree" / "p" / "q.bin", 4);
  // Filled beforehand to show that the walk appends and leaves earlier entries alone.
  std::vector<UploadFile> out = {{"/elsewhere/kept", "kept", 9}};
  ASSERT_TRUE(list_upload_files(top / "tree", "up/2024", out));
  const std::vector<UploadFile> want = {{"/elsewhere/kept", "kept", 9}, {top / "tree" / "p" / "q.bin", "up/2024/p/q.bin", 4}};
  EXPECT_EQ(out, want);
}

TEST(FolderWalk, TheFirstFolderThatCannotBeListedEndsTheWalk) {
  quarn::testing::TempDir dir("quarn-walk");
  const fs::path top = dir.path();
  for (const char* name : {"d1", "d2", "d3"}) write_file(top / name / (std::string(name) + ".txt"), 1);

  // Root may read anything, so the refusal comes through the walk's open: the second subfolder
  // asked for is refused, after exactly one subfolder's file was listed.
  int below_top = 0;
  // The top folder is opened relative to `AT_FDCWD` and is let through uncounted; a subfolder is
  // opened relative to its parent's descriptor. The counter rises just for subfolders, because
  // `&&` stops at the first false operand.
  FolderOpen refuse_second = [&below_top](int parent, const char* name) -> Result<UniqueFd> {
    if (parent != AT_FDCWD && ++below_top == 2) return fail(ErrorKind::Io, std::strerror(EACCES));
    return open_folder(parent, name);
  };
  std::vector<UploadFile> out = {{"/elsewhere/kept", "kept", 9}};
  auto listed = list_upload_files(top, "", out, refuse_second);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "Permission denied");
  // The kept entry plus one file: what was listed before the failure stays in `out`, so a caller
  // must look at the result and not at the list.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].relative, "kept");
  // Which subfolder is met first depends on the file system, so any of the three is accepted.
  EXPECT_TRUE(out[1].relative == "d1/d1.txt" || out[1].relative == "d2/d2.txt" || out[1].relative == "d3/d3.txt")
      << out[1].relative;

  // The opener holds a reference to this counter, so it has to be reset before the second walk.
  below_top = 0;
  auto collected = collect_upload_files(top.string() + "/", refuse_second);
  ASSERT_FALSE(collected);
  // `collect_upload_files` puts "read", the folder and a colon before the bare message, and keeps
  // the trailing slash as it was typed.
  EXPECT_EQ(collected.error().message, "read " + top.string() + "/: Permission denied");

  // The folder as typed, whatever is wrong with it.
  write_file(top / "plain.txt", 1);
  const std::pair<std::string, std::string> rows[] = {
      {top.string() + "/missing", "read " + top.string() + "/missing: No such file or directory"},
      {top.string() + "/plain.txt", "read " + top.string() + "/plain.txt: Not a directory"},
  };
  for (const auto& [folder, text] : rows) {
    auto r = collect_upload_files(folder);
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().message, text);
  }
}

}  // namespace
}  // namespace quarn::cloud

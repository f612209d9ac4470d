// A finished download moved into place: never over an item that is there unless replacing, and
// then with the original put back when the move fails; the hidden names beside the destination and
// the "Keep both" names.

#include "cloud/local_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.hpp"

namespace quarn::cloud {
namespace {

namespace fs = std::filesystem;

// Builds small trees in temporary folders, calls the install helpers on them and then reads back
// both contents and names. Hidden partial files stand for finished downloads; the number in their
// name is also passed to install_download. Its two flags say whether the item is a folder and
// whether an existing one may be replaced. A failure carries a race mark, which tells an item
// already at the destination from a move that went wrong. The content helpers create missing
// parent folders, so one write can set up a whole tree.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a test that cares about absence has to
// check the name instead.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names in `dir`, sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  // Dot files are listed too, so a leftover partial or backup shows up in the comparisons.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KeepBothPath, NextFreeNumberedName) {
  quarn::testing::TempDir dir("quarn-keep-both");
  const fs::path d = dir.path();
  for (const char* taken : {"report.pdf", "report (1).pdf", "Photos", "Photos.zip", ".profile", "a.tar.gz", "dot."})
    write(d / taken, "x");
  struct Case {
    const char* dest;
    // Passed in by the caller and not read from disk: here "Photos" is a plain file and is still
    // named as a folder.
    bool folder;
    const char* expected;
  };
  // The number goes before the last extension only, so a.tar.gz becomes a.tar (1).gz. A leading
  // dot starts no extension, and a trailing one is kept at the end. With report.pdf and report
  // (1).pdf taken, 2 is the first free number; a free name comes back unchanged.
  const Case cases[] = {
      {"report.pdf", false, "report (2).pdf"}, {"Photos", true, "Photos (1)"},    {"Photos.zip", false, "Photos (1).zip"},
      {".profile", false, ".profile (1)"},     {"a.tar.gz", false, "a.tar (1).gz"}, {"dot.", false, "dot (1)."},
      {"free.txt", false, "free.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(keep_both_path(d / c.dest, c.folder), d / c.expected);
  }
}

TEST(KeepBothPath, EveryNumberTakenGivesCopy) {
  quarn::testing::TempDir dir("quarn-keep-both");
  const fs::path d = dir.path();
  write(d / "x.txt", "x");
  // Takes every number that is tried, 1 to 9999, so that the search has to end.
  for (int n = 1; n <= 9999; ++n) write(d / ("x (" + std::to_string(n) + ").txt"), "");
  // The last resort drops the extension: x.txt gives "x (copy)".
  EXPECT_EQ(keep_both_path(d / "x.txt", false), d / "x (copy)");
}

TEST(HiddenSibling, TakesTheFirstFreeNumberAndLeavesTheTakenOneAlone) {
  quarn::testing::TempDir dir("quarn-hidden");
  const fs::path d = dir.path();
  EXPECT_EQ(hidden_sibling(d / "a.txt", 7, "partial"), d / ".a.txt.quarn-7.partial");
  write(d / ".a.txt.quarn-7.partial", "someone's");
  // The counter starts at 1 and follows the download's own number: 7 becomes 7-1.
  EXPECT_EQ(hidden_sibling(d / "a.txt", 7, "partial"), d / ".a.txt.quarn-7-1.partial");
  // Each suffix is looked up by its own full name, so the taken partial does not push the backup
  // to 7-1.
  EXPECT_EQ(hidden_sibling(d / "a.txt", 7, "backup"), d / ".a.txt.quarn-7.backup");
  EXPECT_EQ(read(d / ".a.txt.quarn-7.partial"), "someone's");
}

TEST(InstallDownload, NewFileAndFolderTakeTheName) {
  quarn::testing::TempDir dir("quarn-install");
  const fs::path d = dir.path();
  write(d / ".f.quarn-1.partial", "new");
  ASSERT_TRUE(install_download(d / ".f.quarn-1.partial", d / "f", 1, false, false));
  EXPECT_EQ(read(d / "f"), "new");
  // The partial is itself a folder here, made as the parent of in.txt.
  write(d / ".dir.quarn-2.partial" / "in.txt", "inside");
  ASSERT_TRUE(install_download(d / ".dir.quarn-2.partial", d / "dir", 2, true, false));
  EXPECT_EQ(read(d / "dir" / "in.txt"), "inside");
  // Both hidden names are gone: the downloads were moved and not copied.
  EXPECT_EQ(names(d), (std::vector<std::string>{"dir", "f"}));
}

TEST(InstallDownload, AnExistingItemIsTheRaceUnlessReplacing) {
  quarn::testing::TempDir dir("quarn-install");
  const fs::path d = dir.path();
  write(d / "f", "first");
  write(d / ".f.quarn-2.partial", "second");
  // With replacing off, the file at the destination must win, and the failure must say that this
  // was the reason.
  const auto raced = install_download(d / ".f.quarn-2.partial", d / "f", 2, false, false);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().race);
  EXPECT_EQ(read(d / "f"), "first");
  // A folder that appeared, even an empty one, is not replaced either.
  fs::create_directories(d / "dir");
  write(d / ".dir.quarn-3.partial" / "in.txt", "x");
  // A plain POSIX rename of a folder onto an empty folder succeeds, so this case fails unless the
  // install refuses existing names itself.
  const auto folder = install_download(d / ".dir.quarn-3.partial", d / "dir", 3, true, false);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().race);
  EXPECT_TRUE(fs::is_empty(d / "dir"));
}

TEST(InstallDownload, TwoInstallsOfOneItemAtOnceLeaveOneAndReportTheOtherAsTheRace) {
  quarn::testing::TempDir dir("quarn-install");
  const fs::path d = dir.path();
  // One round may happen to run in sequence; many rounds give the two installs a chance to
  // overlap. Each has its own names, so rounds do not affect each other.
  for (int round = 0; round < 400; ++round) {
    const fs::path dest = d / fmt::format("f{}", round);
    const fs::path a = d / fmt::format(".f{}.quarn-1.partial", round);
    const fs::path b = d / fmt::format(".f{}.quarn-2.partial", round);
    write(a, "a");
    write(b, "b");
    // A default expected<void> holds success, so both are overwritten by the installs before they
    // are compared.
    std::expected<void, InstallFailure> first, second;
    // Holds both threads until each is ready, so the two installs start as close together as
    // possible.
    std::latch both(2);
    std::thread other([&] {
      both.arrive_and_wait();
      second = install_download(b, dest, 2, false, false);
    });
    both.arrive_and_wait();
    first = install_download(a, dest, 1, false, false);
    // Joined before any assertion: an ASSERT returns from the test, and destroying a joinable
    // thread ends the program. The join also makes the other thread's result visible here.
    other.join();
    // Exactly one may succeed. Two successes would mean that one download silently overwrote the
    // other.
    ASSERT_NE(first.has_value(), second.has_value()) << round;
    const auto& lost = first ? second : first;
    EXPECT_TRUE(lost.error().race) << round << ": " << lost.error().text;
    // The content must be the reported winner's, so the results match what is on disk.
    EXPECT_EQ(read(dest), first ? "a" : "b");
  }
}

TEST(InstallDownload, ReplaceGoesThroughABackupThatIsRemoved) {
  quarn::testing::TempDir dir("quarn-install");
  const fs::path d = dir.path();
  write(d / "f", "old");
  write(d / ".f.quarn-4.partial", "new");
  ASSERT_TRUE(install_download(d / ".f.quarn-4.partial", d / "f", 4, false, true));
  EXPECT_EQ(read(d / "f"), "new");
  // Neither the partial nor the backup may remain beside the new file.
  EXPECT_EQ(names(d), std::vector<std::string>{"f"});
  // A destination that vanished meanwhile installs as a new one.
  write(d / ".g.quarn-5.partial", "g");
  // Replacing is allowed but there is nothing to back up, and that is no error.
  ASSERT_TRUE(install_download(d / ".g.quarn-5.partial", d / "g", 5, false, true));
  EXPECT_EQ(read(d / "g"), "g");
}

TEST(InstallDownload, AFailedReplaceRestoresTheOriginal) {
  quarn::testing::TempDir dir("quarn-install");
  const fs::path d = dir.path();
  write(d / "f", "old");
  write(d / ".f.quarn-6.partial", "new");
  // The last argument stands in for the move and returns an errno, which brings about a failure
  // that a real disk would rarely give on demand.
  const auto failed =
      install_download(d / ".f.quarn-6.partial", d / "f", 6, false, true, [](const fs::path&, const fs::path&) { return EIO; });
  ASSERT_FALSE(failed);
  // A failed move is not the race, so the caller can tell it from an item that appeared meanwhile.
  EXPECT_FALSE(failed.error().race);
  EXPECT_EQ(failed.error().text, "replace " + (d / "f").string() + ": Input/output error; original restored");
  EXPECT_EQ(read(d / "f"), "old");
  // The original returned from its backup, so no hidden copy of it stays behind.
  EXPECT_FALSE(something_at(d / ".f.quarn-6.backup"));
}

// A loop-mounted FAT volume: no hard links there, so a file goes in by the rename that never
// replaces. Needs root, mkfs.vfat and a kernel with vfat; skipped elsewhere.
TEST(InstallDownload, AVolumeWithoutHardLinksInstallsByRenameAndNeverOverAFile) {
  if (!quarn::testing::running_as_root() || !quarn::testing::have_program("mkfs.vfat"))
    GTEST_SKIP() << "needs root and mkfs.vfat (dosfstools)";
  quarn::testing::TempDir dir("quarn-vfat");
  const fs::path image = fs::path(dir.path()) / "fat.img";
  const fs::path mnt = fs::path(dir.path()) / "mnt";
  fs::create_directories(mnt);
  ASSERT_EQ(quarn::testing::run_command({"truncate", "-s", "8M", image.string()}).exit_code, 0);
  ASSERT_EQ(quarn::testing::run_command({"mkfs.vfat", image.string()}).exit_code, 0);
  // Being root with the tools present is not enough: the kernel or a container may still refuse
  // the mount.
  if (quarn::testing::run_command({"mount", "-o", "loop", image.string(), mnt.string()}).exit_code != 0)
    GTEST_SKIP() << "this kernel cannot mount vfat here";
  // Declared after the temporary folder and so destroyed before it: the volume is unmounted before
  // the folder is removed, also when an ASSERT leaves early.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)quarn::testing::run_command({"umount", at.string()}); }
  } unmount{mnt};
  write(mnt / ".f.quarn-1.partial", "new");
  // Proves that hard links do fail on this volume. If they worked, the installs below would not
  // exercise the rename.
  ASSERT_NE(::link((mnt / ".f.quarn-1.partial").c_str(), (mnt / "probe").c_str()), 0);
  ASSERT_TRUE(install_download(mnt / ".f.quarn-1.partial", mnt / "f", 1, false, false));
  EXPECT_EQ(read(mnt / "f"), "new");
  EXPECT_FALSE(something_at(mnt / ".f.quarn-1.partial"));
  write(mnt / ".f.quarn-2.partial", "second");
  // The rename must keep the same promise as elsewhere: the existing file stays and the failure is
  // marked as the race.
  const auto raced = install_download(mnt / ".f.quarn-2.partial", mnt / "f", 2, false, false);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().race);
  EXPECT_EQ(read(mnt / "f"), "new");
}

TEST(RemoveLeftover, ATreeGoesAndALinkIsRemovedNotFollowed) {
  quarn::testing::TempDir dir("quarn-leftover");
  const fs::path d = dir.path();
  write(d / "tree" / "a" / "b.txt", "x");
  write(d / "kept" / "k.txt", "k");
  fs::create_directory_symlink(d / "kept", d / "link");
  remove_leftover(d / "tree");
  remove_leftover(d / "link");
  // A path with nothing at it is accepted quietly.
  remove_leftover(d / "absent");
  EXPECT_EQ(names(d), std::vector<std::string>{"kept"});
  // The link's target keeps its content, so removal stopped at the link.
  EXPECT_EQ(read(d / "kept" / "k.txt"), "k");
}

}  // namespace
}  // namespace quarn::cloud

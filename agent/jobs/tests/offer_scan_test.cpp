// The command-line sender's offer scan, its plan-size check and the byte-count wording.

#include "agent/jobs/offer_scan.hpp"
#include "core/proto.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/process.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

// Creates the missing parent folders first, so a test can name a nested path directly. The default
// content is one byte, which keeps a file made without content from being empty.
void write_file(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Each test gets its own temporary folder and its own meter. The scan leaves the names it skipped
// in that meter, so notices() has to be called after scan() to see them.
class OfferScanTest : public ::testing::Test {
 protected:
  TempDir dir{"quarn-offer-scan"};
  // Built from dir, so it has to be declared after it: members are initialised in declaration
  // order.
  fs::path root = fs::path(dir.path());
  ProgressMeter meter;

  Result<SendOffer> scan(std::vector<fs::path> paths) { return scan_offer(paths, meter); }
  std::vector<std::string> notices() { return take_notices(meter); }
};

// Offered paths keep the order they were given in, while the contents of a folder come out sorted:
// b.jpg is written before a.jpg and listed after it. A path offered twice gives two entries.
TEST_F(OfferScanTest, FolderAndFilesInOfferOrderWithoutDuplicateRemoval) {
  write_file(root / "pics" / "b.jpg");
  write_file(root / "pics" / "a.jpg");
  write_file(root / "pics" / "sub" / "c.txt");
  fs::create_directories(root / "pics" / "empty" / "deeper");
  write_file(root / "single.bin");
  auto r = scan({root / "single.bin", root / "pics", root / "single.bin"});
  ASSERT_TRUE(r) << r.error().message;
  // A file offered directly has an empty relative path. A file found inside an offered folder has
  // a path that starts with that folder's own name.
  const std::vector<OfferEntry> want = {
      {root / "single.bin", ""},
      {root / "pics" / "a.jpg", "pics/a.jpg"},
      {root / "pics" / "b.jpg", "pics/b.jpg"},
      {root / "pics" / "sub" / "c.txt", "pics/sub/c.txt"},
      {root / "single.bin", ""},
  };
  EXPECT_EQ(r->entries, want);
  // Only the innermost folder is listed. "pics/empty" holds "deeper", so it does not count as
  // empty, and its existence already follows from the longer path.
  EXPECT_EQ(r->empty_dirs, std::vector<std::string>{"pics/empty/deeper"});
  EXPECT_TRUE(notices().empty());
}

// A link found during the walk is neither followed nor sent, even though its target is a regular
// file. The folder then has nothing left to send and is reported as empty, so it still takes part
// in the offer.
TEST_F(OfferScanTest, SymlinkInsideAFolderIsSkippedAndTheFolderBecomesEmpty) {
  write_file(root / "target.txt");
  fs::create_directories(root / "only-link");
  fs::create_symlink(root / "target.txt", root / "only-link" / "link");
  auto r = scan({root / "only-link"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->entries.empty());
  EXPECT_EQ(r->empty_dirs, std::vector<std::string>{"only-link"});
  EXPECT_EQ(notices(), std::vector<std::string>{"only-link/link (symlink)"});
}

// The opposite of a link found inside a folder: one that is named in the offer itself is followed.
// The relative path begins with "alias", the name that was offered, and not with "real", the
// folder it leads to.
TEST_F(OfferScanTest, OfferedLinkToAFolderIsFollowedUnderTheLinkName) {
  write_file(root / "real" / "f.txt");
  fs::create_symlink(root / "real", root / "alias");
  auto r = scan({root / "alias"});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].rel_path, "alias/f.txt");
}

// Both names are valid on the local file system but not on Windows, where a colon is not allowed
// in a name and CON is reserved. Such files do not fail the scan; they are left out with a notice.
TEST_F(OfferScanTest, RefusedNamesOnlyLeaveNotices) {
  write_file(root / "box" / "bad:name");
  write_file(root / "box" / "CON");
  auto r = scan({root / "box"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->entries.empty());
  EXPECT_EQ(r->empty_dirs, std::vector<std::string>{"box"});
  // The notices follow the sorted walk and not the order of writing. The comparison is by byte
  // value, so the capital C of "CON" comes before the small b of "bad:name".
  EXPECT_EQ(notices(), (std::vector<std::string>{"box/CON (name not usable on the receiver)",
                                                 "box/bad:name (name not usable on the receiver)"}));
}

// 4,095 files and one empty folder make exactly 4,096 items, which passes. The folder "many" is
// not an item itself, because it has contents.
TEST_F(OfferScanTest, ItemCapCountsFilesAndEmptyFolders) {
  fs::create_directories(root / "many");
  for (int i = 0; i < 4095; ++i) write_file(root / "many" / fmt::format("f{:04}", i));
  fs::create_directories(root / "many" / "zz-empty");
  ASSERT_TRUE(scan({root / "many"}));  // 4,096 items
  write_file(root / "one-more");
  // The extra file is offered as a path of its own, so the limit has to be counted over the whole
  // offer and not for each offered folder.
  auto r = scan({root / "many", root / "one-more"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire, WireErrorKind::BadCatalog);
  EXPECT_EQ(r.error().message,
            "too many entries (4097) \xE2\x80\x94 the catalog max is 4096 files and empty folders in one transfer: "
            "pack the folder into one archive (zip or tar) and send that, or send it in parts of at most 4096 each");
  EXPECT_TRUE(notices().empty());
}

TEST_F(OfferScanTest, AnUnlistableDeepFolderFailsNamingTheOfferedPath) {
  write_file(root / "top" / "a" / "b" / "locked" / "f");
  // The unprivileged user must be able to walk down to "locked". If a folder above it refused
  // access, the scan would stop too early and the test would not reach the deep folder.
  for (const fs::path& p : {root, root / "top", root / "top" / "a", root / "top" / "a" / "b"})
    ::chmod(p.c_str(), 0755);
  ::chmod((root / "top" / "a" / "b" / "locked").c_str(), 0);
  // Run as an unprivileged user on a thread of its own (the raw call changes only that thread), so
  // the folder's mode holds even when the tests run as root.
  auto drop = [] {
    // An empty string means the step succeeded. Without root there is no privilege to give up, so
    // nothing has to be done.
    if (::geteuid() != 0) return std::string();
    return ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0 ? std::string() : std::string("setresuid failed");
  };
  ProgressMeter local;
  auto r = quarn::testing::on_sandboxed_thread(drop, [&] {
    std::vector<fs::path> paths = {root / "top"};
    return std::optional<Result<SendOffer>>(scan_offer(paths, local));
  });
  ::chmod((root / "top" / "a" / "b" / "locked").c_str(), 0700);
  // The mode is put back before these checks because a failed ASSERT leaves the test at once, and
  // a folder with mode 0 could not be listed for removal. The first check is for having a result
  // at all, the second for the scan having failed.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // The message names "top", the path the user typed, although the refusal came from a folder
  // three levels below it.
  EXPECT_EQ(r->error().message, (root / "top").string() + ": Permission denied");
  EXPECT_TRUE(take_notices(local).empty());
}

TEST_F(OfferScanTest, AnOfferOfOnlyUnopenableFilesFailsTheCheckBeforeAnyCode) {
  write_file(root / "readable");
  // This mode needs no restoring afterwards: deleting a file depends on the permissions of its
  // folder, not on its own.
  write_file(root / "locked");
  ::chmod((root / "locked").c_str(), 0);
  // Unprivileged on a thread of its own, as above, so the mode holds when the tests run as root.
  auto drop = [] {
    if (::geteuid() != 0) return std::string();
    return ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0 ? std::string() : std::string("setresuid failed");
  };
  ::chmod(root.c_str(), 0755);
  auto checked = quarn::testing::on_sandboxed_thread(drop, [&] {
    // With a readable file beside it the offer goes on (the locked one is skipped with a note later).
    std::vector<fs::path> both = {root / "locked", root / "readable"};
    std::vector<fs::path> locked = {root / "locked"};
    // Both checks run in one visit to the unprivileged thread. The first pair member is the offer
    // with a readable file in it, the second the offer of the locked file alone.
    return std::optional<std::pair<Result<void>, Result<void>>>({check_send_paths(both), check_send_paths(locked)});
  });
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->first);
  ASSERT_FALSE(checked->second);
  // Only an offer in which no file can be opened fails, and the error names the locked file
  // together with the system's reason.
  EXPECT_EQ(checked->second.error().message, "manifest " + (root / "locked").string() + ": Permission denied");
  EXPECT_EQ(checked->second.error().kind, ErrorKind::Io);
}

TEST_F(OfferScanTest, RefusedOffers) {
  write_file(root / "bad:file");
  ::mkfifo((root / "pipe").c_str(), 0600);
  fs::create_directories(root / "empty");
  // A file and a folder of the same name, offered from two places.
  write_file(root / "a" / "p.bin");
  // Here "p.bin" is a folder, while under "a" it is a file. Offered together, both would need the
  // name "p.bin" at the receiver.
  write_file(root / "b" / "p.bin" / "q.bin");
  struct Case {
    std::vector<fs::path> paths;
    std::string error;
  };
  // The last two cases offer the same pair in both orders. The path scanned second is the one
  // refused: after the file, "q.bin" would land below it; after the folder, the file would land
  // where a folder is needed.
  const Case cases[] = {
      {{}, "no files to send"},
      {{"/"}, "/: unusable folder name"},
      {{root / "missing"}, (root / "missing").string() + ": No such file or directory"},
      {{root / "bad:file"}, (root / "bad:file").string() + ": unusable file name"},
      {{root / "pipe"}, (root / "pipe").string() + ": not a regular file"},
      {{root / "a" / "p.bin", root / "b" / "p.bin"},
       (root / "b" / "p.bin" / "q.bin").string() + ": would land below \"p.bin\", which the offer also holds as a file"},
      {{root / "b" / "p.bin", root / "a" / "p.bin"},
       (root / "a" / "p.bin").string() + ": would land at \"p.bin\", which the offer also needs as a folder"},
  };
  for (const Case& c : cases) {
    auto r = scan(c.paths);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // An empty folder is an offer of one empty folder, not an error.
  auto empty = scan({root / "empty"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->empty_dirs, std::vector<std::string>{"empty"});
}

// The limit is 2^44 bytes, and this file is one byte larger. Extending it with truncate writes no
// data, so the test needs neither the disk space nor the time that reading such a file would take.
TEST_F(OfferScanTest, AFileAboveTheSizeLimitFailsBeforeHashing) {
  const fs::path huge = root / "huge.bin";
  write_file(huge, "");
  if (::truncate(huge.c_str(), static_cast<off_t>((std::uint64_t{1} << 44) + 1)) != 0)
    GTEST_SKIP() << "the file system holds no file that large";
  auto r = scan({huge});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("16 TiB"), std::string::npos) << r.error().message;
}

// Fills in the names and the size; the other manifest fields keep their defaults.
FileManifest sized(std::string name, std::string rel, std::uint64_t size) {
  FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel);
  m.size = size;
  return m;
}

// With a limit of 10 the file of 10 bytes passes and the one of 11 is reported, although the
// 12-byte file after it is larger still. The order of the offer decides, not the size.
TEST(PlanLimitTest, EqualPassesAndTheFirstLargerFileIsNamed) {
  const std::vector<FileManifest> files = {sized("a.bin", "", 10), sized("b.bin", "dir/b.bin", 11),
                                           sized("c.bin", "", 12)};
  EXPECT_TRUE(check_offer_plan_limit(std::span(files).first(1), HubPlan{"free", 10}));
  // No plan at all and a plan with a limit of 0 both mean that nothing is checked: sizes 10, 11
  // and 12 pass either way.
  EXPECT_TRUE(check_offer_plan_limit(files, std::nullopt));
  EXPECT_TRUE(check_offer_plan_limit(files, HubPlan{"free", 0}));
  auto r = check_offer_plan_limit(files, HubPlan{"free", 10});
  ASSERT_FALSE(r);
  // The relative path is shown when there is one, so the message says "dir/b.bin" and not just
  // "b.bin".
  EXPECT_EQ(r.error().message,
            std::string("\"dir/b.bin\" (11 B) exceeds your free plan limit (10 B). Upgrade at ") +
                QUARN_PLAN_PAGE_URL_FOR_TESTS);
  auto top = check_offer_plan_limit(std::span(files).last(1), HubPlan{"basic", 2048});
  EXPECT_TRUE(top);
  // One byte over the limit is enough to fail. Both 2,049 and 2,048 round to 2.0 KB, so the
  // message shows the same figure twice even though the comparison was exact.
  auto named = check_offer_plan_limit(std::vector<FileManifest>{sized("c.bin", "", 2049)}, HubPlan{"basic", 2048});
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message.starts_with("\"c.bin\" (2.0 KB) exceeds your basic plan limit (2.0 KB)."));
  // The free plan's cap of 500 MiB in the decimal units every front end shows.
  auto free = check_offer_plan_limit(std::vector<FileManifest>{sized("d.bin", "", 600'000'000)},
                                     HubPlan{"free", 524'288'000});
  ASSERT_FALSE(free);
  EXPECT_TRUE(free.error().message.starts_with("\"d.bin\" (600.0 MB) exceeds your free plan limit (524.3 MB)."))
      << free.error().message;
}

}  // namespace
}  // namespace quarn

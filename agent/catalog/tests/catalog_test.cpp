/*
 * Builds real file trees in temporary folders, adds them to a shared catalog with
 * build_send_catalog, and reads back what was listed, skipped or refused. Files land in the
 * catalog entries, empty folders in a list beside them, and each file also gives a job for later
 * hashing, so most tests see pending entries. The change signal is compared before and after a
 * call to show whether waiters would be woken. The later tests take entries out again by size or
 * plan, and exercise the signal by itself.
 */
#include "agent/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "agent/catalog/hash_pool.hpp"
#include "agent/catalog/tests/catalog_fixture.hpp"
#include "core/proto.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using quarn::testing::TempDir;
using quarn::testing::write_file;

namespace {

// Keeps the catalog's order, so a comparison with a list also checks the order of the walk. A file
// given directly shows up as an empty string.
std::vector<std::string> rel_paths(const SharedCatalog& c) {
  std::vector<std::string> out;
  for (const auto& m : snapshot_file_entries(c)) out.push_back(m.rel_path);
  return out;
}

void touch_files(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  // The unnamed stream closes the file at once, so thousands of files do not hold thousands of
  // descriptors.
  for (std::size_t i = 0; i < n; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
}

}  // namespace

// With 2^22 chunks of 4 MiB a file reaches 2^44 bytes. One byte more doubles the chunk to 8 MiB,
// which gives 2^21 full chunks and one of a single byte; the same step comes again at 2^45.
TEST(ChunkRule, SmallestChunkThatKeepsTwoToTheTwentyTwoChunks) {
  // The shifts by 44 and 45 need a 64-bit operand, as they would overflow an int.
  constexpr std::uint64_t MIB = 1 << 20, T44 = std::uint64_t{1} << 44, T45 = std::uint64_t{1} << 45;
  struct Case {
    std::uint64_t size, chunk, count;
  } cases[] = {
      {0, 4 * MIB, 0},
      {1, 4 * MIB, 1},
      {4 * MIB, 4 * MIB, 1},
      {4 * MIB + 1, 4 * MIB, 2},
      {T44, 4 * MIB, std::uint64_t{1} << 22},
      {T44 + 1, 8 * MIB, (std::uint64_t{1} << 21) + 1},
      {T45, 8 * MIB, std::uint64_t{1} << 22},
      {T45 + 1, 16 * MIB, (std::uint64_t{1} << 21) + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_size_for(c.size), c.chunk) << c.size;
    EXPECT_EQ(chunk_count_for(c.size, chunk_size_for(c.size)), c.count) << c.size;
  }
}

// Both kinds of slash end a folder part, whichever system the path came from.
TEST(CatalogFileName, TextAfterTheLastSeparator) {
  EXPECT_EQ(catalog_file_name("/home/u/report.pdf"), "report.pdf");
  EXPECT_EQ(catalog_file_name("C:\\Users\\u\\a.txt"), "a.txt");
  EXPECT_EQ(catalog_file_name("plain"), "plain");
}

// Capitals sort before small letters in byte order, so "C" and "LPT10.txt" precede "a". Device
// names are refused in either case and with any extension, as CON.tar.gz and com1 show, while COM0
// and LPT10 are ordinary names.
TEST(BuildSendCatalog, WalksInByteOrderAndSkipsUnusableEntries) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "Name";
  for (const char* n : {"b", "C", "a", "a:b", "x.", "x ", "com1", "CON.tar.gz", "COM0", "LPT10.txt"})
    write_file(root / n, 3);
  // The target is a file that is offered itself; following the link would list its content twice.
  fs::create_symlink(root / "a", root / "link");
  // Opening a pipe for reading can block until a writer comes, so it has to be told apart by its
  // type.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto catalog = new_shared_catalog();
  auto added = build_send_catalog(*catalog, root);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(rel_paths(*catalog),
            (std::vector<std::string>{"Name/C", "Name/COM0", "Name/LPT10.txt", "Name/a", "Name/b"}));
  // Skipped names keep byte order too: "x " comes before "x." because a space is 0x20 and a dot
  // 0x2e. The two spaces in that line are the name's own and the one before the reason.
  EXPECT_EQ(added->skipped, (std::vector<std::string>{
                                "Name/CON.tar.gz (name not usable on the receiver)",
                                "Name/a:b (name not usable on the receiver)",
                                "Name/com1 (name not usable on the receiver)",
                                "Name/link (symlink)",
                                "Name/pipe (not a regular file)",
                                "Name/x  (name not usable on the receiver)",
                                "Name/x. (name not usable on the receiver)",
                            }));
  ASSERT_EQ(added->jobs.size(), 5u);
  // A job holds the path on disk, not the path shown to the receiver.
  EXPECT_EQ(added->jobs[0].path, root / "C");
  EXPECT_TRUE(clone_shared_list(*catalog).empty());
}

// "Name" holds nothing but "sub", and creating "Name/sub" creates "Name" as well, so the outer
// folder needs no record.
TEST(BuildSendCatalog, RecordsOnlyTheDeepestEmptyFolders) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "Name";
  fs::create_directories(root / "sub");
  auto catalog = new_shared_catalog();
  auto added = build_send_catalog(*catalog, root);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_TRUE(added->jobs.empty());
  EXPECT_EQ(clone_shared_list(*catalog), std::vector<std::string>{"Name/sub"});
}

// Emptiness is judged by what is left to send. Without this record the receiver would get no trace
// of the folder.
TEST(BuildSendCatalog, FolderWhoseEntriesWereAllSkippedCountsAsEmpty) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "Name";
  write_file(root / "aux.txt", 1);
  // Links are not followed, so it makes no difference whether the target exists.
  fs::create_symlink("/etc/hostname", root / "link");
  auto catalog = new_shared_catalog();
  auto added = build_send_catalog(*catalog, root);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->skipped, (std::vector<std::string>{"Name/aux.txt (name not usable on the receiver)",
                                                      "Name/link (symlink)"}));
  EXPECT_EQ(clone_shared_list(*catalog), std::vector<std::string>{"Name"});
}

// Relative paths of 4,096 bytes are kept, longer ones skipped. The tree is deeper than the system's
// path limit, so it is built and removed through directory descriptors.
TEST(BuildSendCatalog, RelativePathLimitIs4096Bytes) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "R";
  fs::create_directory(root);
  // fds[0] is the root and fds[i + 1] the folder names[i]; each level is made relative to the one
  // before it, which keeps every single call's path short.
  std::vector<int> fds{::open(root.c_str(), O_RDONLY | O_DIRECTORY)};
  std::vector<std::string> names;
  std::string rel = "R";
  // Each level adds a slash and 255 bytes, so the path grows from 1 byte to 1 + 15 * 256 = 3841.
  for (int i = 0; i < 15; ++i) {
    names.push_back(std::string(255, static_cast<char>('a' + i)));
    ASSERT_EQ(::mkdirat(fds.back(), names.back().c_str(), 0700), 0);
    fds.push_back(::openat(fds.back(), names.back().c_str(), O_RDONLY | O_DIRECTORY));
    rel += "/" + names.back();
  }
  // 254 bytes here and 255 in the next name, for totals of 4096 and 4097. Both fit the usual limit
  // of 255 bytes for one name, so just the whole path decides.
  const std::string kept(4096 - rel.size() - 1, 'k');
  const std::string too_long(4097 - rel.size() - 1, 'z');
  // The kept entry is an empty folder and the long one a file, so one is expected in the folder
  // list and the other among the skipped.
  ASSERT_EQ(::mkdirat(fds.back(), kept.c_str(), 0700), 0);
  const int f = ::openat(fds.back(), too_long.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(f, 0);
  ::close(f);

  auto catalog = new_shared_catalog();
  auto added = build_send_catalog(*catalog, root);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(clone_shared_list(*catalog), std::vector<std::string>{rel + "/" + kept});
  EXPECT_EQ(added->skipped, std::vector<std::string>{rel + "/" + too_long + " (path too long)"});

  ::unlinkat(fds.back(), kept.c_str(), AT_REMOVEDIR);
  ::unlinkat(fds.back(), too_long.c_str(), 0);
  // Works from the innermost folder outwards, since a folder can be removed only when it is empty.
  // The decrement inside the condition lets the unsigned index reach 0 without wrapping.
  for (std::size_t i = names.size(); i-- > 0;) {
    ::close(fds[i + 1]);
    ::unlinkat(fds[i], names[i].c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

// The parent folder "dir" is not part of what is offered, so it must not show up in the entry.
TEST(BuildSendCatalog, FileGivenDirectlyHasNoRelativePath) {
  TempDir tmp;
  const fs::path file = fs::path(tmp.path()) / "dir" / "report.pdf";
  write_file(file, 10);
  auto catalog = new_shared_catalog();
  auto added = build_send_catalog(*catalog, file);
  ASSERT_TRUE(added) << added.error().message;
  const auto m = snapshot_file_entries(*catalog);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].name, "report.pdf");
  EXPECT_EQ(m[0].rel_path, "");
  EXPECT_EQ(m[0].size, 10u);
}

TEST(BuildSendCatalog, RootGivenAsLinkIsFollowed) {
  TempDir tmp;
  write_file(fs::path(tmp.path()) / "real" / "x.bin", 4);
  fs::create_directory_symlink(fs::path(tmp.path()) / "real", fs::path(tmp.path()) / "Alias");
  auto catalog = new_shared_catalog();
  // The offer takes the name of the link, not of its target, and the trailing slash must not leave
  // that name empty. A link met inside a folder is skipped instead.
  auto added = build_send_catalog(*catalog, fs::path(tmp.path()) / "Alias/");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(rel_paths(*catalog), std::vector<std::string>{"Alias/x.bin"});
}

TEST(BuildSendCatalog, NamesAreShownAsUtf8WithReplacement) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "D";
  // File names on Linux are plain bytes, and 0xFF cannot occur in UTF-8.
  write_file(root / "bad\xFF.txt", 2);
  auto catalog = new_shared_catalog();
  auto added = build_send_catalog(*catalog, root);
  ASSERT_TRUE(added) << added.error().message;
  const auto m = snapshot_file_entries(*catalog);
  ASSERT_EQ(m.size(), 1u);
  // The one bad byte becomes U+FFFD, three bytes in UTF-8, in the name as well as in the path.
  EXPECT_EQ(m[0].name, "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(m[0].rel_path, "D/bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(added->jobs[0].path, root / "bad\xFF.txt");  // the real bytes, for opening
}

// The root's own name leads every relative path, so an unusable one cannot be skipped like an
// inner entry and fails the whole call. The path ending in ".." is refused although it leads to an
// existing folder.
TEST(BuildSendCatalog, RefusedRootsAddNothing) {
  TempDir tmp;
  const fs::path base = tmp.path();
  fs::create_directory(base / "a:b");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path root;
    std::string error;
  } cases[] = {
      {base / "missing", (base / "missing").string() + ": No such file or directory"},
      {base / "a:b", (base / "a:b").string() + ": unusable folder name"},
      {base / "a:b" / "..", (base / "a:b" / "..").string() + ": unusable folder name"},
      {base / "fifo", (base / "fifo").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto catalog = new_shared_catalog();
    auto added = build_send_catalog(*catalog, c.root);
    ASSERT_FALSE(added) << c.root;
    EXPECT_EQ(added.error().message, c.error);
    EXPECT_TRUE(snapshot_file_entries(*catalog).empty());
    // A refusal must not wake anyone waiting for the catalog to change.
    EXPECT_EQ(catalog->change_signal.value(), 0u);
  }
}

// The limit itself is still allowed; the next test goes one past it.
TEST(BuildSendCatalog, AcceptsUpTo4096Entries) {
  TempDir tmp;
  touch_files(fs::path(tmp.path()) / "Full", 4096);
  auto catalog = new_shared_catalog();
  auto added = build_send_catalog(*catalog, fs::path(tmp.path()) / "Full");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->jobs.size(), 4096u);
  EXPECT_EQ(catalog->change_signal.value(), 4096u);  // once per entry added
}

TEST(BuildSendCatalog, RefusesMoreThan4096Entries) {
  TempDir tmp;
  const fs::path over = fs::path(tmp.path()) / "Over";
  touch_files(over, 4097);
  const fs::path mixed = fs::path(tmp.path()) / "Mixed";
  // 4095 files would fit alone, but the two empty folders count as well and bring the total to
  // 4097.
  touch_files(mixed, 4095);
  fs::create_directories(mixed / "e1");
  fs::create_directories(mixed / "e2");
  for (const auto& root : {over, mixed}) {
    auto catalog = new_shared_catalog();
    auto added = build_send_catalog(*catalog, root);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message,
            "too many entries (4097) \xE2\x80\x94 the catalog max is 4096 files and empty folders in one transfer: "
            "pack the folder into one archive (zip or tar) and send that, or send it in parts of at most 4096 each");
    // The count is settled before anything is stored, so no part of the folder stays behind.
    EXPECT_TRUE(snapshot_file_entries(*catalog).empty());
    EXPECT_TRUE(clone_shared_list(*catalog).empty());
  }
}

TEST(BuildSendCatalog, SecondCallCannotTakeTheCatalogPastTheCap) {
  TempDir tmp;
  touch_files(fs::path(tmp.path()) / "A", 3000);
  // 1097 files fit by themselves; with the 3000 already listed they make 4097.
  touch_files(fs::path(tmp.path()) / "B", 1097);
  auto catalog = new_shared_catalog();
  ASSERT_TRUE(build_send_catalog(*catalog, fs::path(tmp.path()) / "A"));
  const auto signal = catalog->change_signal.value();
  auto added = build_send_catalog(*catalog, fs::path(tmp.path()) / "B");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message,
            "too many entries (4097) \xE2\x80\x94 the catalog max is 4096 files and empty folders in one transfer: "
            "pack the folder into one archive (zip or tar) and send that, or send it in parts of at most 4096 each");
  // The refusal leaves the entries of the first call as they were.
  EXPECT_EQ(snapshot_file_entries(*catalog).size(), 3000u);
  EXPECT_EQ(catalog->change_signal.value(), signal);
}

// Files are not compared with what is already listed, so a repeat gives new entries with equal
// paths; empty folders are kept once per path.
TEST(BuildSendCatalog, SameFolderTwiceAddsFilesTwiceAndEmptyFoldersOnce) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "P";
  write_file(root / "a.jpg", 5);
  fs::create_directories(root / "empty");
  auto catalog = new_shared_catalog();
  ASSERT_TRUE(build_send_catalog(*catalog, root));
  EXPECT_EQ(catalog->change_signal.value(), 2u);  // one file, one batch of empty folders
  ASSERT_TRUE(build_send_catalog(*catalog, root));
  // The second call raises the signal by two again, although its empty folder was already in the
  // list.
  EXPECT_EQ(catalog->change_signal.value(), 4u);
  const auto views = catalog_snapshot(*catalog);
  ASSERT_EQ(views.size(), 2u);
  // The key is what tells the two entries apart, since their paths are equal.
  EXPECT_NE(views[0].key, views[1].key);
  EXPECT_EQ(views[0].rel_path, views[1].rel_path);
  EXPECT_EQ(clone_shared_list(*catalog), std::vector<std::string>{"P/empty"});
}

// A file where another needs a folder, whichever of them comes first, is refused by every
// receiver: the addition fails and adds nothing.
TEST(BuildSendCatalog, AFileWhereAnotherNeedsAFolderIsNotAdded) {
  TempDir tmp;
  // One folder on disk cannot hold a file and a folder of the same name, so they sit under "a" and
  // "b". Given as roots, they land at "p.bin" and "p.bin/q.bin" in the same offer.
  const fs::path file = fs::path(tmp.path()) / "a" / "p.bin", folder = fs::path(tmp.path()) / "b" / "p.bin";
  write_file(file, 3);
  write_file(folder / "q.bin", 4);
  struct Case {
    fs::path first, second;
    std::string error;
  };
  // The message starts with the disk path of the file being added and then names the clashing
  // place in the offer. Which wording applies depends on what came first.
  const Case cases[] = {
      {file, folder, (folder / "q.bin").string() + ": would land below \"p.bin\", which the offer also holds as a file"},
      {folder, file, file.string() + ": would land at \"p.bin\", which the offer also needs as a folder"},
  };
  for (const Case& c : cases) {
    auto catalog = new_shared_catalog();
    ASSERT_TRUE(build_send_catalog(*catalog, c.first));
    const auto signal = catalog->change_signal.value();
    auto added = build_send_catalog(*catalog, c.second);
    ASSERT_FALSE(added) << c.second;
    EXPECT_EQ(added.error().message, c.error);
    EXPECT_EQ(catalog_snapshot(*catalog).size(), 1u);
    EXPECT_EQ(catalog->change_signal.value(), signal);
  }
}

TEST(Snapshots, PendingEntriesShowGeometryZeroRootAndEstimate) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "S";
  // 5 MiB gives one full chunk of 4 MiB and one of 1 MiB, so size and chunk count are known before
  // any hashing.
  write_file(root / "a.bin", 5 * 1024 * 1024);
  auto catalog = new_shared_catalog();
  ASSERT_TRUE(build_send_catalog(*catalog, root));
  auto m = snapshot_file_entries(*catalog);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].pending);
  EXPECT_EQ(m[0].chunk_size, 4u << 20);
  EXPECT_EQ(m[0].chunk_count, 2u);
  EXPECT_EQ(m[0].root_hash, Hash32{});
  EXPECT_EQ(m[0].hash_eta_ms, 0u);  // no estimate yet (-1) reads as 0
  EXPECT_TRUE(check_manifest(m[0]).ok());

  // The estimate is atomic and reached through a pointer, so it can change without replacing the
  // entry. Both kinds of snapshot must show the new value.
  std::get<PendingEntry>(catalog->catalog_entries[0]).hash_eta_ms->store(1500);
  EXPECT_EQ(snapshot_file_entries(*catalog)[0].hash_eta_ms, 1500u);
  EXPECT_EQ(catalog_snapshot(*catalog)[0].hash_eta_ms, 1500u);
  EXPECT_TRUE(catalog_snapshot(*catalog)[0].pending);
  // There is nothing to read chunks from until the entry is hashed.
  EXPECT_EQ(entry_reader(*catalog, 0), nullptr);
}

// Where each offered file is, by its path in the transfer, pending or hashed; an entry taken off
// the list or whose hashing failed is not among them.
TEST(Snapshots, OfferedFilePathsFollowTheList) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path());
  write_file(root / "S" / "a.bin", 10);
  write_file(root / "S" / "d" / "b.bin", 20);
  write_file(root / "lone.txt", 5);
  auto catalog = new_shared_catalog();
  auto folder = build_send_catalog(*catalog, root / "S");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(build_send_catalog(*catalog, root / "lone.txt"));
  // Turns the entries into plain pairs of offer path and disk path, which can be compared as a
  // list.
  const auto listed = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const OfferedFilePath& f : offered_file_paths(*catalog)) out.emplace_back(f.key, f.path.string());
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Files from the folder go by their relative path, the single file by its name.
  const Pairs all = {{"S/a.bin", (root / "S" / "a.bin").string()},
                     {"S/d/b.bin", (root / "S" / "d" / "b.bin").string()},
                     {"lone.txt", (root / "lone.txt").string()}};
  EXPECT_EQ(listed(), all);
  ASSERT_TRUE(run_hash_pool(catalog, folder->jobs));  // the folder's two hashed, the file still pending
  EXPECT_EQ(listed(), all);
  {
    // The entries are changed directly, so the mutex that guards them is held; the block ends
    // before the list is read again.
    std::lock_guard lock(catalog->entries_mutex);
    catalog->catalog_entries.erase(catalog->catalog_entries.begin());
    // After the erase the single file has moved from index 2 to 1. It was not among the hashed
    // jobs, so it still is a PendingEntry, as std::get requires.
    std::get<PendingEntry>(catalog->catalog_entries[1]).error = "read failed";
  }
  EXPECT_EQ(listed(), (Pairs{all[1]}));
}

TEST(RemoveOversizedEntries, KeepsFilesOfExactlyTheLimit) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "R";
  write_file(root / "a", 30);
  write_file(root / "b", 20);
  write_file(root / "c", 10);
  write_file(root / "d", 25);
  auto catalog = new_shared_catalog();
  ASSERT_TRUE(build_send_catalog(*catalog, root));
  const auto before = catalog->change_signal.value();

  // The largest file has exactly 30 bytes and stays. With nothing removed, the signal does not
  // move.
  EXPECT_TRUE(remove_oversized_entries(*catalog, 30).empty());
  EXPECT_EQ(catalog->change_signal.value(), before);

  const auto removed = remove_oversized_entries(*catalog, 20);
  // The result gives the plain name and size of each removed file in catalog order. "b" has
  // exactly 20 bytes and is kept.
  EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 30}, {"d", 25}}));
  EXPECT_EQ(rel_paths(*catalog), (std::vector<std::string>{"R/b", "R/c"}));
  // Two entries went, but the pass counts as one change.
  EXPECT_EQ(catalog->change_signal.value(), before + 1);
}

TEST(PlanSizeLimit, DropsWhatThePlanDoesNotAllowWithANoticeEach) {
  struct Case {
    const char* name;
    // No plan and a limit of 0 both mean that nothing is dropped.
    std::optional<HubPlan> plan;
    std::vector<std::string> kept;
    std::vector<std::string> notices;
  };
  const std::string upgrade = std::string(" — not shared. Upgrade at ") + QUARN_PLAN_PAGE_URL_FOR_TESTS;
  const Case cases[] = {
      {"no plan known", std::nullopt, {"R/big", "R/small"}, {}},
      {"a plan without a limit", HubPlan{"premium", 0}, {"R/big", "R/small"}, {}},
      {"a limit", HubPlan{"free", 2048}, {"R/small"}, {"\"big\" (3.1 KB) exceeds your free plan limit (2.0 KB)" + upgrade}},
      {"a limit of the file's own size", HubPlan{"free", 3072}, {"R/big", "R/small"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::path(tmp.path()) / "R";
    write_file(root / "big", 3072);
    write_file(root / "small", 10);
    auto catalog = new_shared_catalog();
    ASSERT_TRUE(build_send_catalog(*catalog, root));
    // Notices are appended, so one that was already there has to stay in front.
    std::vector<std::string> notices = {"earlier"};
    apply_plan_size_limit(*catalog, notices, c.plan);
    EXPECT_EQ(rel_paths(*catalog), c.kept);
    std::vector<std::string> expected = {"earlier"};
    expected.insert(expected.end(), c.notices.begin(), c.notices.end());
    EXPECT_EQ(notices, expected);
  }
  // The hub's last announced limit is the one taken by default.
  TempDir tmp;
  write_file(fs::path(tmp.path()) / "R" / "big", 3072);
  auto catalog = new_shared_catalog();
  ASSERT_TRUE(build_send_catalog(*catalog, fs::path(tmp.path()) / "R"));
  // This limit outlasts the call, so it is put back to 0 below before another test can meet it.
  set_hub_limits("free", 1024);
  std::vector<std::string> notices;
  apply_plan_size_limit(*catalog, notices);
  set_hub_limits("free", 0);
  EXPECT_EQ(rel_paths(*catalog), std::vector<std::string>{});
  EXPECT_EQ(notices.size(), 1u);
}

TEST(ChangeSignal, WakesWaitersAndSubscribers) {
  ChangeSignal s;
  std::vector<std::uint64_t> seen;
  {
    // The subscription lasts as long as this object; the end of the block ends it, so the third
    // bump is not recorded.
    auto sub = s.subscribe([&](std::uint64_t v) { seen.push_back(v); });
    s.bump();
    s.bump();
  }
  s.bump();  // after the subscription ended
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  // The first argument is the value the caller last saw. The signal already stands at 3, so even a
  // wait of zero length returns the new value.
  EXPECT_EQ(s.wait_change(2, std::chrono::milliseconds(0)), 3u);
  // The bump may come before or during the wait. The result is 4 both times, because the wait
  // compares values; the minute is just an upper bound.
  std::thread t([&] { s.bump(); });
  EXPECT_EQ(s.wait_change(3, std::chrono::minutes(1)), 4u);
  t.join();
}

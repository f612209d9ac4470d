// A host's offer edits: each change moves the change signal receivers listen on, indices close up
// after a removal, and a path that cannot be offered fails with the paths before it kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/jobs/host_offer.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// An ofstream does not create folders, and its failure to open would pass unnoticed here, so the
// parent folder comes first.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The paths in catalog order. An entry with no rel_path shows its bare name, which is how a file
// offered by itself appears.
std::vector<std::string> names(const SharedCatalog& c) {
  std::vector<std::string> out;
  for (const EntryView& v : catalog_snapshot(c)) out.push_back(v.rel_path.empty() ? v.name : v.rel_path);
  return out;
}

// One catalog goes through all the steps, so each block starts from the list the one before it
// left.
TEST(HostOffer, EditsMoveTheChangeSignalAndKeepIndicesDense) {
  testing::TempDir dir("quarn-host-offer");
  const fs::path root(dir.path());
  write(root / "one.txt", "1");
  write(root / "box/two.txt", "22");
  write(root / "box/three.txt", "333");
  fs::create_directories(root / "box/empty");
  auto catalog = new_shared_catalog();

  auto added = add_offer_paths(*catalog, {root / "one.txt", root / "box"});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->jobs.size(), 3u);
  // The folder's files come sorted by name, not in the order they were written: box/three.txt
  // precedes box/two.txt.
  EXPECT_EQ(names(*catalog), (std::vector<std::string>{"one.txt", "box/three.txt", "box/two.txt"}));
  // An empty folder is no entry and gets no job. It is kept in a list of its own, which is why
  // three jobs were added above.
  EXPECT_EQ(clone_shared_list(*catalog), std::vector<std::string>{"box/empty"});

  std::uint64_t seen = catalog->change_signal.value();
  auto removed = remove_offer_entry(*catalog, 1);
  ASSERT_TRUE(removed);
  // The removal returns the bare name, without the folder part that names() shows.
  EXPECT_EQ(*removed, "three.txt");
  EXPECT_GT(catalog->change_signal.value(), seen);
  EXPECT_EQ(names(*catalog), (std::vector<std::string>{"one.txt", "box/two.txt"}));

  seen = catalog->change_signal.value();
  // Two entries are left at 0 and 1, so 2 is the first index past the end. A refused removal must
  // not move the signal, or receivers would be woken for nothing.
  auto past = remove_offer_entry(*catalog, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(past.error().message, "no file at index 2");
  EXPECT_EQ(catalog->change_signal.value(), seen);

  // The missing path fails the call; the one before it stays offered.
  write(root / "four.txt", "4444");
  auto partly = add_offer_paths(*catalog, {root / "four.txt", root / "missing.txt"});
  ASSERT_FALSE(partly);
  EXPECT_NE(partly.error().message.find("missing.txt"), std::string::npos) << partly.error().message;
  EXPECT_EQ(names(*catalog), (std::vector<std::string>{"one.txt", "box/two.txt", "four.txt"}));

  seen = catalog->change_signal.value();
  // The count covers the three files only, yet the empty folder's list is cleared with them.
  EXPECT_EQ(clear_offer(*catalog), 3u);
  EXPECT_GT(catalog->change_signal.value(), seen);
  EXPECT_TRUE(names(*catalog).empty());
  EXPECT_TRUE(clone_shared_list(*catalog).empty());
}

TEST(HostOffer, AKeyNamesItsFileWhileOthersGo) {
  testing::TempDir dir("quarn-host-offer-keys");
  const fs::path root(dir.path());
  write(root / "a.txt", "a");
  write(root / "b.txt", "bb");
  write(root / "c.txt", "ccc");
  auto catalog = new_shared_catalog();
  ASSERT_TRUE(add_offer_paths(*catalog, {root / "a.txt", root / "b.txt", root / "c.txt"}));
  // The keys are taken once, before any removal, so the steps below test them against a list that
  // has shifted.
  const std::vector<EntryView> views = catalog_snapshot(*catalog);
  ASSERT_EQ(views.size(), 3u);

  std::uint64_t seen = catalog->change_signal.value();
  auto first = remove_offer_key(*catalog, views[0].key);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a.txt");
  EXPECT_GT(catalog->change_signal.value(), seen);
  // The last file's key still names it, though its index moved.
  auto last = remove_offer_key(*catalog, views[2].key);
  // c.txt went from index 2 to 1 when a.txt was removed.
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "c.txt");
  EXPECT_EQ(names(*catalog), std::vector<std::string>{"b.txt"});

  seen = catalog->change_signal.value();
  // A key whose file is gone matches nothing, and does not fall to the file now at its old place.
  auto again = remove_offer_key(*catalog, views[0].key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(again.error().message, "no file with key " + std::to_string(views[0].key));
  EXPECT_EQ(catalog->change_signal.value(), seen);
  EXPECT_EQ(names(*catalog), std::vector<std::string>{"b.txt"});
}

}  // namespace
}  // namespace quarn

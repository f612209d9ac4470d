// The storage page against real stores: the saved connections of a StorageWorld open and list, each
// backend's level lists in one order with its markers hidden, a refused connection shows its error,
// and a delete confirmed after a relisting moved the item's index removes that item and nothing else.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/pages/tests/storage_world_fixture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::StorageWorld;

// Connects to three stores in turn with no disconnect between them, so a later Connect also has to
// take over from the one before. Actions name a connection by its place in the saved list, which
// is why the ids pass through position().
TEST_F(StorageWorldTest, TheSavedConnectionsLoadAndTheObjectStoresOpen) {
  ASSERT_EQ(v().saved_connections, world.saved());
  EXPECT_EQ(v().selected_id, StorageWorld::S3_ID);
  EXPECT_FALSE(v().load_error);
  for (const char* id : {StorageWorld::S3_ID, StorageWorld::AZURE_ID, StorageWorld::LOCAL_ID}) {
    SCOPED_TRACE(id);
    run_storage_action(v(), sa::Connect{position(id)}, site());
    // A listing follows the connect by itself, so both flags must clear before the next round
    // starts another Connect.
    ASSERT_TRUE(frames_until([&] { return !v().connect_busy && !v().listing_busy; }));
    EXPECT_EQ(v().connected_id, id) << v().error_message.value_or("");
    EXPECT_TRUE(v().connections_collapsed);
    // The streamed dereference runs only when the expectation fails, and then the optional holds a
    // value.
    EXPECT_FALSE(v().error_message) << *v().error_message;
  }
}

TEST_F(StorageWorldTest, ARefusedConnectionShowsItsErrorAndOpensNothing) {
  // The saved endpoint at a port where nothing listens.
  v().saved_connections[position(StorageWorld::S3_ID)].endpoint =
      "http://127.0.0.1:" + std::to_string(quarn::testing::free_tcp_port());
  run_storage_action(v(), sa::Connect{position(StorageWorld::S3_ID)}, site());
  ASSERT_TRUE(frames_until([&] { return !v().connect_busy; }));
  EXPECT_FALSE(v().connected_id);
  EXPECT_FALSE(v().open_client);
  // Fatal, since the next line dereferences the message to look for it among the drawn texts,
  // behind a cross sign (U+2715).
  ASSERT_TRUE(v().error_message);
  EXPECT_TRUE(app().items.has_text("\xE2\x9C\x95 " + *v().error_message));
}

TEST_F(StorageWorldTest, ADeleteConfirmedAfterARelistingRemovesTheHeldItemOnly) {
  auto store = s3_store();
  ASSERT_TRUE(store);
  put(*store, "a.txt", "alpha");
  put(*store, "b.txt", "bravo");
  put(*store, "c.txt", "charlie");
  run_storage_action(v(), sa::Connect{position(StorageWorld::S3_ID)}, site());
  // Reads the listing afresh at each call, so the waits below can poll for content and not just
  // for idle flags.
  auto listed = [&](std::string_view key) {
    return std::ranges::any_of(v().listing, [&](const RemoteEntry& e) { return e.key == key; });
  };
  ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().listing_busy && listed("c.txt"); }))
      << v().error_message.value_or("");
  // One item is added and one deleted later, so the count must return to this value: with just the
  // three files above, 3, then 4, then 3.
  const std::size_t before = v().listing.size();
  run_storage_action(v(), sa::AskDelete{index_of("b.txt")}, site());
  const std::size_t held_at = index_of("b.txt");
  // Another program adds an item before b.txt; the relisting moves b.txt to position 2.
  put(*store, "a2.txt", "another");
  run_storage_action(v(), sa::RefreshListing{}, site());
  ASSERT_TRUE(frames_until([&] { return !v().listing_busy && listed("a2.txt"); }));
  // Proves the setup: '.' sorts before '2', so a2.txt lands between a.txt and b.txt and now sits
  // at held_at. A delete by the old index would remove it instead of b.txt.
  ASSERT_EQ(index_of("b.txt"), held_at + 1);
  ASSERT_TRUE(app().items.has_text("b.txt"));
  ASSERT_TRUE(frames->click("common.delete"));
  ASSERT_TRUE(frames_until([&] { return !v().op_busy && !v().listing_busy && !listed("b.txt"); }))
      << "op_busy " << v().op_busy << ", listing_busy " << v().listing_busy << ", b.txt listed " << listed("b.txt")
      << ": " << v().status_message.value_or("")
      << v().error_message.value_or("");
  EXPECT_EQ(v().listing.size(), before);
  EXPECT_EQ(v().status_message, "Deleted b.txt");

  // The store is read directly, so the outcome does not rest on what the page lists.
  const auto left = run(quarn::testing::list_objects(*store, ""));
  ASSERT_TRUE(left);
  std::vector<std::string> keys;
  for (const auto& o : *left) keys.push_back(o.key);
  EXPECT_EQ(std::ranges::count(keys, "b.txt"), 0);
  // The flat key list and the page's level list can be compared by size because these keys hold no
  // slash, so none is folded into a folder.
  EXPECT_EQ(keys.size(), before);
  for (const auto& [key, bytes] : {std::pair{"a.txt", "alpha"}, std::pair{"a2.txt", "another"}, std::pair{"c.txt", "charlie"}}) {
    auto read = run(quarn::testing::read_object(*store, key));
    ASSERT_TRUE(read) << key;
    EXPECT_EQ(digest(*read), digest(bytes)) << key;
  }
}

// The expected order ignores case: by bytes, Z would come before docs. A and a then tie, and A
// stays ahead, as it was also written first.
TEST_F(StorageWorldTest, EachBackendListsFoldersFirstHidesItsMarkersAndKeepsTies) {
  auto names = [&] {
    std::vector<std::string> out;
    for (const RemoteEntry& e : v().listing) out.push_back(e.name + (e.folder ? "/" : ""));
    return out;
  };
  auto open_path = [&](std::string path) {
    run_storage_action(v(), sa::GoToPath{std::move(path)}, site());
    return frames_until([&] { return !v().listing_busy; });
  };
  const std::vector<std::string> level = {"Z/", "A", "a", "b"};
  struct Case {
    const char* id;
    bool marker;  // the store keeps an object whose key is the folder's own prefix
  };
  for (const Case& c : {Case{StorageWorld::S3_ID, true}, Case{StorageWorld::AZURE_ID, true},
                        Case{StorageWorld::GCS_ID, true}, Case{StorageWorld::LOCAL_ID, false}}) {
    SCOPED_TRACE(c.id);
    // Called in every round, so the switch is off again for the store after GCS. The string_view
    // makes this a comparison of characters, not of pointers.
    world.google_api_for_gcs(std::string_view(c.id) == StorageWorld::GCS_ID);
    run_storage_action(v(), sa::Connect{position(c.id)}, site());
    ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().connect_busy && !v().listing_busy; }))
        << v().error_message.value_or("");
    auto store = std::get<std::shared_ptr<s3::ObjectStore>>(v().open_client->backend);
    // The keys are put out of order, so the order seen later is not that of writing. A fatal
    // failure inside put() would only leave put() itself; the wrapper makes it end the test.
    for (const char* key : {"list/b", "list/A", "list/a", "list/Z/z.txt", "list/docs/.keep"})
      ASSERT_NO_FATAL_FAILURE(put(*store, key, std::string(std::string_view(key).size(), 'x')));
    // A file system cannot hold a file whose name ends in a slash, so the local store gets no such
    // marker.
    if (c.marker) {
      ASSERT_NO_FATAL_FAILURE(put(*store, "list/docs/", ""));
    }
    ASSERT_TRUE(open_path("list"));
    EXPECT_FALSE(v().error_message) << *v().error_message;
    EXPECT_EQ(names(), (std::vector<std::string>{"docs/", "Z/", "A", "a", "b"}));
    for (const RemoteEntry& e : v().listing) {
      EXPECT_EQ(e.key, "list/" + e.name);
      EXPECT_TRUE(e.id.empty());
    }
    ASSERT_TRUE(open_path("list/docs"));
    EXPECT_FALSE(v().error_message) << *v().error_message;
    // docs holds nothing but .keep and, where written, its own prefix object, so hiding both
    // leaves an empty level.
    EXPECT_EQ(names(), std::vector<std::string>{});
  }

  // Drive: the same level, keys built from the names below the folder, each item's id kept; a
  // folder that does not exist lists empty.
  auto& google = world.google();
  const std::string list = google.add_folder("list");
  google.add_folder("docs", list);
  std::vector<std::string> ids;
  for (const char* name : {"b", "A", "a"}) ids.push_back(google.add_file(name, list, name));
  const std::string z = google.add_folder("Z", list);
  run_storage_action(v(), sa::Connect{position(StorageWorld::DRIVE_ID)}, site());
  ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().connect_busy && !v().listing_busy; }))
      << v().error_message.value_or("");
  ASSERT_TRUE(open_path("list"));
  EXPECT_EQ(names(), (std::vector<std::string>{"docs/", "Z/", "A", "a", "b"}));
  ASSERT_EQ(v().listing.size(), 5u);
  // ids follows the order of adding (b, A, a) while the listing is sorted, so A is ids[1], a is
  // ids[2] and b is ids[0]. A mix-up of ids during sorting would show here.
  EXPECT_EQ(v().listing[1].id, z);
  EXPECT_EQ(v().listing[2].id, ids[1]);
  EXPECT_EQ(v().listing[3].id, ids[2]);
  EXPECT_EQ(v().listing[4].id, ids[0]);
  for (const RemoteEntry& e : v().listing) EXPECT_EQ(e.key, "list/" + e.name);
  for (const char* missing : {"list/docs", "nowhere", "list/nowhere/deeper"}) {
    SCOPED_TRACE(missing);
    ASSERT_TRUE(open_path(missing));
    EXPECT_FALSE(v().error_message) << *v().error_message;
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quarn::gui

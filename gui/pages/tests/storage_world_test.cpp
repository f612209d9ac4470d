// The storage page against real stores: the saved connections of a StorageWorld open and list, a
// refused connection shows its error, and a delete confirmed after a relisting moved the item's
// index removes that item and nothing else.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "gui/pages/tests/storage_world_fixture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::StorageWorld;

TEST_F(StorageWorldTest, TheSavedConnectionsLoadAndTheObjectStoresOpen) {
  ASSERT_EQ(v().saved_connections, world.saved());
  EXPECT_EQ(v().selected_id, StorageWorld::S3_ID);
  EXPECT_FALSE(v().load_error);
  for (const char* id : {StorageWorld::S3_ID, StorageWorld::AZURE_ID, StorageWorld::LOCAL_ID}) {
    SCOPED_TRACE(id);
    run_storage_action(v(), sa::Connect{position(id)}, site());
    ASSERT_TRUE(frames_until([&] { return !v().connect_busy && !v().listing_busy; }));
    EXPECT_EQ(v().connected_id, id) << v().error_message.value_or("");
    EXPECT_TRUE(v().connections_collapsed);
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
  auto listed = [&](std::string_view key) {
    return std::ranges::any_of(v().listing, [&](const RemoteEntry& e) { return e.key == key; });
  };
  ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().listing_busy && listed("c.txt"); }))
      << v().error_message.value_or("");
  const std::size_t before = v().listing.size();
  run_storage_action(v(), sa::AskDelete{index_of("b.txt")}, site());
  const std::size_t held_at = index_of("b.txt");
  // Another program adds an item before b.txt; the relisting moves b.txt to position 2.
  put(*store, "a2.txt", "another");
  run_storage_action(v(), sa::RefreshListing{}, site());
  ASSERT_TRUE(frames_until([&] { return !v().listing_busy && listed("a2.txt"); }));
  ASSERT_EQ(index_of("b.txt"), held_at + 1);
  ASSERT_TRUE(app().items.has_text("b.txt"));
  ASSERT_TRUE(frames->click("common.delete"));
  ASSERT_TRUE(frames_until([&] { return !v().op_busy && !v().listing_busy && !listed("b.txt"); }));
  EXPECT_EQ(v().listing.size(), before);
  EXPECT_EQ(v().status_message, "Deleted b.txt");

  const auto left = run(quarn::testing::list_objects(*store, ""));
  ASSERT_TRUE(left);
  std::vector<std::string> keys;
  for (const auto& o : *left) keys.push_back(o.key);
  EXPECT_EQ(std::ranges::count(keys, "b.txt"), 0);
  EXPECT_EQ(keys.size(), before);
  for (const auto& [key, bytes] : {std::pair{"a.txt", "alpha"}, std::pair{"a2.txt", "another"}, std::pair{"c.txt", "charlie"}}) {
    auto read = run(quarn::testing::read_object(*store, key));
    ASSERT_TRUE(read) << key;
    EXPECT_EQ(digest(*read), digest(bytes)) << key;
  }
}

}  // namespace
}  // namespace quarn::gui

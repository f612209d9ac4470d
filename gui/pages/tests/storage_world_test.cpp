// The storage page against real stores: the saved connections of a StorageWorld open and list, a
// refused connection shows its error, and a delete confirmed after a relisting moved the item's
// index removes that item and nothing else.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/integrity.hpp"
#include "gui/pages/storage/storage_actions.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/storage_world.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;
using quarn::testing::StorageWorld;

class StorageWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ok()) << world.error();
    frames = std::make_unique<GuiFrames>();
    app().security_level = SecurityProfile::Standard;
    recorder = std::make_unique<RepaintRecorder>(app().repaint);
    switch_page(app(), PAGE_CONNECTIONS);
    frames->run_frame();
    // The application as it is once the world's account signed in and unlocked its profile.
    world.sign_in();
    app().account_id = StorageWorld::ACCOUNT;
    app().profile_unlocked = true;
    app().profile_key_gen = StorageWorld::KEY_GENERATION;
    *app().storage = init_storage_view(world.scratch());
    frames->run_frame();
  }
  void TearDown() override {
    recorder.reset();
    frames.reset();
  }
  GuiApp& app() { return frames->app(); }
  StorageView& v() { return *app().storage; }
  StorageSite site() { return {app().runtime->executor(), app().repaint}; }
  std::size_t position(std::string_view id) {
    for (std::size_t i = 0; i < v().saved_connections.size(); ++i)
      if (v().saved_connections[i].id == id) return i;
    ADD_FAILURE() << "not saved: " << id;
    return 0;
  }
  // Frames until `done` holds, each after the last one's tasks posted (none sleeps).
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      const auto seen = recorder->posts();
      frames->run_frame();
      if (done()) return true;
      if (!recorder->wait_for_post_after(seen, 30s)) return false;
    }
    return false;
  }
  std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < v().listing.size(); ++i)
      if (v().listing[i].key == key) return i;
    ADD_FAILURE() << "not listed: " << key;
    return 0;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(app().runtime->executor(), std::move(task), boost::asio::use_future).get();
  }
  std::shared_ptr<s3::ObjectStore> s3_store() {
    auto opened = run(s3::open_storage_client(world.saved(StorageWorld::S3_ID), world.secret(StorageWorld::S3_ID)));
    EXPECT_TRUE(opened) << opened.error().message;
    return std::get<std::shared_ptr<s3::ObjectStore>>(opened->backend);
  }
  void put(s3::ObjectStore& store, const std::string& key, const std::string& bytes) {
    auto put = run(store.put(key, bytes));
    ASSERT_TRUE(put) << put.error().message;
  }

  StorageWorld world;
  std::unique_ptr<GuiFrames> frames;
  std::unique_ptr<RepaintRecorder> recorder;
};

Hash32 digest(const std::string& bytes) {
  return blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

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

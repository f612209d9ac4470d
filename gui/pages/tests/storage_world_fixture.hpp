#pragma once
// The storage page's tests against a StorageWorld: the application signed in as the world's
// account with its saved connections loaded, frames run until a task's answer is drawn, and small
// helpers for the world's object store.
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

namespace quarn::gui {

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

inline Hash32 digest(const std::string& bytes) {
  return blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace quarn::gui

// The cloud page's new folder, rename and delete against the hub program on PostgreSQL with
// s3rver as its store, behind a TLS front that logs each request, signed in the way a sign-in
// stores it; driven through headless frames, the page's item table and its keys.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/files.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "cloud/upload.hpp"
#include "core/auth/token_store.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/tests/cloud_page_on_s3.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::gui::cloud_ops_hub_test {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::frames_until_posted;

constexpr const char* USER = "ops-user";

class CloudOpsAtHub : public testing::CloudPageOnS3 {
 protected:
  // The world: s3rver, the hub on it, the logging front, a stored sign-in and the page's frames.
  void start() {
    start_world("ops", USER);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(frames_until([&] { return tab().status_loaded && settled(); })) << tab().error.value_or("-");
  }
  bool settled() { return !tab().listing_busy && !tab().status_busy && !tab().shares_busy && !tab().op_busy; }
  // The operation's one answer applied and the listing settled after it.
  bool finished() {
    return frames_until([&] { return settled(); });
  }

  void upload(const std::string& path, std::uint64_t size = 100) {
    const std::string local = dir_.path() + "/upload.bin";
    const std::string bytes = cloud::test::pattern(size);
    std::ofstream(local, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto source = cloud::file_upload_source(local);
    ASSERT_TRUE(source) << source.error().message;
    auto done = run(cloud::upload_multipart(hub_->client(USER), *source, path, size, 1'700'000'000));
    ASSERT_TRUE(done) << done.error().display();
  }

};

TEST_F(CloudOpsAtHub, NewFolderTrimmedInTheRootAndInAFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The toolbar's New folder, the name typed with blanks around it, Enter.
  frame();
  ASSERT_TRUE(frames_->app().items.find("s3.new_folder"));
  {
    const KitItem* button = app().items.find("s3.new_folder");
    frames_->move_mouse(button->rect.x + 5, button->rect.y + 5);
    frame();
    frames_->mouse_button(true);
    frame();
    frames_->mouse_button(false);
    frame();
  }
  ASSERT_TRUE(tab().new_folder_open);
  // The field takes the focus the frame after it asked for it.
  frame();
  frame();
  frames_->type(" docs ");
  frame();
  key(GLFW_KEY_ENTER);
  EXPECT_FALSE(tab().new_folder_open);
  ASSERT_TRUE(finished());
  EXPECT_EQ(tab().notice.value_or("-"), "Created folder docs");
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_TRUE(lists("docs"));
  EXPECT_TRUE(logged("POST /storage/mkdir", 1));

  // Inside docs the same name makes docs/docs.
  go_to(tab(), app(), "docs");
  ASSERT_TRUE(finished());
  apply_cloud_action(tab(), app(), act::NewFolder{});
  tab().new_folder_name = "\tdocs ";
  apply_cloud_action(tab(), app(), act::NewFolderCreate{});
  ASSERT_TRUE(finished());
  EXPECT_EQ(tab().notice.value_or("-"), "Created folder docs");
  EXPECT_TRUE(lists("docs"));
  auto inner = run(cloud::cloud_list(hub_->client(USER), "docs"));
  ASSERT_TRUE(inner) << inner.error().display();
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].name, "docs");
  EXPECT_TRUE((*inner)[0].is_dir);
}

TEST_F(CloudOpsAtHub, RenameSendsTheSameNameButNeitherBlanksNorAFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(upload("a.txt"));
  auto made = run(cloud::cloud_mkdir(hub_->client(USER), "docs"));
  ASSERT_TRUE(made) << made.error().display();
  reload_cloud(tab(), app());
  ASSERT_TRUE(frames_until([&] { return settled() && lists("a.txt") && lists("docs"); }));

  // Blanks: the strip closes and nothing is sent.
  apply_cloud_action(tab(), app(), act::RenameStart{*row("a.txt")});
  frame();
  tab().rename_text = "   ";
  apply_cloud_action(tab(), app(), act::RenameSave{});
  EXPECT_FALSE(tab().rename_row);
  EXPECT_FALSE(tab().op_busy);
  // A folder row: nothing either.
  apply_cloud_action(tab(), app(), act::RenameStart{*row("docs")});
  tab().rename_text = "other";
  apply_cloud_action(tab(), app(), act::RenameSave{});
  EXPECT_FALSE(tab().op_busy);

  // The same name goes to the hub, whose answer the page shows.
  apply_cloud_action(tab(), app(), act::RenameStart{*row("a.txt")});
  frame();
  frame();
  key(GLFW_KEY_ENTER);
  EXPECT_FALSE(tab().rename_row);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(tab().notice || tab().error);
  EXPECT_TRUE(logged("POST /storage/rename", 1));

  // A new name: the file moves and the listing shows it.
  apply_cloud_action(tab(), app(), act::RenameStart{*row("a.txt")});
  tab().rename_text = " b.txt ";
  apply_cloud_action(tab(), app(), act::RenameSave{});
  ASSERT_TRUE(finished());
  EXPECT_EQ(tab().notice.value_or("-"), "Renamed to b.txt");
  EXPECT_TRUE(lists("b.txt"));
  EXPECT_FALSE(lists("a.txt"));
  // Two requests in all: the blanks and the folder sent none.
  EXPECT_TRUE(logged("POST /storage/rename", 2));
}

TEST_F(CloudOpsAtHub, DeleteStopsAtTheFirstRefusalAndCountsWhatWent) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* name : {"first.txt", "second.txt", "third.txt"}) ASSERT_NO_FATAL_FAILURE(upload(name));
  reload_cloud(tab(), app());
  ASSERT_TRUE(frames_until([&] { return settled() && lists("third.txt"); }));
  // The second goes behind the page's back: the hub refuses it as missing.
  auto gone = run(cloud::cloud_delete(hub_->client(USER), "second.txt", false));
  ASSERT_TRUE(gone) << gone.error().display();
  ASSERT_EQ(keys_holding("second.txt").size(), 0u);

  apply_cloud_action(tab(), app(), act::DeleteAsk{{*row("first.txt"), *row("second.txt"), *row("third.txt")}});
  frame();
  frame();
  EXPECT_TRUE(app().items.has_text("The selected files and folders will be permanently deleted."));
  const std::uint64_t listed_before = tab().listing_seq;
  // Enter on the focused Delete.
  key(GLFW_KEY_ENTER);
  EXPECT_FALSE(tab().delete_confirm);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(tab().error);
  EXPECT_TRUE(tab().error->starts_with("second.txt: ")) << *tab().error;
  EXPECT_TRUE(tab().error->ends_with(" (1 deleted)")) << *tab().error;
  // No reload after a failure: the first's row stays; the third was never tried.
  EXPECT_EQ(tab().listing_seq, listed_before);
  EXPECT_TRUE(lists("first.txt"));
  EXPECT_EQ(keys_holding("first.txt").size(), 0u);
  EXPECT_EQ(keys_holding("third.txt").size(), 1u);
  EXPECT_TRUE(logged("DELETE /storage/file", 2));  // the first and the second
}

TEST_F(CloudOpsAtHub, DeletedOneSeveralAndAFolderWithItsContents) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* path : {"a.txt", "x.txt", "y.txt", "z.txt", "docs/inner/deep.txt", "docs/top.txt"})
    ASSERT_NO_FATAL_FAILURE(upload(path));
  reload_cloud(tab(), app());
  ASSERT_TRUE(frames_until([&] { return settled() && lists("a.txt") && lists("docs"); }));

  apply_cloud_action(tab(), app(), act::DeleteAsk{{*row("a.txt")}});
  apply_cloud_action(tab(), app(), act::DeleteConfirm{});
  ASSERT_TRUE(frames_until([&] { return settled() && !lists("a.txt"); }));
  EXPECT_EQ(tab().notice.value_or("-"), "Deleted a.txt");
  EXPECT_FALSE(tab().error);

  apply_cloud_action(tab(), app(), act::DeleteAsk{{*row("x.txt"), *row("y.txt"), *row("z.txt")}});
  apply_cloud_action(tab(), app(), act::DeleteConfirm{});
  ASSERT_TRUE(frames_until([&] { return settled() && !lists("z.txt"); }));
  EXPECT_EQ(tab().notice.value_or("-"), "Deleted 3 object(s)");
  EXPECT_EQ(keys_holding(".txt").size(), 2u);  // the folder's two files

  ASSERT_EQ(keys_holding("docs/").size(), 2u);
  apply_cloud_action(tab(), app(), act::DeleteAsk{{*row("docs")}});
  apply_cloud_action(tab(), app(), act::DeleteConfirm{});
  ASSERT_TRUE(frames_until([&] { return settled() && !lists("docs"); }));
  EXPECT_EQ(tab().notice.value_or("-"), "Deleted docs");
  EXPECT_TRUE(keys_holding("docs/").empty());
  EXPECT_TRUE(logged("DELETE /storage/file?path=docs&dir=1 ", 1));
}

}  // namespace
}  // namespace quarn::gui::cloud_ops_hub_test

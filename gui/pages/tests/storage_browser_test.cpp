// The storage page's browser against a live s3rver: its order and filter, the path bar, what busy
// and running transfers grey, the rename field's keys, F5, the connection's buttons, and the
// rename, new-folder and bucket tasks against the store.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/pages/storage/storage_browser.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/tests/storage_world_fixture.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::StorageWorld;

RemoteEntry entry(std::string key, std::uint64_t size, bool folder = false) {
  RemoteEntry e;
  e.name = key.substr(key.rfind('/') + 1);
  e.key = std::move(key);
  e.size = size;
  e.folder = folder;
  return e;
}

std::vector<std::string> names_in(const std::vector<RemoteEntry>& entries, const std::vector<std::size_t>& rows) {
  std::vector<std::string> out;
  for (std::size_t i : rows) out.push_back(entries[i].name);
  return out;
}

TEST(StorageRows, FilterAndOrder) {
  const std::vector<RemoteEntry> entries = {entry("b", 5),         entry("A", 30),     entry("a", 30),
                                            entry("Z", 0, true),   entry("Q1 report.pdf", 10),
                                            entry("reports", 0, true), entry("report-2024/notes.txt", 7)};
  struct Case {
    const char* filter;
    bool by_size, ascending;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      // A and a tie on both keys: they keep the listing's order in either direction.
      {"", false, true, {"reports", "Z", "A", "a", "b", "notes.txt", "Q1 report.pdf"}},
      {"", false, false, {"Z", "reports", "Q1 report.pdf", "notes.txt", "b", "A", "a"}},
      {"", true, false, {"Z", "reports", "A", "a", "Q1 report.pdf", "notes.txt", "b"}},
      {"", true, true, {"reports", "Z", "b", "notes.txt", "Q1 report.pdf", "A", "a"}},
      // The key alone holding the text does not match; the name is trimmed and lower-cased.
      {" REPORT ", false, true, {"reports", "Q1 report.pdf"}},
      {"nothing like it", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + (c.by_size ? " size" : " name") + (c.ascending ? " up" : " down"));
    EXPECT_EQ(names_in(entries, filtered_storage_rows(entries, c.filter, c.by_size, c.ascending)), c.shown);
  }
}

class StorageBrowserTest : public StorageWorldTest {
 protected:
  void SetUp() override {
    StorageWorldTest::SetUp();
    if (HasFatalFailure()) return;
    store = s3_store();
    ASSERT_TRUE(store);
  }
  void TearDown() override {
    store.reset();  // its connections live on the application's runtime
    StorageWorldTest::TearDown();
  }
  bool listed(std::string_view key) {
    return std::ranges::any_of(v().listing, [&](const RemoteEntry& e) { return e.key == key; });
  }
  // Connects the s3rver connection and waits until its root is listed.
  void connect() {
    run_storage_action(v(), sa::Connect{position(StorageWorld::S3_ID)}, site());
    ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().connect_busy && !v().listing_busy; }))
        << v().error_message.value_or("");
  }
  void open_path(std::string path) {
    run_storage_action(v(), sa::GoToPath{std::move(path)}, site());
    ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
  }
  void settle_ops() {
    ASSERT_TRUE(frames_until([&] { return !v().op_busy && !v().listing_busy; })) << v().error_message.value_or("");
  }
  const KitItem* item(std::string_view key) {
    const KitItem* it = app().items.find(key);
    EXPECT_NE(it, nullptr) << key;
    return it;
  }
  bool enabled(std::string_view key) {
    const KitItem* it = item(key);
    return it && it->enabled;
  }
  void hover(std::string_view key) {
    const KitItem* it = item(key);
    if (!it) return;
    frames->move_mouse(it->rect.x + it->rect.width / 2, it->rect.y + it->rect.height / 2);
    frames->settle(3);
  }
  // A click on an empty corner closes an open menu.
  void close_menu() {
    frames->move_mouse(2, 2);
    frames->run_frame();
    frames->mouse_button(true);
    frames->run_frame();
    frames->mouse_button(false);
    frames->settle();
  }
  // A click, then the frame that draws what the click chose.
  bool click(std::string_view key) {
    if (!frames->click(key)) return false;
    frames->run_frame();
    return true;
  }
  std::shared_ptr<s3::ObjectStore> store;
};

TEST_F(StorageBrowserTest, ThePathBarNamesEachFolderAboveAndTheToggleSequenceSorts) {
  put(*store, "a/b/c.txt", "c");
  connect();
  frames->run_frame();
  EXPECT_FALSE(enabled("storage.crumb.root"));
  EXPECT_EQ(item("storage.crumb.root")->label, world.s3().bucket());
  open_path("a/b/");
  frames->run_frame();
  EXPECT_EQ(v().current_path, "a/b");
  EXPECT_TRUE(enabled("storage.crumb.root"));
  ASSERT_NE(app().items.find("storage.crumb.1"), nullptr);
  EXPECT_EQ(app().items.find("storage.crumb.1")->label, "a");
  EXPECT_EQ(app().items.find("storage.crumb.2"), nullptr);  // the current folder is text
  EXPECT_TRUE(app().items.has_text("b"));
  ASSERT_TRUE(frames->click("storage.crumb.1"));
  ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
  EXPECT_EQ(v().current_path, "a");

  // Size: largest first; again: smallest first; Name: A to Z.
  ASSERT_TRUE(frames->click("s3.column_size"));
  EXPECT_TRUE(v().sort_by_size);
  EXPECT_FALSE(v().sort_ascending);
  ASSERT_TRUE(frames->click("s3.column_size"));
  EXPECT_TRUE(v().sort_ascending);
  ASSERT_TRUE(frames->click("s3.column_name"));
  EXPECT_FALSE(v().sort_by_size);
  EXPECT_TRUE(v().sort_ascending);
  ASSERT_TRUE(frames->click("s3.column_name"));
  EXPECT_FALSE(v().sort_ascending);
}

TEST_F(StorageBrowserTest, ALiveListingIsSearchedByNameAndOrderedBySizeAsDrawn) {
  put(*store, "live/b", std::string(5, 'b'));
  put(*store, "live/A", std::string(30, 'A'));
  put(*store, "live/a", std::string(30, 'a'));
  put(*store, "live/Z/x.txt", "x");
  put(*store, "live/Q1 report.pdf", std::string(10, 'q'));
  put(*store, "live/reports/r.txt", "r");
  put(*store, "live/report-2024/notes.txt", std::string(7, 'n'));
  connect();
  open_path("live");
  // The rows as the frame draws them, top to bottom, by their listed keys.
  const auto drawn = [&] {
    frames->run_frame();
    std::vector<std::string> keys;
    constexpr std::string_view MENU = "storage.item_menu:live/";
    for (const KitItem& i : app().items.items())
      if (i.id.starts_with(MENU)) keys.push_back(i.id.substr(MENU.size()));
    return keys;
  };
  using Keys = std::vector<std::string>;
  // A and a tie on either key and keep s3rver's order (A first) both ways; folders stay on top.
  EXPECT_EQ(drawn(), (Keys{"report-2024", "reports", "Z", "A", "a", "b", "Q1 report.pdf"}));
  ASSERT_TRUE(frames->click("s3.column_size"));
  EXPECT_EQ(drawn(), (Keys{"Z", "reports", "report-2024", "A", "a", "Q1 report.pdf", "b"}));
  ASSERT_TRUE(frames->click("s3.column_size"));
  EXPECT_EQ(drawn(), (Keys{"report-2024", "reports", "Z", "b", "Q1 report.pdf", "A", "a"}));

  // The search as typed: trimmed, in any case, on the names.
  ASSERT_TRUE(frames->click("storage_search"));
  frames->type(" REPORT ");
  frames->run_frame();
  EXPECT_EQ(v().listing_filter, " REPORT ");
  EXPECT_EQ(drawn(), (Keys{"report-2024", "reports", "Q1 report.pdf"}));
  // Below, the key holds the text but the name does not.
  open_path("live/report-2024");
  EXPECT_EQ(v().listing.size(), 1u);
  EXPECT_EQ(drawn(), Keys{});
  // Emptied again (Ctrl+A, Delete), the folder's row is back.
  frames->press(GLFW_KEY_A, true);
  frames->run_frame();
  frames->press(GLFW_KEY_DELETE);
  frames->run_frame();
  EXPECT_EQ(v().listing_filter, "");
  EXPECT_EQ(drawn(), Keys{"report-2024/notes.txt"});
}

TEST_F(StorageBrowserTest, TheRefreshAndUpButtonsEndAtThePanesRightEdge) {
  put(*store, "a/b/c.txt", "c");
  connect();
  // The settings header spans the pane; the path bar's last button ends where the header does.
  auto right = [](const KitItem* it) { return it->rect.x + it->rect.width; };
  const float padding = ImGui::GetStyle().WindowPadding.x;
  struct Case {
    const char* path;
    const char* last;
  };
  for (const Case c : {Case{"", "s3.refresh"}, Case{"a/b/", "s3.up"}, Case{"a/", "s3.up"}}) {
    SCOPED_TRACE(c.path);
    open_path(c.path);
    frames->run_frame();
    const KitItem* last = item(c.last);
    const KitItem* header = item("s3.connection_settings");
    ASSERT_TRUE(last && header);
    EXPECT_GE(right(header), right(last) - 0.5f);
    EXPECT_LE(right(header) - right(last), padding + 0.5f);
    if (std::string_view(c.last) == "s3.up") {
      const KitItem* refresh = item("s3.refresh");
      ASSERT_TRUE(refresh);
      EXPECT_LT(right(refresh), last->rect.x);
    }
  }
}

TEST_F(StorageBrowserTest, BusyAndTransfersGreyWhatTheyMust) {
  put(*store, "docs/x.txt", "x");
  put(*store, "top.txt", "top");
  open_path("");
  connect();
  frames->run_frame();
  // A folder's menu offers no Rename.
  ASSERT_TRUE(click("storage.item_menu:docs"));
  EXPECT_NE(app().items.find("s3.download_folder"), nullptr);
  EXPECT_EQ(app().items.find("s3.rename"), nullptr);
  EXPECT_TRUE(enabled("common.delete"));
  close_menu();

  // A running transfer: Rename and Delete greyed with the reason on hover, Download stays.
  v().transfer_rows.push_back(TransferRecord{.id = 1, .title = "big.bin"});
  frames->run_frame();
  ASSERT_TRUE(click("storage.item_menu:top.txt"));
  EXPECT_TRUE(enabled("s3.download"));
  EXPECT_FALSE(enabled("s3.rename"));
  EXPECT_FALSE(enabled("common.delete"));
  hover("s3.rename");
  EXPECT_TRUE(app().items.has_text("Finish or cancel active transfers before changing stored items."));
  close_menu();
  v().transfer_rows.clear();

  // Busy: the toolbar, the folder buttons and Download greyed.
  v().op_busy = true;
  frames->run_frame();
  for (const char* key : {"s3.upload_file", "s3.upload_folder", "s3.new_folder", "storage.open:docs", "s3.refresh"})
    EXPECT_FALSE(enabled(key)) << key;
  ASSERT_TRUE(click("storage.item_menu:top.txt"));
  EXPECT_FALSE(enabled("s3.download"));
  close_menu();
  // F5 does nothing while busy, and relists once when idle.
  frames->press(GLFW_KEY_F5);
  frames->run_frame();
  EXPECT_FALSE(v().listing_busy);
  v().op_busy = false;
  frames->run_frame();
  frames->press(GLFW_KEY_F5);
  frames->run_frame();
  EXPECT_TRUE(v().listing_busy);
  ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
}

TEST_F(StorageBrowserTest, RenameTrimsTheNameRefusesAnExistingOneAndKeysWork) {
  put(*store, "docs/old.txt", "old bytes");
  put(*store, "docs/taken.txt", "taken bytes");
  connect();
  open_path("docs");
  frames->run_frame();
  ASSERT_TRUE(click("storage.item_menu:docs/old.txt"));
  ASSERT_TRUE(click("s3.rename"));
  ASSERT_TRUE(v().rename_pending);
  EXPECT_EQ(v().rename_text, "old.txt");
  EXPECT_TRUE(app().items.has_text("Rename \xE2\x80\x9Cold.txt\xE2\x80\x9D to:"));

  // Escape in the field ends the rename.
  ASSERT_TRUE(frames->click("storage_rename"));
  frames->press(GLFW_KEY_ESCAPE);
  frames->settle();
  EXPECT_FALSE(v().rename_pending);

  // Onto an existing name: refused, both keep their bytes.
  run_storage_action(v(), sa::BeginRename{index_of("docs/old.txt")}, site());
  v().rename_text = "taken.txt";
  run_storage_action(v(), sa::ConfirmRename{}, site());
  settle_ops();
  EXPECT_EQ(v().error_message, "an item named \xE2\x80\x9Ctaken.txt\xE2\x80\x9D already exists");
  for (const auto& [key, bytes] : {std::pair{"docs/old.txt", "old bytes"}, std::pair{"docs/taken.txt", "taken bytes"}}) {
    auto read = run(quarn::testing::read_object(*store, key));
    ASSERT_TRUE(read) << key;
    EXPECT_EQ(digest(*read), digest(bytes)) << key;
  }

  // Enter in the field confirms "  new.txt ", trimmed.
  frames->run_frame();
  run_storage_action(v(), sa::BeginRename{index_of("docs/old.txt")}, site());
  frames->run_frame();
  ASSERT_TRUE(frames->click("storage_rename"));
  frames->press(GLFW_KEY_A, true);
  frames->run_frame();
  frames->type("  new.txt ");
  frames->run_frame();
  EXPECT_EQ(v().rename_text, "  new.txt ");
  frames->press(GLFW_KEY_ENTER);
  frames->run_frame();
  settle_ops();
  EXPECT_EQ(v().status_message, "Renamed to new.txt");
  EXPECT_TRUE(listed("docs/new.txt"));
  EXPECT_FALSE(listed("docs/old.txt"));
  auto moved = run(quarn::testing::read_object(*store, "docs/new.txt"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "old bytes");

  // A folder or a blank name starts nothing.
  put(*store, "docs/sub/in.txt", "in");
  run_storage_action(v(), sa::RefreshListing{}, site());
  settle_ops();
  spawn_s3_rename(v(), HeldEntry{"docs/sub", "sub", true}, "other", site());
  EXPECT_FALSE(v().op_busy);
  spawn_s3_rename(v(), HeldEntry{"docs/new.txt", "new.txt", false}, "   ", site());
  EXPECT_FALSE(v().op_busy);
}

TEST_F(StorageBrowserTest, ANewFolderWritesOneEmptyMarkerInTheCurrentFolder) {
  put(*store, "a/seed.txt", "seed");
  connect();
  open_path("a");
  frames->run_frame();
  ASSERT_TRUE(frames->click("s3.new_folder"));
  ASSERT_TRUE(v().new_folder_pending);
  v().new_folder_text = " b ";
  frames->run_frame();
  ASSERT_TRUE(frames->click("common.create"));
  settle_ops();
  EXPECT_EQ(v().status_message, "Created folder b");
  EXPECT_TRUE(listed("a/b"));
  const auto keys = run(quarn::testing::list_objects(*store, "a/b/"));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].key, "a/b/.keep");
  EXPECT_EQ((*keys)[0].size, 0u);
  // Again: the marker is written over, still one.
  run_storage_action(v(), sa::BeginNewFolder{}, site());
  v().new_folder_text = "b";
  run_storage_action(v(), sa::ConfirmNewFolder{}, site());
  settle_ops();
  EXPECT_EQ(run(quarn::testing::list_objects(*store, "a/b/"))->size(), 1u);
}

TEST_F(StorageBrowserTest, AMissingBucketIsCreatedAndTheViewReconnects) {
  s3::Profile& p = v().saved_connections[position(StorageWorld::S3_ID)];
  p.bucket = "made-by-the-page";
  run_storage_action(v(), sa::Connect{position(StorageWorld::S3_ID)}, site());
  ASSERT_TRUE(frames_until([&] { return !v().connect_busy && !v().listing_busy; }));
  ASSERT_EQ(v().bucket_missing_id, StorageWorld::S3_ID) << v().error_message.value_or("");
  frames->run_frame();
  EXPECT_TRUE(app().items.has_text("Bucket \xE2\x80\x9Cmade-by-the-page\xE2\x80\x9D doesn't exist yet."));
  ASSERT_TRUE(frames->click("s3.create_bucket"));
  EXPECT_TRUE(v().create_bucket_busy);
  ASSERT_TRUE(frames_until([&] { return !v().create_bucket_busy && !v().connect_busy && !v().listing_busy; }))
      << v().error_message.value_or("");
  EXPECT_FALSE(v().bucket_missing_id);
  EXPECT_EQ(v().connected_id, StorageWorld::S3_ID) << v().error_message.value_or("");

  // An Azure container or a Dropbox folder is not made from here; a blank name fails; none of
  // them sends anything. The secret is read first: a connection without one fails on it, blank
  // name or not.
  const std::string console = " container/bucket isn't supported here \u2014 create it in the provider's console, then connect";
  struct Case {
    std::string id, provider, bucket, text;
  };
  for (const Case& c : {Case{StorageWorld::AZURE_ID, "", "other", "creating a AzureBlob" + console},
                        Case{StorageWorld::S3_ID, "dropbox", "other", "creating a Other" + console},
                        Case{StorageWorld::S3_ID, "", "  ", "bucket name is empty"},
                        Case{"no-such-connection", "", "  ", ""}}) {
    SCOPED_TRACE(c.id + " " + c.provider);
    s3::Profile profile = v().saved_connections[position(c.id == "no-such-connection" ? StorageWorld::S3_ID : c.id)];
    profile.id = c.id;
    if (!c.provider.empty()) profile.provider_id = c.provider;
    profile.bucket = c.bucket;
    spawn_create_bucket(v(), profile, site());
    ASSERT_TRUE(frames_until([&] { return !v().create_bucket_busy; }));
    if (c.text.empty())
      EXPECT_TRUE(v().error_message.value_or("").starts_with("could not read the saved secret: ")) << v().error_message.value_or("");
    else
      EXPECT_EQ(v().error_message, c.text);
  }
  // A local folder's "bucket" is its folder, made.
  s3::Profile local = v().saved_connections[position(StorageWorld::LOCAL_ID)];
  local.bucket = world.scratch() + "/made/here";
  spawn_create_bucket(v(), local, site());
  ASSERT_TRUE(frames_until([&] { return !v().create_bucket_busy; }));
  EXPECT_TRUE(std::filesystem::is_directory(local.bucket)) << v().error_message.value_or("");
}

TEST_F(StorageBrowserTest, TheConnectionButtonsFollowTheConnection) {
  frames->run_frame();
  EXPECT_TRUE(enabled("common.connect"));
  hover("storage.connection_menu");
  EXPECT_TRUE(app().items.has_text("More actions"));

  // Cancel while connecting (the endpoint takes the connection and never answers): Connect again in
  // the next frame, and the late answer of that attempt changes nothing.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  s3::Profile& p = v().saved_connections[position(StorageWorld::S3_ID)];
  const std::string endpoint = p.endpoint;
  p.endpoint = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  ASSERT_TRUE(frames->click("common.connect"));
  ASSERT_TRUE(v().connect_busy);
  const std::uint64_t attempt = v().browse_generation;
  frames->run_frame();
  ASSERT_NE(app().items.find("storage.connect_cancel"), nullptr);
  EXPECT_TRUE(app().items.has_text("connecting\xE2\x80\xA6"));
  ASSERT_TRUE(click("storage.connect_cancel"));
  EXPECT_FALSE(v().connect_busy);
  EXPECT_NE(app().items.find("common.connect"), nullptr);
  ASSERT_TRUE(v().reply_tx.push(storage_reply::Connected{attempt, StorageWorld::S3_ID,
                                                          std::unexpected(Error(ErrorKind::Timeout, "late"))}));
  frames->settle();
  EXPECT_FALSE(v().connected_id);
  EXPECT_FALSE(v().error_message);
  EXPECT_NE(app().items.find("common.connect"), nullptr);
  p.endpoint = endpoint;

  connect();
  frames->run_frame();
  EXPECT_TRUE(enabled("common.disconnect"));
  v().op_busy = true;
  frames->run_frame();
  EXPECT_FALSE(enabled("common.disconnect"));
  ASSERT_TRUE(frames->click("common.disconnect"));
  EXPECT_TRUE(v().connected_id);
  v().op_busy = false;
  frames->run_frame();
  ASSERT_TRUE(frames->click("common.disconnect"));
  EXPECT_FALSE(v().connected_id);
}

TEST_F(StorageBrowserTest, ADeleteTheStoreNeverAnswersEndsAtTheLimitAndFreesDisconnect) {
  // The connection open on an endpoint that takes the request and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  s3::Profile profile = world.saved(StorageWorld::S3_ID);
  profile.endpoint = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto opened = run(s3::open_storage_client(profile, world.secret(StorageWorld::S3_ID)));
  ASSERT_TRUE(opened) << opened.error().message;
  v().open_client = std::move(*opened);
  v().connected_id = StorageWorld::S3_ID;
  v().listing = {entry("stuck.txt", 5)};
  ++v().listing_sequence;
  set_storage_item_op_limit(std::chrono::milliseconds(300));
  run_storage_action(v(), sa::AskDelete{0}, site());
  run_storage_action(v(), sa::ConfirmDelete{}, site());
  ASSERT_TRUE(v().op_busy);
  frames->run_frame();
  EXPECT_FALSE(enabled("common.disconnect"));
  const bool ended = frames_until([&] { return !v().op_busy; });
  set_storage_item_op_limit(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(v().error_message, "delete: the storage did not answer in time");
  frames->run_frame();
  EXPECT_TRUE(enabled("common.disconnect"));
  v().open_client.reset();  // its connections live on the application's runtime
}

}  // namespace
}  // namespace quarn::gui

// The storage page's item operations on the fake Drive, on s3rver and on a store that records its
// calls: Drive deletes and renames go by the id the listing read (two items of one name, a name
// holding "/", an item gone meanwhile), a rename stays in its folder, Drive listings read sizes and
// times and fail whole, every operation under a Drive root prefix stays inside it, a new folder
// lands under the root prefix or makes its Drive parents, a nameless folder never empties the
// storage, a folder delete removes its objects one by one up to the first failure, and a bucket
// request names its region only to AWS itself.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/sealed.hpp"
#include "gui/pages/tests/storage_world_fixture.hpp"
#include "s3/gdrive.hpp"
#include "s3/sigv4.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::FakeGoogle;
using quarn::testing::FakeRequest;
using quarn::testing::FaultyObjectStore;
using quarn::testing::StorageWorld;

// The recorded request's header field of that name, in any case; empty when it has none.
std::string field(const quarn::testing::RecordedRequest& r, std::string_view name) {
  for (const auto& [n, value] : r.fields)
    if (std::ranges::equal(n, name, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return value;
  return {};
}

class StorageItemOps : public StorageWorldTest {
 protected:
  FakeGoogle& google() { return world.google(); }
  void open(const char* id) {
    run_storage_action(v(), sa::Connect{position(id)}, site());
    ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().connect_busy && !v().listing_busy; }))
        << v().error_message.value_or("");
  }
  void open_path(std::string path) {
    run_storage_action(v(), sa::GoToPath{std::move(path)}, site());
    ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
  }
  void settle() {
    ASSERT_TRUE(frames_until([&] { return !v().op_busy && !v().listing_busy; })) << v().error_message.value_or("");
  }
  // The listing's position of the Drive item of that id.
  std::size_t at_id(const std::string& id) {
    for (std::size_t i = 0; i < v().listing.size(); ++i)
      if (v().listing[i].id == id) return i;
    ADD_FAILURE() << "not listed: " << id;
    return 0;
  }
  void delete_at(std::size_t i) {
    run_storage_action(v(), sa::AskDelete{i}, site());
    run_storage_action(v(), sa::ConfirmDelete{}, site());
    settle();
  }
  void rename_at(std::size_t i, std::string text) {
    run_storage_action(v(), sa::BeginRename{i}, site());
    v().rename_text = std::move(text);
    run_storage_action(v(), sa::ConfirmRename{}, site());
    settle();
  }
  std::vector<FakeRequest> sent_since(std::size_t from) {
    auto all = google().requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

TEST_F(StorageItemOps, OnDriveADeleteTakesTheListedItemAndLeavesItsNamesakes) {
  const std::string docs = google().add_folder("docs");
  const std::string first = google().add_file("twin.txt", docs, "first");
  const std::string second = google().add_file("twin.txt", docs, "second");
  // At the top, a file whose name holds "/" beside a folder "a" holding "b".
  const std::string slashed = google().add_file("a/b", "root", "slashed");
  const std::string a = google().add_folder("a");
  const std::string inner = google().add_file("b", a, "inner");
  ASSERT_NO_FATAL_FAILURE(open(StorageWorld::DRIVE_ID));

  struct Case {
    const char* path;
    std::string gone, kept;
    const char* kept_bytes;
  };
  // Of the twins, the one the listing showed first: the path cache holds the last one listed.
  for (const Case& c : {Case{"docs", first, second, "second"}, Case{"", slashed, inner, "inner"}}) {
    SCOPED_TRACE(c.path);
    ASSERT_NO_FATAL_FAILURE(open_path(c.path));
    ASSERT_FALSE(v().listing.empty());
    const std::size_t deletes_before = google().requests("DELETE", "/drive/v3/files").size();
    delete_at(at_id(c.gone));
    EXPECT_FALSE(v().error_message) << *v().error_message;
    const auto deletes = google().requests("DELETE", "/drive/v3/files");
    ASSERT_EQ(deletes.size(), deletes_before + 1);
    EXPECT_EQ(deletes.back().path, "/drive/v3/files/" + c.gone);
    EXPECT_FALSE(google().item(c.gone));
    const auto kept = google().item(c.kept);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->content, c.kept_bytes);
  }
  // The relisting of docs after its delete showed the one left.
  ASSERT_NO_FATAL_FAILURE(open_path("docs"));
  ASSERT_EQ(v().listing.size(), 1u);
  EXPECT_EQ(v().listing[0].id, second);
  EXPECT_EQ(v().listing[0].key, "docs/twin.txt");
}

TEST_F(StorageItemOps, OnDriveARenameKeepsTheIdAndFolderAndRefusesATakenName) {
  const std::string docs = google().add_folder("docs");
  const std::string old_id = google().add_file("old.txt", docs, "old bytes");
  const std::string taken = google().add_file("taken.txt", docs, "taken bytes");
  ASSERT_NO_FATAL_FAILURE(open(StorageWorld::DRIVE_ID));
  ASSERT_NO_FATAL_FAILURE(open_path("docs"));

  rename_at(at_id(old_id), "taken.txt");
  EXPECT_EQ(v().error_message, "an item named \u201Ctaken.txt\u201D already exists");
  EXPECT_TRUE(google().requests("PATCH", "/drive/v3/files").empty());
  run_storage_action(v(), sa::DismissError{}, site());

  rename_at(at_id(old_id), "  new.txt ");
  EXPECT_FALSE(v().error_message) << *v().error_message;
  EXPECT_EQ(v().status_message, "Renamed to new.txt");
  const auto patches = google().requests("PATCH", "/drive/v3/files");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/drive/v3/files/" + old_id);
  EXPECT_EQ(patches[0].param("addParents"), "");
  EXPECT_EQ(patches[0].param("removeParents"), "");
  const auto renamed = google().item(old_id);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "new.txt");
  EXPECT_EQ(renamed->parent, docs);
  EXPECT_EQ(renamed->content, "old bytes");
  EXPECT_EQ(google().item(taken)->content, "taken bytes");

  // The next operation on the renamed item goes straight to its id: no look-up comes first.
  const std::size_t mark = google().requests().size();
  const std::size_t i = at_id(old_id);
  EXPECT_EQ(v().listing[i].key, "docs/new.txt");
  delete_at(i);
  EXPECT_EQ(v().status_message, "Deleted new.txt");
  const auto later = sent_since(mark);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later[0].method, "DELETE");
  EXPECT_EQ(later[0].path, "/drive/v3/files/" + old_id);
}

TEST_F(StorageItemOps, OnDriveAnItemDeletedElsewhereIsReportedAndNothingElseChanges) {
  const std::string docs = google().add_folder("docs");
  const std::string file = google().add_file("x.txt", docs, "x");
  const std::string other = google().add_file("y.txt", docs, "y");
  const std::string sub = google().add_folder("sub", docs);
  google().add_file("inside.txt", sub, "i");
  ASSERT_NO_FATAL_FAILURE(open(StorageWorld::DRIVE_ID));
  ASSERT_NO_FATAL_FAILURE(open_path("docs"));
  const std::size_t file_at = at_id(file), sub_at = at_id(sub);
  // Another program deletes both while the listing still shows them.
  const s3::DriveClient drive = std::get<s3::DriveClient>(v().open_client->backend);
  for (const std::string& id : {file, sub}) {
    auto gone = run(s3::drive_delete(drive, id));
    ASSERT_TRUE(gone) << gone.error().message;
  }
  struct Case {
    const char* what;
    std::function<void()> act;
    std::optional<std::string> error, status;
  };
  const Case cases[] = {
      {"rename", [&] { rename_at(file_at, "z.txt"); }, "no such file in Drive: docs/x.txt", std::nullopt},
      {"delete", [&] { delete_at(file_at); }, "no such file in Drive: docs/x.txt", std::nullopt},
      {"folder delete", [&] { delete_at(sub_at); }, std::nullopt, "Deleted 0 object(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each starts from the stale listing.
    ASSERT_NO_FATAL_FAILURE(open_path("docs"));
    v().listing.clear();
    v().listing.push_back({"docs/sub", "sub", 0, true, std::nullopt, sub});
    v().listing.push_back({"docs/x.txt", "x.txt", 1, false, std::nullopt, file});
    ++v().listing_sequence;
    c.act();
    EXPECT_EQ(v().error_message, c.error);
    if (c.status) {
      EXPECT_EQ(v().status_message, c.status);
    }
    run_storage_action(v(), sa::DismissError{}, site());
  }
  ASSERT_TRUE(google().item(other));
  EXPECT_EQ(google().item(other)->content, "y");
  EXPECT_EQ(google().children(docs).size(), 1u);
}

TEST_F(StorageItemOps, DriveListingsReadSizesAndTimesAndAFailedPageLeavesNoPartOfIt) {
  const std::string before = google().add_file("before.txt", "root", "b");
  ASSERT_NO_FATAL_FAILURE(open(StorageWorld::DRIVE_ID));
  ASSERT_EQ(v().listing.size(), 1u);
  using quarn::testing::FakeReply;
  const std::string page =
      R"({"files":[{"id":"f1","name":"plus","mimeType":"text/plain","size":"+12","modifiedTime":"2024-05-01T10:20:30.5+02:00"},)"
      R"({"id":"f2","name":"minus","mimeType":"text/plain","size":"-5"},{"id":"f3","name":"none","mimeType":"text/plain"}]})";
  google().script("GET", "/drive/v3/files", {FakeReply{200, page}});
  run_storage_action(v(), sa::RefreshListing{}, site());
  ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
  ASSERT_FALSE(v().error_message) << *v().error_message;
  ASSERT_EQ(v().listing.size(), 3u);
  struct Row {
    const char* name;
    std::uint64_t size;
    std::optional<std::int64_t> modified;
  };
  const Row rows[] = {{"minus", 0, std::nullopt}, {"none", 0, std::nullopt}, {"plus", 12, 1714551630}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(v().listing[i].name, rows[i].name);
    EXPECT_EQ(v().listing[i].size, rows[i].size);
    EXPECT_EQ(v().listing[i].modified, rows[i].modified);
  }

  // A first page, then a refused second one: the error shows and none of the first page's rows.
  run_storage_action(v(), sa::GoToPath{""}, site());
  ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
  ASSERT_EQ(v().listing.size(), 1u);
  const std::string first = R"({"nextPageToken":"p2","files":[{"id":"g1","name":"first-page","mimeType":"text/plain"}]})";
  google().script("GET", "/drive/v3/files",
                  {FakeReply{200, first}, FakeReply{400, R"({"error":{"code":400,"message":"Invalid page"}})"}});
  run_storage_action(v(), sa::RefreshListing{}, site());
  ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
  ASSERT_TRUE(v().error_message);
  EXPECT_NE(v().error_message->find("400"), std::string::npos) << *v().error_message;
  ASSERT_EQ(v().listing.size(), 1u);
  EXPECT_EQ(v().listing[0].id, before);
}

TEST_F(StorageItemOps, OnDriveUnderTheRootPrefixEveryOperationStaysInsideIt) {
  // photos/2024 holds the connection's root, its keys the whole path; beside it, namesakes outside it.
  const std::string photos = google().add_folder("photos");
  const std::string year = google().add_folder("2024", photos);
  const std::string beach = google().add_file("beach.jpg", year, "sand");
  const std::string trip = google().add_folder("trip", year);
  const std::string day = google().add_file("day1.jpg", trip, "day one");
  const std::string outside = google().add_file("beach.jpg", photos, "other sand");
  const std::string top = google().add_folder("trip");
  v().saved_connections[position(StorageWorld::DRIVE_ID)].prefix = "/photos/2024/";
  ASSERT_NO_FATAL_FAILURE(open(StorageWorld::DRIVE_ID));
  std::vector<std::string> keys;
  for (const RemoteEntry& e : v().listing) keys.push_back(e.key);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"photos/2024/beach.jpg", "photos/2024/trip"}));
  ASSERT_NO_FATAL_FAILURE(open_path("trip"));
  ASSERT_EQ(v().listing.size(), 1u);
  EXPECT_EQ(v().listing[0].key, "photos/2024/trip/day1.jpg");
  EXPECT_EQ(v().listing[0].id, day);

  // A new folder in trip lands in 2024's trip, not in the top trip.
  run_storage_action(v(), sa::BeginNewFolder{}, site());
  v().new_folder_text = "new";
  run_storage_action(v(), sa::ConfirmNewFolder{}, site());
  settle();
  EXPECT_EQ(v().status_message, "Created folder new");
  const auto in_trip = google().children(trip);
  ASSERT_EQ(in_trip.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(
      in_trip, [](const quarn::testing::FakeItem& c) { return c.name == "new" && c.mime_type == FakeGoogle::FOLDER_TYPE; }));
  EXPECT_TRUE(google().children(top).empty());

  // A rename at the root keeps the file in 2024; the namesake outside keeps its name.
  ASSERT_NO_FATAL_FAILURE(open_path(""));
  rename_at(at_id(beach), "shore.jpg");
  EXPECT_EQ(v().status_message, "Renamed to shore.jpg");
  const auto renamed = google().item(beach);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "shore.jpg");
  EXPECT_EQ(renamed->parent, year);
  EXPECT_EQ(google().item(outside)->name, "beach.jpg");

  // Deleting trip takes 2024's trip with what it holds, and nothing above the prefix.
  delete_at(at_id(trip));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  EXPECT_FALSE(google().item(trip));
  EXPECT_TRUE(google().item(top));
  EXPECT_TRUE(google().item(outside));
  EXPECT_TRUE(google().item(year));
  keys.clear();
  for (const RemoteEntry& e : v().listing) keys.push_back(e.key);
  EXPECT_EQ(keys, std::vector<std::string>{"photos/2024/shore.jpg"});
}

TEST_F(StorageItemOps, ANewFolderLandsUnderTheRootPrefixAndOnDriveMakesItsMissingParents) {
  // The object store under the root prefix data/: exactly one empty data/a/b/.keep.
  v().saved_connections[position(StorageWorld::S3_ID)].prefix = "data";
  ASSERT_NO_FATAL_FAILURE(open(StorageWorld::S3_ID));
  ASSERT_NO_FATAL_FAILURE(open_path("a"));
  run_storage_action(v(), sa::BeginNewFolder{}, site());
  v().new_folder_text = " b ";
  run_storage_action(v(), sa::ConfirmNewFolder{}, site());
  settle();
  EXPECT_EQ(v().status_message, "Created folder b");
  auto store = std::get<std::shared_ptr<s3::ObjectStore>>(v().open_client->backend);
  const auto all = run(quarn::testing::list_objects(*store, "data/"));
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& o : *all) keys.push_back(o.key);
  ASSERT_EQ(keys, std::vector<std::string>{"data/a/b/.keep"});
  EXPECT_EQ((*all)[0].size, 0u);

  // Drive, in a folder that does not exist yet: each missing folder is made once, one in another.
  ASSERT_NO_FATAL_FAILURE(open(StorageWorld::DRIVE_ID));
  ASSERT_NO_FATAL_FAILURE(open_path("x/y"));
  EXPECT_TRUE(v().listing.empty());
  run_storage_action(v(), sa::BeginNewFolder{}, site());
  v().new_folder_text = "z";
  run_storage_action(v(), sa::ConfirmNewFolder{}, site());
  settle();
  EXPECT_EQ(v().status_message, "Created folder z");
  std::string parent = "root";
  for (const char* name : {"x", "y", "z"}) {
    SCOPED_TRACE(name);
    const auto children = google().children(parent);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].name, name);
    EXPECT_EQ(children[0].mime_type, FakeGoogle::FOLDER_TYPE);
    parent = children[0].id;
  }
  EXPECT_TRUE(google().children(parent).empty());
}

TEST_F(StorageItemOps, ABucketWhoseSecretCannotBeReadIsNotMadeEvenForALocalFolder) {
  // Without the profile key the secret comes from the OS credential store, here with no bus to ask.
  derive_profile_key(std::nullopt);
  quarn::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + world.scratch() + "/no-bus").c_str());
  const std::string folder = world.scratch() + "/made/here";
  for (const char* id : {StorageWorld::LOCAL_ID, StorageWorld::S3_ID}) {
    SCOPED_TRACE(id);
    s3::Profile profile = v().saved_connections[position(id)];
    profile.bucket = std::string_view(id) == StorageWorld::LOCAL_ID ? folder : "never-made";
    spawn_create_bucket(v(), profile, site());
    ASSERT_TRUE(frames_until([&] { return !v().create_bucket_busy; }));
    ASSERT_TRUE(v().error_message);
    EXPECT_TRUE(v().error_message->starts_with("could not read the saved secret: OS keychain: ")) << *v().error_message;
    run_storage_action(v(), sa::DismissError{}, site());
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(StorageItemOps, TheBucketRequestNamesItsRegionOnlyToAwsItselfAndS3rverMakesItInEither) {
  // The page's own connection untouched: a made bucket then reconnects nothing here.
  v().selected_id.reset();
  const std::string eu_body =
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>";
  struct Case {
    const char* what;
    bool own_endpoint;
    const char* region;
    std::string host, target, scope, body;
  };
  const Case cases[] = {
      {"aws, eu-west-1", false, "eu-west-1", "nb.s3.eu-west-1.amazonaws.com", "/", "/eu-west-1/s3/aws4_request",
       eu_body},
      {"aws, us-east-1", false, "us-east-1", "nb.s3.us-east-1.amazonaws.com", "/", "/us-east-1/s3/aws4_request", ""},
      {"aws, no region", false, "  ", "nb.s3.us-east-1.amazonaws.com", "/", "/us-east-1/s3/aws4_request", ""},
      {"own endpoint, eu-west-1", true, "eu-west-1", "", "/nb", "/eu-west-1/s3/aws4_request", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // AWS's address is served by a TLS server of the test's own for that name.
    std::vector<std::string> names;
    if (!c.own_endpoint) names.push_back(c.host);
    quarn::testing::RecordingServer server(
        [](const quarn::testing::RecordedRequest&) { return quarn::testing::RecordedReply{}; }, names);
    ASSERT_TRUE(server.ok()) << server.error();
    s3::Profile profile = v().saved_connections[position(StorageWorld::S3_ID)];
    profile.bucket = "nb";
    profile.region = c.region;
    http::StreamClientOptions transport;
    if (c.own_endpoint) {
      profile.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
      profile.path_style = profile.allow_http = true;
    } else {
      profile.endpoint.clear();
      profile.path_style = profile.allow_http = false;
      transport.pin = http::PinnedHost{c.host, {{"127.0.0.1", server.port()}}};
      transport.extra_root_pems = {server.ca_pem()};
    }
    set_create_bucket_transport(transport);
    spawn_create_bucket(v(), profile, site());
    ASSERT_TRUE(frames_until([&] { return !v().create_bucket_busy; }));
    set_create_bucket_transport({});
    EXPECT_FALSE(v().error_message) << *v().error_message;
    EXPECT_EQ(v().status_message, "Bucket created.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const quarn::testing::RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body_size, c.body.size());
    EXPECT_EQ(r.body_sha256, s3::sha256_hex(c.body));
    EXPECT_EQ(field(r, "x-amz-content-sha256"), s3::sha256_hex(c.body));
    if (!c.own_endpoint) {
      EXPECT_EQ(field(r, "host"), c.host);
    }
    EXPECT_NE(field(r, "authorization").find(c.scope), std::string::npos) << field(r, "authorization");
    run_storage_action(v(), sa::DismissError{}, site());
  }

  // s3rver, an endpoint of its own: the bucket is made, in us-east-1 or another region alike.
  for (const char* region : {"us-east-1", "eu-west-1"}) {
    SCOPED_TRACE(region);
    s3::Profile profile = v().saved_connections[position(StorageWorld::S3_ID)];
    profile.bucket = std::string("made-in-") + region;
    profile.region = region;
    auto client = run(s3::open_storage_client(profile, world.secret(StorageWorld::S3_ID)));
    ASSERT_TRUE(client) << client.error().message;
    auto& store = *std::get<std::shared_ptr<s3::ObjectStore>>(client->backend);
    EXPECT_FALSE(run(quarn::testing::list_objects(store, "")));
    spawn_create_bucket(v(), profile, site());
    ASSERT_TRUE(frames_until([&] { return !v().create_bucket_busy; }));
    EXPECT_FALSE(v().error_message) << *v().error_message;
    put(store, "x.txt", "x");
    const auto listed = run(quarn::testing::list_objects(store, ""));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].key, "x.txt");
  }
}

TEST_F(StorageItemOps, ANamelessFolderNeverEmptiesTheStorage) {
  // Drive: a folder with an empty name at the top; the object store: the key "//x".
  google().add_folder("");
  const std::string keep = google().add_file("keep.txt", "root", "k");
  std::shared_ptr<s3::ObjectStore> store;
  struct Case {
    const char* id;
    const char* error;
  };
  for (const Case& c : {Case{StorageWorld::DRIVE_ID, "refusing to delete the Drive root"},
                        Case{StorageWorld::AZURE_ID, "refusing to delete the whole storage"}}) {
    SCOPED_TRACE(c.id);
    ASSERT_NO_FATAL_FAILURE(open(c.id));
    if (auto* opened = std::get_if<std::shared_ptr<s3::ObjectStore>>(&v().open_client->backend)) {
      store = *opened;
      put(*store, "//x", "x");
      put(*store, "top.txt", "top");
      ASSERT_NO_FATAL_FAILURE(open_path(""));
    }
    auto nameless = std::ranges::find_if(v().listing, [](const RemoteEntry& e) { return e.folder && e.name.empty(); });
    ASSERT_NE(nameless, v().listing.end());
    const std::size_t deletes = google().requests("DELETE", "/drive/v3/files").size();
    delete_at(static_cast<std::size_t>(nameless - v().listing.begin()));
    EXPECT_EQ(v().error_message, c.error);
    EXPECT_EQ(google().requests("DELETE", "/drive/v3/files").size(), deletes);
    run_storage_action(v(), sa::DismissError{}, site());
  }
  EXPECT_TRUE(google().item(keep));
  ASSERT_TRUE(store);
  const auto left = run(quarn::testing::list_objects(*store, ""));
  ASSERT_TRUE(left);
  std::vector<std::string> keys;
  for (const auto& o : *left) keys.push_back(o.key);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"//x", "top.txt"}));
}

TEST_F(StorageItemOps, AFolderDeleteRemovesOneObjectAtATimeUpToTheFirstFailure) {
  auto store = s3_store();
  ASSERT_TRUE(store);
  put(*store, "gone/only.txt", "o");
  put(*store, "three/a.txt", "a");
  put(*store, "three/b.txt", "b");
  put(*store, "three/c.txt", "c");
  ASSERT_NO_FATAL_FAILURE(open(StorageWorld::S3_ID));
  auto recording = std::make_shared<FaultyObjectStore>(std::get<std::shared_ptr<s3::ObjectStore>>(v().open_client->backend));
  v().open_client->backend = std::shared_ptr<s3::ObjectStore>(recording);
  auto index_of_name = [&](std::string_view name) {
    auto it = std::ranges::find_if(v().listing, [&](const RemoteEntry& e) { return e.name == name; });
    EXPECT_NE(it, v().listing.end()) << name;
    return static_cast<std::size_t>(it - v().listing.begin());
  };

  // The folder's objects went elsewhere after the listing: nothing is left to delete and no delete
  // is sent.
  const std::size_t gone_at = index_of_name("gone");
  auto removed = run(store->remove("gone/only.txt"));
  ASSERT_TRUE(removed) << removed.error().message;
  delete_at(gone_at);
  EXPECT_EQ(v().status_message, "Deleted 0 object(s)");
  EXPECT_EQ(recording->calls(FaultyObjectStore::Op::Remove), 0u);

  // The second of three deletes fails: the first object is gone, the rest stay, the error shows.
  recording->fail_nth(FaultyObjectStore::Op::Remove, 2, Error(ErrorKind::Io, "delete three/b.txt: refused"));
  delete_at(index_of_name("three"));
  EXPECT_EQ(v().error_message, "delete three/b.txt: refused");
  EXPECT_EQ(recording->calls(FaultyObjectStore::Op::Remove), 2u);
  const auto left = run(quarn::testing::list_objects(*store, "three/"));
  ASSERT_TRUE(left);
  std::vector<std::string> keys;
  for (const auto& o : *left) keys.push_back(o.key);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"three/b.txt", "three/c.txt"}));
}

}  // namespace
}  // namespace quarn::gui

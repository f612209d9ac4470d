// Transfers on a Google Drive connection against the Google stand-in: a folder comes down through
// Drive's recursive listing, a file goes up into a Drive folder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_google.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/api/s3api/tests/s3api_transfer_fixture.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::FakeGoogle;
using quarn::testing::ScopedEnv;
using s3api_testing::Back;

class DriveTransfers : public s3api_testing::StorageTransferTest {
 protected:
  void connect_drive() {
    ASSERT_TRUE(google_.ok()) << google_.error();
    s3::Profile p;
    p.id = "d1";
    p.name = "d1";
    p.provider_id = "google-drive";
    auto opened = run(s3::open_storage_client(p, google_.add_grant()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // Replaces whatever connection the daemon held; the client is moved in, so `opened` is not
    // used after this.
    storage().connection.with([&](auto& c) { c = StorageConnection{"d1", std::move(*opened)}; });
  }

  FakeGoogle google_;
  // Declared after google_, whose address it reads during construction.
  ScopedEnv base_{"QUARN_GOOGLE_API_BASE", google_.base_url().c_str()};
  ScopedEnv id_{"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"};
  ScopedEnv secret_{"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"};
};

TEST_P(DriveTransfers, AFolderComesDownThroughTheTreeListingAndAFileGoesUp) {
  connect_drive();
  const std::string album = google_.add_folder("album");
  google_.add_file("a.txt", album, "alpha");
  const std::string sub = google_.add_folder("sub", album);
  google_.add_file("b.txt", sub, "beta");
  // Lies in the root beside the album: a listing that ignored the folder boundary would bring it
  // down too.
  google_.add_file("elsewhere.txt", "root", "not below");
  const std::string dl = dir("dl");
  std::filesystem::create_directories(dl);
  pick(dl, true);
  json::Object o;
  o.set("recursive", true);
  o.set("sub", "album");
  o.set("name", "album");
  o.set("destDir", dl);
  auto row = wait_ended(started("download", json::to_string(json::Value(std::move(o)))));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "doneMsg"), json::to_string(json::Value("Saved 2 object(s) from album/ \u2192 " + dl + "/album")))
      << text(*row, "error");
  // The total is in bytes: 5 of "alpha" and 4 of "beta". With the file outside the album it would
  // be 18.
  EXPECT_EQ(text(*row, "total"), "9");
  EXPECT_EQ(quarn::testing::read_file_text(dl + "/album/a.txt"), "alpha");
  EXPECT_EQ(quarn::testing::read_file_text(dl + "/album/sub/b.txt"), "beta");
  EXPECT_FALSE(std::filesystem::exists(dl + "/album/elsewhere.txt"));

  const std::string up = file("up.txt", "uploaded bytes");
  pick(up, false);
  row = wait_ended(started("upload", R"({"sub":"album/sub","localPath":")" + up + "\"}"));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "doneMsg"), "\"Uploaded up.txt\"") << text(*row, "error");
  std::vector<std::string> names;
  // Drive allows several files of one name in a folder, so the contents are collected in a list; a
  // second upload of the file would show as a second entry.
  for (const auto& item : google_.children(sub))
    if (item.name == "up.txt") names.push_back(item.content);
  EXPECT_EQ(names, std::vector<std::string>{"uploaded bytes"});
}

// One value is enough, as the test body never reads the parameter and sets up its own Drive
// connection.
INSTANTIATE_TEST_SUITE_P(Drive, DriveTransfers, ::testing::Values(Back::Folder), s3api_testing::backend_name);

}  // namespace
}  // namespace quarn::webd

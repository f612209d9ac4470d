// Cloud downloads through the daemon's route against the real hub: destinations outside the
// granted folders refused before anything is registered (the default folder checked like any
// other), a name clash answered with a question, then kept both or replaced, and a folder as one
// archive that unzip opens, every saved file compared by its BLAKE3 digest.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/display_text.hpp"
#include "webd/cloud/tests/cloud_transfer_fixture.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using test::CloudTransferHub;
using test::digest;
using test::text_of;

// Adds folder grants and small request helpers to the shared hub fixture. Tests put files on the
// hub, grant a local folder, post a download and wait for the transfer to end.
class CloudDownloadHub : public CloudTransferHub {
 protected:
  // The folder must exist before fs::canonical, which throws otherwise. The set stores the
  // resolved path, so links and ".." are gone from it.
  void grant(const fs::path& folder) {
    fs::create_directories(folder);
    daemon_->state().granted_dirs->value.insert(fs::canonical(folder));
  }
  // Returns the folder as a quoted and escaped JSON string, ready to stand after "destDir": in a
  // hand-written body.
  static std::string dest(const std::string& folder) { return json::to_string(json::Value(folder)); }
  // A reply without an id, such as a refusal or a question, records a failure showing the whole
  // reply and gives an empty id.
  std::string id_of(const std::string& reply) {
    auto parsed = json::parse(reply);
    const auto* id = parsed && parsed->is_object() ? parsed->as_object()->find("id") : nullptr;
    EXPECT_TRUE(id) << reply;
    return id ? *id->as_string() : std::string();
  }
  std::string read(const fs::path& p) { return quarn::testing::read_file_text(p.string()); }
};

TEST_F(CloudDownloadHub, OnlyGrantedFoldersAreWrittenAndTheDefaultFolderIsCheckedToo) {
  start();
  put("report.pdf", "the report");
  const std::string granted = dir("granted");
  grant(granted);
  fs::create_directories(dir("elsewhere"));
  const std::string refuse = "refusing to save into a folder not chosen via the file picker: ";
  // The second row begins with the granted path as text but climbs out:
  // "granted/new/../../elsewhere" resolves to "elsewhere", so a plain prefix comparison would let
  // it through. The refusal quotes the path as it was sent, not as resolved.
  const struct {
    std::string dest_dir;
    std::string reason;
  } refused[] = {
      {dir("elsewhere"), dir("elsewhere")},
      {granted + "/new/../../elsewhere", granted + "/new/../../elsewhere"},
      {"   ", dir("Downloads")},  // blank: the default folder, not granted here
  };
  for (const auto& row : refused) {
    const std::string body = fmt::format(R"({{"path":"report.pdf","name":"report.pdf","destDir":{}}})", dest(row.dest_dir));
    EXPECT_EQ(post("download", body),
              fmt::format(R"({{"error":{},"ok":false}})", json::to_string(json::Value(refuse + row.reason))))
        << row.dest_dir;
  }
  EXPECT_EQ(json::to_string(progress()), R"({"transfers":[]})") << "nothing registered for a refusal";
  EXPECT_FALSE(fs::exists(dir("elsewhere/report.pdf")));

  // Once granted, a blank destination saves into the default folder.
  grant(dir("Downloads"));
  // The same kind of blank destination that was refused above now passes, so the grant alone made
  // the difference.
  const std::string id = id_of(post("download", R"({"path":"report.pdf","name":"report.pdf","destDir":"  "})"));
  auto ended = wait_ended(id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_of(*ended, "label"), "Downloading report.pdf");
  EXPECT_TRUE(text_of(*ended, "doneMsg").starts_with("Saved report.pdf \u2192 " + dir("Downloads/report.pdf")))
      << json::to_string(*ended);
  EXPECT_EQ(read(dir("Downloads/report.pdf")), "the report");
}

TEST_F(CloudDownloadHub, AnExistingTargetIsAskedAboutThenKeptBesideOrReplaced) {
  start();
  const std::string report = cloud::test::pattern(300001);
  put("docs/report.pdf", report);
  const fs::path granted = dir("granted");
  grant(granted);
  // Three bytes, which is the "size":3 expected in the question below: it describes the local file
  // in the way, not the one on the hub.
  std::ofstream(granted / "report.pdf") << "old";
  const std::string base = fmt::format(R"("path":"docs/report.pdf","name":"report.pdf","destDir":{})", dest(granted));
  // A request without "mode" and one with "ask" must get the same question, and neither may
  // register a transfer.
  EXPECT_EQ(post("download", "{" + base + "}"), R"({"name":"report.pdf","needsConfirm":true,"ok":true,"size":3})");
  EXPECT_EQ(post("download", "{" + base + R"(,"mode":"ask"})"), R"({"name":"report.pdf","needsConfirm":true,"ok":true,"size":3})");
  EXPECT_EQ(json::to_string(progress()), R"({"transfers":[]})");

  auto kept = wait_ended(id_of(post("download", "{" + base + R"(,"mode":"keepboth"})")));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(text_of(*kept, "doneMsg").starts_with("Saved report.pdf \u2192 " + (granted / "report (1).pdf").string()))
      << json::to_string(*kept);
  // Checked before the replace below, which overwrites this file.
  EXPECT_EQ(read(granted / "report.pdf"), "old");
  EXPECT_EQ(digest(read(granted / "report (1).pdf")), digest(report));

  auto replaced = wait_ended(id_of(post("download", "{" + base + R"(,"mode":"replace"})")));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(json::to_string(*replaced->find("error")), "null");
  EXPECT_EQ(digest(read(granted / "report.pdf")), digest(report));
  EXPECT_EQ(json::to_string(*replaced->find("total")), "300001");
  // Covers both finished downloads at once: neither the numbered copy nor the replaced file may
  // leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(granted))
    EXPECT_FALSE(e.path().string().ends_with(".partial")) << e.path();
}

TEST_F(CloudDownloadHub, AFolderComesAsOneArchiveThatUnzipOpensOrFileByFile) {
  start();
  // Different sizes, so the contents cannot be mistaken for each other, and they add up to the
  // 405000 bytes checked for the tree.
  const std::string x = cloud::test::pattern(5000), y = cloud::test::pattern(400000);
  put("photos/x.jpg", x);
  put("photos/trip/y.jpg", y);
  const fs::path granted = dir("granted");
  grant(granted);
  const std::string folder = fmt::format(R"("path":"photos","name":"photos","dir":true,"destDir":{})", dest(granted));

  auto zipped = wait_ended(id_of(post("download", "{" + folder + R"(,"zip":true})")));
  ASSERT_TRUE(zipped);
  EXPECT_EQ(text_of(*zipped, "label"), "Downloading photos.zip");
  const fs::path archive = granted / "photos.zip";
  ASSERT_TRUE(fs::exists(archive)) << json::to_string(*zipped);
  // Read from disk, then expected both in the finished message and in the question a second
  // request gets.
  const auto size = fs::file_size(archive);
  EXPECT_TRUE(text_of(*zipped, "doneMsg")
                  .starts_with(fmt::format("Saved photos.zip ({}) \u2192 {}", format_size(size), archive.string())))
      << json::to_string(*zipped);
  EXPECT_FALSE(fs::exists(granted / "photos.zip.partial"));
  const fs::path out = dir("unzipped");
  // The first unzip only tests the archive and the second extracts it; the command returns 0 only
  // if both succeed.
  ASSERT_EQ(std::system(fmt::format("unzip -tq '{}' >/dev/null && unzip -q '{}' -d '{}'", archive.string(),
                                    archive.string(), out.string())
                            .c_str()),
            0);
  // Keyed by bare file name, so the comparison does not depend on the folder prefix inside the
  // archive. This needs the names to differ, as x.jpg and y.jpg do.
  std::map<std::string, Hash32> inside;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) inside[e.path().filename().string()] = digest(read(e.path()));
  EXPECT_EQ(inside, (std::map<std::string, Hash32>{{"x.jpg", digest(x)}, {"y.jpg", digest(y)}}));
  // The archive's name is what a second request asks about.
  EXPECT_EQ(post("download", "{" + folder + R"(,"zip":true})"),
            fmt::format(R"({{"name":"photos.zip","needsConfirm":true,"ok":true,"size":{}}})", size));

  // Without the archive the tree is rebuilt under the folder's name.
  auto tree = wait_ended(id_of(post("download", "{" + folder + "}")));
  ASSERT_TRUE(tree);
  // The label ends in a slash for a tree, where the archive's label named photos.zip.
  EXPECT_EQ(text_of(*tree, "label"), "Downloading photos/");
  EXPECT_TRUE(text_of(*tree, "doneMsg").starts_with("Saved 2 file(s) from photos/ \u2192 " + (granted / "photos").string()))
      << json::to_string(*tree);
  // 5000 + 400000: progress runs over the whole tree, not per file.
  EXPECT_EQ(json::to_string(*tree->find("done")), "405000");
  EXPECT_EQ(digest(read(granted / "photos/x.jpg")), digest(x));
  EXPECT_EQ(digest(read(granted / "photos/trip/y.jpg")), digest(y));

  // "zip" alone, for a file, fetches the file under its own name.
  auto single = wait_ended(id_of(post("download", fmt::format(R"({{"path":"photos/x.jpg","name":"x.jpg","zip":true,"destDir":{}}})",
                                                              dest(granted)))));
  // Without "dir" the "zip" flag has no effect, so neither the label's archive name nor an
  // x.jpg.zip comes into being.
  ASSERT_TRUE(single);
  EXPECT_EQ(digest(read(granted / "x.jpg")), digest(x));
  EXPECT_FALSE(fs::exists(granted / "x.jpg.zip"));
}

}  // namespace
}  // namespace quarn::webd

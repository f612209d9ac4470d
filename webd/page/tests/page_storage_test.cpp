// The Storage view in headless Chromium against the daemon program and s3rver (page_storage.js,
// one flow per test): a connection from its preset tested, saved and connected with its secret
// nowhere in the page, a missing bucket created, a held connect cancelled, the object browser's
// folder, rename, upload, download and delete with byte-equal results and outside names kept as
// text, and each panel at two widths in light and dark.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "core/integrity.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonOptions;
using quarn::testing::DaemonProc;
using quarn::testing::PageBrowser;
using quarn::testing::S3rver;

using Outcome = std::map<std::string, std::string>;

// Used as a connection, folder and file name. Put into the page as markup it would become an img
// element, which is why the tests expect an image count of 0.
constexpr const char* MARKUP = "<img src=x onerror=alert(1)>";

// Each test runs the daemon as a separate program on a home directory of its own, with s3rver as
// the store. The test prepares connections through client_, lets one flow of the script run, and
// then compares what the script reports with the daemon's answers and the files on disk.
class StoragePage : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_NEED_BROWSER();
    ASSERT_TRUE(s3_.ok()) << s3_.error();
    home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
    ASSERT_TRUE(home_->ok()) << home_->error();
    // Symlinks are resolved once here, because paths built from root_ are handed to the chooser
    // and later compared as plain text in request bodies.
    root_ = fs::canonical(home_->root()).string();
    // The chooser answers what the script last wrote to the pick file.
    const std::string chooser = root_ + "/chooser";
    // The file is read anew at each call, so the script can change the next answer without
    // touching the chooser. The stream is a temporary and is closed at the end of the statement,
    // so the program is complete before anything runs it.
    std::ofstream(chooser) << "#!/bin/sh\ncat '" << pick_file() << "'\n";
    // Files are created without the execute bit, and the daemon could not start the chooser
    // without it.
    fs::permissions(chooser, fs::perms::owner_all);
    // Creates an empty pick file, so a chooser opened before the script's first write answers with
    // nothing rather than with a cat error.
    std::ofstream(pick_file()).flush();
    start_daemon({});
  }
  // May be called again within a test to restart the daemon with other variables. The home is
  // kept, while the client is rebuilt for the new port, token and csrf value.
  void start_daemon(std::map<std::string, std::string> env) {
    DaemonOptions o;
    o.args = {"--no-open"};
    o.env = std::move(env);
    // Set after the caller's variables are moved in, so the chooser applies to every start.
    o.env["QUARN_WEBD_PICKER"] = root_ + "/chooser";
    // The old process goes before the new one is made; a plain assignment would have both alive on
    // the same home for a moment.
    daemon_.reset();
    daemon_ = std::make_unique<DaemonProc>(home_, o);
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    client_ = std::make_unique<DaemonClient>("127.0.0.1", daemon_->port(), daemon_->token());
    ASSERT_TRUE(client_->fetch_csrf());
  }
  void TearDown() override { release(); }
  // Wakes the stub handlers that wait on cv_. The flag is set under the mutex, so a handler
  // between its check and its wait cannot miss the wake-up. It stays set, so later requests pass
  // straight through and a second call does no harm.
  void release() {
    {
      std::lock_guard l(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::string pick_file() const { return root_ + "/pick"; }
  std::string work(const std::string& name) const { return root_ + "/work/" + name; }

  // Saves a connection to the s3rver endpoint through the daemon's own route.
  void save(const std::string& name, const std::string& endpoint, const std::string& bucket) {
    // Goes past the page, so a test can start from a saved connection. The id from the answer is
    // kept under the name, and saving the same name twice in one test would replace the first id.
    json::Object o;
    o.set("name", name);
    o.set("provider", "minio");
    o.set("endpoint", endpoint);
    o.set("bucket", bucket);
    o.set("accessKey", S3rver::access_key);
    o.set("secret", S3rver::secret_key);
    o.set("pathStyle", true);
    o.set("allowHttp", true);
    const auto r = client_->post("/api/s3/save", json::to_string(json::Value(std::move(o))));
    ASSERT_EQ(r.status, 200) << r.body;
    auto parsed = json::parse(r.body);
    ASSERT_TRUE(parsed && parsed->as_object()) << r.body;
    const json::Value* id = parsed->as_object()->find("id");
    ASSERT_TRUE(id && id->as_string()) << r.body;
    ids_[name] = *id->as_string();
  }

  // The caller passes what its flow needs and the shared entries are added here. The csrf value is
  // dereferenced, so start_daemon must have succeeded first.
  std::string config(const std::string& flow, json::Object extra = {}) const {
    extra.set("flow", flow);
    extra.set("entry", daemon_->entry_url());
    extra.set("csrf", *client_->csrf);
    extra.set("shots", PageBrowser::shots_dir().string());
    extra.set("sync", steps_.sync_dir());
    extra.set("pick", pick_file());
    std::string out;
    json::Writer(out).value(json::Value(std::move(extra)));
    return out;
  }
  // For flows in which the test has to act midway through reached and go. A flow without such
  // steps uses run, which blocks until the script has ended.
  std::future<Outcome> run_async(std::string config) const {
    return steps_.run_text(quarn::testing::source_path() / "webd/page/tests/page_storage.js", std::move(config),
                           std::chrono::seconds(420));
  }
  Outcome run(const std::string& config) const { return run_async(config).get(); }
  bool reached(const std::string& name, std::future<Outcome>& script) const {
    return steps_.reached(name, script, std::chrono::seconds(300));
  }
  void go(const std::string& name) const { steps_.go(name); }

  // Members are destroyed from the bottom up, so the client and the daemon are gone before the
  // home and the store they use.
  S3rver s3_;
  std::shared_ptr<DaemonHome> home_;
  std::string root_;
  std::unique_ptr<DaemonProc> daemon_;
  std::unique_ptr<DaemonClient> client_;
  std::map<std::string, std::string> ids_;
  quarn::testing::PageSteps steps_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_ and false at the start of each test, since every test gets a fresh fixture.
  bool released_ = false;
};

TEST_F(StoragePage, AConnectionFromItsPresetIsTestedSavedAndConnectedAndItsSecretStaysOutOfThePage) {
  json::Object o;
  const std::string name = std::string("mine ") + MARKUP;
  // A distinctive text, so finding it in a file can only mean that this secret was written there.
  const std::string secret = "page-secret-7f3a9c21e4";
  o.set("name", name);
  o.set("endpoint", s3_.endpoint());
  o.set("bucket", s3_.bucket());
  o.set("accessKey", S3rver::access_key);
  o.set("secret", secret);
  auto out = run(config("connections", std::move(o)));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["template"], "https://gateway.storjshare.io");
  EXPECT_EQ(out["kept"], s3_.endpoint());
  EXPECT_EQ(out["regionShown"], "false");
  EXPECT_EQ(out["secretType"], "password new-password");
  // The client's own text for a key s3rver does not know, as the daemon answers it.
  json::Object form;
  // The form is sent straight to the daemon with the wrong key, to learn what it answers. The page
  // must show that text unchanged, so the wording is not repeated in this test.
  form.set("name", name);
  form.set("provider", "minio");
  form.set("endpoint", s3_.endpoint());
  form.set("bucket", s3_.bucket());
  form.set("accessKey", "WRONGKEY");
  form.set("secret", secret);
  form.set("pathStyle", true);
  form.set("allowHttp", true);
  const auto direct = client_->post("/api/s3/test", json::to_string(json::Value(std::move(form))));
  auto answer = json::parse(direct.body);
  ASSERT_TRUE(answer && answer->as_object()) << direct.body;
  const json::Value* error = answer->as_object()->find("error");
  ASSERT_TRUE(error && error->as_string()) << direct.body;
  EXPECT_EQ(out["wrongKey"], *error->as_string());
  // Equality alone would also hold if both attempts failed for some other reason, such as a
  // refused connection. The error code pins it to the unknown key.
  EXPECT_NE(out["wrongKey"].find("InvalidAccessKeyId"), std::string::npos) << out["wrongKey"];
  EXPECT_EQ(out["connectedName"], name);
  EXPECT_EQ(out["heading"], name);
  EXPECT_EQ(out["images"], "0");
  EXPECT_EQ(out["editSecret"], "");
  EXPECT_EQ(out["saveBodies"], "1");
  EXPECT_EQ(out["secretSeen"], "false");
  // What the daemon keeps of it: the secret in the keyring, not in the connections file.
  for (const auto& entry : fs::recursive_directory_iterator(home_->config_dir()))
    if (entry.is_regular_file()) {
      // Every regular file below the directory is searched, not one known name, so a file added
      // later is covered as well.
      EXPECT_EQ(quarn::testing::read_file_text(entry.path().string()).find(secret), std::string::npos) << entry.path();
    }
}

TEST_F(StoragePage, AMissingBucketIsCreatedAndAHeldConnectEndsAtCancel) {
  // Saved with a bucket that has not been created, so the first connect has to fail with
  // NoSuchBucket before the page can create it.
  save("fresh", s3_.endpoint(), "fresh-bucket");
  // An endpoint that takes the connect's first request and answers only when the test ends.
  quarn::testing::HttpStub held([this](const quarn::testing::StubRequest&) {
    // The wait holds the request open for as long as the test needs, which keeps the connect
    // pending until the page cancels it. The predicate also covers a release that came before the
    // wait.
    std::unique_lock l(mutex_);
    cv_.wait(l, [this] { return released_; });
    return quarn::testing::StubResponse{503, "", "text/plain"};
  });
  ASSERT_TRUE(held.ok());
  // Let go before the stub, which waits for its answer, goes.
  const std::shared_ptr<void> release(nullptr, [this](void*) { this->release(); });
  save("held", held.base_url(), "bk");
  json::Object o;
  o.set("missingBucket", "fresh-bucket");
  auto out = run(config("missing", std::move(o)));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_NE(out["connectError"].find("NoSuchBucket"), std::string::npos) << out["connectError"];
  EXPECT_EQ(out["created"], R"({"id":")" + ids_["fresh"] + R"("})");
  EXPECT_EQ(out["connecting"], "Connecting to held…");
  // A cancelled connect leaves no trace: nothing is connected or connecting, and the cancel is not
  // reported as an error.
  EXPECT_EQ(out["after"], R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})");
  // Looks in the store's own directory, so an answer that merely claims the bucket was created is
  // not enough.
  EXPECT_TRUE(fs::exists(s3_.data_dir() + "/fresh-bucket")) << s3_.data_dir();
}

TEST_F(StoragePage, FoldersFilesRenameUploadDownloadAndDeleteWithOutsideNamesKeptAsText) {
  save("main", s3_.endpoint(), s3_.bucket());
  const std::string file_name = "a file ä.bin";
  const std::string folder_name = MARKUP;
  const std::string file = work("src/" + file_name), folder = work("src/" + folder_name), dest = work("dest");
  // The folder holds a plain file, a nested one and an empty one. All three count in the "Uploaded
  // 3 file(s)" text expected below, and all must come back in the tree comparison.
  e2e::write_random_file(file, 700'000, 1);
  e2e::write_random_file(folder + "/one.bin", 300'001, 2);
  e2e::write_random_file(folder + "/deep/two.bin", 5'000, 3);
  e2e::write_random_file(folder + "/zero.bin", 0, 4);
  // Starts out empty, so the only directory found in it later is the downloaded folder.
  fs::create_directories(dest);
  json::Object o;
  o.set("file", file);
  o.set("fileName", file_name);
  o.set("folder", folder);
  o.set("folderName", folder_name);
  o.set("dest", dest);
  // These characters have a meaning in URLs or need encoding there. The literal "%20" must stay
  // three characters and not turn into a space.
  const std::string odd_name = "b ä+c%20 &?#.bin";
  o.set("oddName", odd_name);
  auto script = run_async(config("browse", std::move(o)));
  ASSERT_TRUE(reached("downloaded", script)) << script.get()["error"];
  // The file was uploaded, renamed in the store and downloaded under its new name. Equal hashes
  // show that its content survived all three steps.
  auto a = hash_file(file), b = hash_file(dest + "/renamed.bin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The folder comes down under a name made safe for this machine.
  std::string saved;
  // The name on disk is looked up rather than predicted, because it may differ from the name in
  // the store.
  for (const auto& entry : fs::directory_iterator(dest))
    if (entry.is_directory()) saved = entry.path().string();
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(e2e::compare_trees(folder, saved), "");
  // Sent only after the downloads have been compared, so the script's later steps cannot interfere
  // with the check.
  go("downloaded");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["docs"], std::string(MARKUP) + "|" + file_name);
  EXPECT_EQ(out["uploads"], R"({"sub":"docs","folder":false,"parallelism":8} {"sub":"docs","folder":true,"parallelism":8})");
  EXPECT_EQ(out["finals"], "Uploading " + file_name + " | Uploaded " + file_name + "\nUploading " + folder_name +
                               "/ | Uploaded 3 file(s) from " + folder_name + "/");
  // The folder part stays in both names, so the rename happens within docs and does not move the
  // file to the top.
  EXPECT_EQ(out["renames"], R"({"from":"docs/)" + file_name + R"(","to":"docs/renamed.bin"})");
  EXPECT_EQ(out["renameCount"], "1");
  // The renamed file's old name is gone from the listing, not shown beside the new one.
  EXPECT_EQ(out["afterRename"], std::string(MARKUP) + "|renamed.bin");
  EXPECT_NE(out["slash"].find("Use a single name without"), std::string::npos) << out["slash"];
  // A single file is asked for by its key, a folder by its sub path with recursive set. Both go to
  // the directory the chooser answered.
  EXPECT_EQ(out["downloads"], R"({"key":"docs/renamed.bin","name":"renamed.bin","destDir":")" + dest +
                                  R"(","parallelism":8} {"name":")" + folder_name + R"(","destDir":")" + dest +
                                  R"(","recursive":true,"sub":"docs/)" + folder_name + R"(","parallelism":8})");
  EXPECT_EQ(out["due"], R"({"reading":false,"due":false})");
  EXPECT_EQ(out["question"], "Delete folder and its contents?");
  EXPECT_EQ(out["removes"], R"({"sub":"docs/)" + folder_name + R"(","recursive":true})");
  EXPECT_EQ(out["left"], "renamed.bin");
  EXPECT_EQ(out["oddRows"], odd_name);
  EXPECT_EQ(out["goneRows"], "");
  EXPECT_EQ(out["emptyShown"], "true");
  // And so is the store: no object left below the folder but its marker.
  std::string objects;
  for (const auto& entry : fs::recursive_directory_iterator(s3_.data_dir() + "/" + s3_.bucket() + "/docs")) {
    // Only names with s3rver's object suffix count. Any object other than the marker is added to
    // the text, so a failure lists what was left behind.
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.ends_with("._S3rver_object") && name != ".keep._S3rver_object") objects += name + " ";
  }
  EXPECT_EQ(objects, "");
  EXPECT_EQ(out["images"], "0");
  // stoi throws on an empty string. The "0" in its place makes a missing figure fail the range
  // check below like any other wrong value.
  const int tuned = std::stoi(out["tuned"].empty() ? "0" : out["tuned"]);
  EXPECT_GE(tuned, 1);
  EXPECT_LE(tuned, 32);
  EXPECT_NE(out["tunedText"].find(out["tuned"]), std::string::npos) << out["tunedText"];
}

TEST_F(StoragePage, GoogleSignInIsFollowedUntilItEndsAndTheDriveConnectionIsSaved) {
  quarn::testing::FakeGoogle google;
  ASSERT_TRUE(google.ok()) << google.error();
  google.add_file("report ä.txt", "root", "drive bytes");
  // Replaces the daemon that SetUp started, because the fake's address and client values are
  // passed in the environment of a new process.
  start_daemon({{"QUARN_GOOGLE_API_BASE", google.base_url()},
                {"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"},
                {"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"}});
  // The account the fake's authorization codes sign in.
  const std::string email = "user@example.com";
  json::Object o;
  o.set("name", "my drive");
  auto script = run_async(config("drive", std::move(o)));
  // The script has to reach this step before consent.json is read, as the page's sign-in request
  // supplies its content.
  ASSERT_TRUE(reached("started", script)) << script.get()["error"];
  // The consent the user would give in the tab the page opened: a code for the page's challenge.
  auto asked = json::parse(quarn::testing::read_file_text(steps_.sync_dir() + "/consent.json"));
  ASSERT_TRUE(asked && asked->as_object());
  const json::Value* challenge = asked->as_object()->find("challenge");
  const json::Value* redirect = asked->as_object()->find("redirect");
  ASSERT_TRUE(challenge && challenge->as_string() && redirect && redirect->as_string());
  // The code is issued for the very challenge and redirect the page asked with. The temporary
  // stream is closed at the end of the statement, so the file is complete before go sends the
  // script to read it.
  std::ofstream(steps_.sync_dir() + "/code") << google.issue_code(*challenge->as_string(), *redirect->as_string());
  go("started");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["runningSeen"], "true");
  EXPECT_EQ(out["opened"], "true");
  EXPECT_EQ(out["email"], "Signed in as " + email);
  EXPECT_EQ(out["heldAfter"], "false");
  EXPECT_EQ(out["saved"], "my drive|Google Drive · Google Drive");
  EXPECT_EQ(out["rows"], "report ä.txt");
  EXPECT_EQ(out["images"], "0");
}

TEST_F(StoragePage, BondedUploadsListBothAddressesAndHeldUploadsEndAtCancelAndCancelAll) {
  // Switched on through the daemon's route before the page opens, so the page starts with bonding
  // enabled.
  ASSERT_EQ(client_->post("/api/settings", R"({"multiconnect":true})").status, 200);
  save("main", s3_.endpoint(), s3_.bucket());
  // An endpoint whose listings answer an empty bucket and whose stores are held until the end.
  quarn::testing::HttpStub slow([this](const quarn::testing::StubRequest& r) {
    // Reads are answered at once so that connecting and listing work. Everything else waits, which
    // keeps the uploads running long enough to be cancelled.
    if (r.method != "GET") {
      std::unique_lock l(mutex_);
      cv_.wait(l, [this] { return released_; });
      return quarn::testing::StubResponse{503, "", "text/plain"};
    }
    return quarn::testing::StubResponse{
        200,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bk</Name><Prefix></Prefix>"
        "<KeyCount>0</KeyCount><MaxKeys>1</MaxKeys><IsTruncated>false</IsTruncated></ListBucketResult>",
        "application/xml"};
  });
  ASSERT_TRUE(slow.ok());
  // Declared after the stub and so destroyed before it, also when an assertion leaves the test
  // early. TearDown would be too late, since it runs after the test's locals are gone. A
  // shared_ptr calls its deleter even for a null pointer, which a unique_ptr would not do.
  const std::shared_ptr<void> release(nullptr, [this](void*) { this->release(); });
  save("slow", slow.base_url(), "bk");
  const std::string file = work("up/bonded.bin");
  e2e::write_random_file(file, 3'000'000, 7);
  json::Object o;
  o.set("file", file);
  auto out = run(config("transfers", std::move(o)));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  // Both addresses belong to the loopback range, so two paths can be listed without a second
  // network card.
  EXPECT_EQ(out["bonded"], R"({"sub":"","folder":false,"parallelism":8,"interfaces":["127.0.0.1","127.0.0.2"]})");
  EXPECT_EQ(out["perNic"], "127.0.0.1 127.0.0.2");
  EXPECT_EQ(out["stillRunning"], "true");
  // The ids arrive separated by a space. The first cancel must name the first id, and the second
  // body is an empty object, which stands for cancelling all.
  const auto space = out["ids"].find(' ');
  ASSERT_NE(space, std::string::npos) << out["ids"];
  EXPECT_EQ(out["cancels"], R"({"id":")" + out["ids"].substr(0, space) + R"("} | {})");
  EXPECT_EQ(out["readsAfter"], "0");
}

TEST_F(StoragePage, EachPanelFitsBothWidthsInLightAndDarkWithKeyboardReach) {
  save("main", s3_.endpoint(), s3_.bucket());
  save(std::string("second ") + MARKUP, s3_.endpoint(), "other-bucket");
  // Connected through the route, so the script finds an open connection and does not have to go
  // through the form first.
  ASSERT_EQ(client_->post("/api/s3/connect", R"({"id":")" + ids_["main"] + R"("})").status, 200);
  // A short name, a long one to strain the narrow width, and markup. They are pasted into the JSON
  // unescaped, so a name added here must hold no quote or backslash.
  for (const std::string sub : {"photos", "documents from the long trip to the mountains", MARKUP})
    ASSERT_EQ(client_->post("/api/s3/mkdir", R"({"sub":")" + sub + R"("})").status, 200);
  auto out = run(config("look"));
  ASSERT_EQ(out["error"], "");
  for (const char* panel : {"connections", "editor", "browser", "transfers"})
    for (const char* width : {"800", "1280"})
      for (const char* scheme : {"light", "dark"}) {
        // Four panels, two widths and two schemes make 16 keys, such as "storage-editor-800-dark".
        const std::string key = fmt::format("storage-{}-{}-{}", panel, width, scheme);
        // Has to come before out[key], which inserts an empty entry for a missing key. Without
        // this check a panel the script never looked at would pass as one with no complaints.
        EXPECT_TRUE(out.contains(key)) << key;
        EXPECT_EQ(out[key], "") << key;
        // The view makes this a comparison of text; two char pointers would be compared by
        // address. A missing image count reads as empty, not "0", and so fails.
        if (std::string_view(panel) == "transfers") {
          EXPECT_EQ(out[key + "-images"], "0") << key;
        }
      }
}

}  // namespace
}  // namespace quarn::webd

// Cloud downloads through the daemon's route against a scripted hub: a folder listing with names
// that are not one plain local name, a link cut while a file replaces an older one, a full disk,
// and every way an archive can disagree with what the hub announced. Whatever fails leaves an
// existing target byte for byte and no partial file. Also the local naming rules on their own.
#include "webd/cloud/cloud_download.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/json.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "webd/cloud/tests/cloud_session.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::RecordedReply;
using quarn::testing::RecordedRequest;
using quarn::testing::RecordingServer;

// A letter before a colon is refused ("C:x", "z:") while a digit is accepted ("1:2"). Both kinds
// of slash are refused anywhere in the name, and dots are refused only when they are the whole
// name "." or "..", so "...x" passes.
TEST(DownloadNames, APlainLocalNameIsOneComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "c\\d", "C:x", "z:", "/abs"}) EXPECT_FALSE(plain_local_name(bad)) << bad;
  for (const char* good : {"a.txt", "...x", "1:2", "ä b", ".hidden"}) EXPECT_TRUE(plain_local_name(good)) << good;
}

// Only "report (1).pdf" exists, so report.pdf moves on to (2) and the others get (1). The number
// goes before the last extension, giving "archive.tar (1).gz", and a leading dot does not start an
// extension. The targets themselves do not exist, which shows that the function always numbers and
// leaves it to the caller to decide whether a clash exists.
TEST(DownloadNames, KeepBothTakesTheFirstFreeNumberedName) {
  quarn::testing::TempDir d("quarn-free-name");
  const fs::path root = d.path();
  std::ofstream(root / "report (1).pdf") << "x";
  const struct {
    const char* target;
    const char* free;
  } rows[] = {{"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
              {"noext", "noext (1)"},           {".bashrc", ".bashrc (1)"},
              {"..", ".. (1)"}};
  for (const auto& row : rows) EXPECT_EQ(free_download_path(root / row.target), root / row.free) << row.target;
}

// The daemon in the test's process with a scripted hub in the hub's place, signed in, and one
// granted folder.
class CloudDownloadStub : public ::testing::Test {
 protected:
  // The order matters: the hub must listen before its port can go into the environment, the
  // variable must be set before the daemon starts, and the granted folder must exist before
  // fs::canonical can resolve it.
  void serve(RecordingServer::Script script) {
    hub_ = std::make_unique<RecordingServer>(std::move(script));
    ASSERT_TRUE(hub_->ok()) << hub_->error();
    env_ = std::make_unique<EnvOverride>(
        EnvOverride::Values{{"QUARN_CLOUD_URL", fmt::format("http://127.0.0.1:{}/storage", hub_->port())}});
    daemon_ = std::make_unique<quarn::testing::InProcessDaemon>();
    ASSERT_TRUE(daemon_->serving());
    test::sign_in("token", "https://id.invalid/realms/q");
    fs::create_directories(granted_);
    daemon_->state().granted_dirs->value.insert(fs::canonical(granted_));
  }

  // Status 200 is expected for refusals too; success or failure is told by the body.
  std::string post(const std::string& body) {
    const auto reply = daemon_->client().post("/api/cloud/download", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  // The entry once it has ended, polled as the page polls.
  json::Object ended(const std::string& reply) {
    auto started = json::parse(reply);
    EXPECT_TRUE(started && started->as_object()->find("id")) << reply;
    // Stops here when the request was refused, since there is no transfer to poll for.
    if (!started || !started->as_object()->find("id")) return {};
    const std::string id = *started->as_object()->find("id")->as_string();
    // A steady clock keeps the limit right if the system time changes. The five minutes only bound
    // a hang; the loop returns as soon as the entry is inactive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto shown = json::parse(daemon_->client().get("/api/cloud/progress").body);
      // The entry is returned as a copy, because `shown` and all that points into it go away at
      // the end of each round.
      for (const auto& t : *shown->as_object()->find("transfers")->as_array())
        if (*t.as_object()->find("id")->as_string() == id && !*t.as_object()->find("active")->as_bool())
          return *t.as_object();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << id << " never ended";
    return {};
  }

  // `extra` is one or more JSON members without braces, such as "path":"big","name":"keep.bin". It
  // must not be empty, or the comma before it would make the body invalid.
  std::string body_for(const fs::path& dest, const std::string& extra) const {
    return fmt::format(R"({{"destDir":{},{}}})", json::to_string(json::Value(dest.string())), extra);
  }

  // Every file below `root`, relative, with its contents.
  static std::set<std::string> files_below(const fs::path& root) {
    // Each file becomes one string such as "f/ok.txt=new". The set makes the comparison
    // independent of the order in which the directory is read.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file())
        out.insert(fs::relative(e.path(), root).string() + "=" + quarn::testing::read_file_text(e.path().string()));
    return out;
  }

  // Members are destroyed in reverse order: the daemon goes first, then the environment override,
  // the hub it talks to, and the folder last. `granted_` is built from `dir_` and so must come
  // after it.
  quarn::testing::TempDir dir_{"quarn-webd-download"};
  fs::path granted_ = fs::path(dir_.path()) / "granted";
  std::unique_ptr<RecordingServer> hub_;
  std::unique_ptr<EnvOverride> env_;
  std::unique_ptr<quarn::testing::InProcessDaemon> daemon_;
};

RecordedReply json_reply(std::string body) { return RecordedReply{200, {{"Content-Type", "application/json"}}, std::move(body)}; }

TEST_F(CloudDownloadStub, AFolderSavesOnlyPlainNamesInsideItsTargetAndMergesIntoAnExistingOne) {
  // The script matches exact request targets and answers anything else with 404. The listing holds
  // five entries whose names are not plain, one usable file and one subfolder.
  serve([](const RecordedRequest& r) {
    if (r.target == "/storage/list?path=f")
      return json_reply(R"({"entries":[{"name":"..","isDir":true},{"name":"a/b","isDir":false,"size":1},)"
                        R"({"name":"c\\d","isDir":false,"size":1},{"name":"C:x","isDir":false,"size":1},)"
                        R"({"name":"","isDir":false,"size":1},{"name":"ok.txt","isDir":false,"size":3},)"
                        R"({"name":"sub","isDir":true}]})");
    if (r.target == "/storage/list?path=f/sub")
      return json_reply(R"({"entries":[{"name":"deep.txt","isDir":false,"size":4}]})");
    if (r.target == "/storage/file?path=f/ok.txt") return RecordedReply{200, {}, "new"};
    if (r.target == "/storage/file?path=f/sub/deep.txt") return RecordedReply{200, {}, "deep"};
    return RecordedReply{404, {}, R"({"error":"no such file"})"};
  });
  fs::create_directories(granted_ / "f");
  // One file that the download also brings and one it does not, to tell merging from replacing the
  // folder.
  std::ofstream(granted_ / "f" / "ok.txt") << "old";
  std::ofstream(granted_ / "f" / "mine.txt") << "mine";
  // The path is sent as "/f/" but the hub is asked for "f", so the slashes are trimmed on the way.
  // No mode is given, and an existing folder still raises no question.
  const auto entry = ended(post(body_for(granted_, R"("path":"/f/","name":"f","dir":true)")));
  EXPECT_EQ(*entry.find("label")->as_string(), "Downloading f/");
  EXPECT_EQ(json::to_string(*entry.find("error")), "null");
  EXPECT_TRUE(entry.find("doneMsg")->as_string()->starts_with(
      fmt::format("Saved 2 file(s) from f/ \u2192 {}", (granted_ / "f").string())))
      << json::to_string(*entry.find("doneMsg"));
  // ok.txt is overwritten, mine.txt survives, and none of the five bad names appears, inside the
  // target or beside it.
  EXPECT_EQ(files_below(granted_), (std::set<std::string>{"f/mine.txt=mine", "f/ok.txt=new", "f/sub/deep.txt=deep"}));
  // The bad names must not even be requested from the hub, so exactly two listings and two files
  // were asked for.
  std::set<std::string> asked;
  for (const auto& r : hub_->requests()) asked.insert(r.target);
  EXPECT_EQ(asked, (std::set<std::string>{"/storage/list?path=f", "/storage/list?path=f/sub",
                                          "/storage/file?path=f/ok.txt", "/storage/file?path=f/sub/deep.txt"}));

  // A target folder that is a link out of the grant is refused before anything is listed.
  const fs::path outside = fs::path(dir_.path()) / "outside";
  fs::create_directories(outside);
  // The link's own path lies inside the grant, but it resolves to a folder outside it.
  fs::create_directory_symlink(outside, granted_ / "link");
  EXPECT_EQ(post(body_for(granted_, R"("path":"f","name":"link","dir":true)")),
            fmt::format(R"({{"error":{},"ok":false}})",
                        json::to_string(json::Value("refusing to save into a folder not chosen via the file picker: " +
                                                    (granted_ / "link").string()))));
  EXPECT_TRUE(fs::is_empty(outside));
  // The set holds four targets. An equal request count shows that each was asked for once and that
  // the refused download sent nothing.
  EXPECT_EQ(hub_->requests().size(), asked.size());
}

TEST_F(CloudDownloadStub, ALinkCutDuringAReplaceLeavesTheOldFileAndNoPartial) {
  // The body is to be 70000 bytes, but the connection is cut after 1000, so the failure comes in
  // the middle of the transfer.
  serve([](const RecordedRequest&) {
    RecordedReply r;
    r.generated_bytes = 70000;
    r.cut_after = 1000;
    return r;
  });
  std::ofstream(granted_ / "report.pdf") << "the old report";
  // "replace" skips the question about the existing file, so the download really starts.
  const auto entry = ended(post(body_for(granted_, R"("path":"report.pdf","name":"report.pdf","mode":"replace")")));
  EXPECT_TRUE(entry.find("error")->is_string()) << json::to_string(entry);
  EXPECT_EQ(quarn::testing::read_file_text((granted_ / "report.pdf").string()), "the old report");
  EXPECT_FALSE(fs::exists(granted_ / "report.pdf.partial"));
}

TEST_F(CloudDownloadStub, AFullDiskFailsAndKeepsTheOldFile) {
  if (!quarn::testing::running_as_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  serve([](const RecordedRequest&) {
    RecordedReply r;
    // 1048576 bytes, four times what the 256k mount below can hold, so writing must fail partway.
    r.generated_bytes = 1 << 20;
    return r;
  });
  const fs::path small = granted_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Unmounts however the test body ends, including an early return from ASSERT_TRUE, and before
  // the fixture removes the temporary folder. MNT_DETACH lets the unmount succeed even while
  // something still uses the mount.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  std::ofstream(small / "keep.bin") << "precious";
  // The destination is a subfolder of the granted folder and was not granted by itself, so a grant
  // covers what lies below it.
  const auto entry = ended(post(body_for(small, R"("path":"big","name":"keep.bin","mode":"replace")")));
  ASSERT_TRUE(entry.find("error")->is_string()) << json::to_string(entry);
  // The message names the final target rather than the partial file.
  EXPECT_TRUE(entry.find("error")->as_string()->starts_with("write " + (small / "keep.bin").string() + ": "))
      << *entry.find("error")->as_string();
  EXPECT_EQ(quarn::testing::read_file_text((small / "keep.bin").string()), "precious");
  EXPECT_FALSE(fs::exists(small / "keep.bin.partial"));
}

TEST_F(CloudDownloadStub, AnArchiveThatDisagreesWithItsAnnouncementFailsAndLeavesTheOldOne) {
  // `declared` is the total announced in the header, and nullopt leaves the header out. `sent` is
  // the number of body bytes, and `busy` answers 503 instead of an archive. `error` is matched in
  // full.
  struct Row {
    const char* what;
    std::optional<std::uint64_t> declared;
    std::uint64_t sent;
    bool busy;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"one byte more", 100, 101, false, "download zip: archive longer than the declared 100 bytes"},
      {"one byte less", 100, 99, false, "download zip: the archive ended after 99 of 100 bytes"},
      {"no total", std::nullopt, 100, false, "download zip: the server sent no X-Quarn-Total"},
      {"busy, no window", std::nullopt, 0, true,
       "503: server busy \u2014 the archive was refused 1 times over 0 s (QUARN_CLOUD_BUSY_RETRY_SECS raises the window)"},
  };
  // Lets one script serve all rows: the loop swaps the pointer before each download, and the
  // atomic makes the change visible to whichever thread runs the script.
  std::atomic<const Row*> now_serving{&rows[0]};
  serve([&now_serving](const RecordedRequest&) {
    const Row* current = now_serving.load();
    RecordedReply r;
    if (current->busy) {
      r.status = 503;
      r.headers = {{"x-quarn-busy", "1"}, {"Content-Type", "application/json"}};
      r.body = R"({"error":"server is busy building archives; retry shortly","busy":true,"retryAfterMs":5000})";
      return r;
    }
    r.headers = {{"Content-Type", "application/zip"}};
    if (current->declared) r.headers.emplace_back("x-quarn-total", std::to_string(*current->declared));
    // A chunked reply carries no Content-Length, so the announced total is the only length the
    // download can check against. Declared 100 with 101 sent is too long; with 99 sent the body
    // ends cleanly but short.
    r.generated_bytes = current->sent;
    r.chunked = true;
    return r;
  });
  // With a window of zero seconds the first refusal is final, despite the "retryAfterMs" of 5000,
  // hence "refused 1 times over 0 s". It is set after the daemon has started, so the value is read
  // later than that.
  EnvOverride window({{"QUARN_CLOUD_BUSY_RETRY_SECS", "0"}});
  std::ofstream(granted_ / "photos.zip") << "older archive";
  // Each row waits for its transfer to end before the next is stored, so a reply never changes in
  // mid-download. The same old archive serves all rows and must outlast every failure.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    now_serving.store(&row);
    const auto entry =
        ended(post(body_for(granted_, R"("path":"photos","name":"photos","dir":true,"zip":true,"mode":"replace")")));
    EXPECT_EQ(*entry.find("label")->as_string(), "Downloading photos.zip");
    ASSERT_TRUE(entry.find("error")->is_string()) << json::to_string(entry);
    EXPECT_EQ(*entry.find("error")->as_string(), row.error);
    EXPECT_EQ(quarn::testing::read_file_text((granted_ / "photos.zip").string()), "older archive");
    EXPECT_FALSE(fs::exists(granted_ / "photos.zip.partial"));
  }
}

}  // namespace
}  // namespace quarn::webd

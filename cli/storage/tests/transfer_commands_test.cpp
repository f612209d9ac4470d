// Transfers through the dispatcher: where one object lands, a prefix written below the destination
// folder, a cut transfer leaving the old file, uploads of files and folders, bonded reads and
// writes over two loopback addresses with the per-interface summary, and a bonded upload killed
// midway that resumes with the parts the service lacks.

#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <fmt/core.h>

#include "cli/storage/integrations.hpp"
#include "cli/storage/tests/storage_fixture.hpp"
#include "core/digest.hpp"
#include "core/integrity.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::s3::Profile;

// Runs the up and down verbs and compares the files, keys and messages they leave behind. The
// fixture starts an S3 server and a fake Drive before SetUp saves profiles that carry their
// endpoints; tests seed objects with put() or the fake's own calls, run s3(), then read back
// through file_text(), keys() or the fake's items. Where the requests themselves matter, a test
// starts its own RecordingServer and saves a profile for it. Handlers of such servers run beside
// the test, so counters and part lists shared with them are kept under a mutex.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Large bodies are compared by digest, so a mismatch prints two short strings and not 64 MiB of
// bytes.
std::string blake3_hex(std::string_view bytes) {
  return digest_hex(blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// Bytes that differ from offset to offset, so a misplaced range shows.
std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  // A fixed seed gives the same bytes in each run; the first step leaves s at 87628868, whose top
  // byte is 5.
  std::uint32_t s = 12345;
  for (char& c : out) {
    s = s * 1664525u + 1013904223u;
    // The top byte is used because the low byte of s repeats every 256 steps, and a range
    // misplaced by a multiple of 256 would then look right.
    c = static_cast<char>(s >> 24);
  }
  return out;
}

class TransferVerbs : public StorageCommandTest {
 protected:
  void SetUp() override {
    StorageCommandTest::SetUp();
    // Comes before save(), which places each secret according to whether a profile key is cached.
    sign_in_without_key();
    ASSERT_TRUE(s3rver_.ok()) << s3rver_.error();
    ASSERT_TRUE(google_.ok()) << google_.error();
    // Two integrations share one bucket: `s3` has no prefix and `team` has the prefix team, so a
    // test can seed through one and read through the other.
    save({{bucket("s3", ""), quarn::testing::S3rver::secret_key},
          {bucket("team", "team"), quarn::testing::S3rver::secret_key},
          {profile("drive", "drive", "google-drive", "Google Drive"), google_.add_grant("owner@example.com")}});
  }

  Profile bucket(std::string id, std::string prefix) {
    Profile p = profile(id, id, "minio", s3rver_.bucket());
    p.endpoint = s3rver_.endpoint();
    p.access_key = quarn::testing::S3rver::access_key;
    p.path_style = p.allow_http = true;
    p.prefix = std::move(prefix);
    return p;
  }

  // Writes straight to the store, past the command under test. Keys are whole bucket keys: the
  // profile's prefix is not added, so callers write team/ themselves even through `team`.
  void put(const std::string& name, const std::vector<std::pair<std::string, std::string>>& objects) {
    // Name and objects go in as parameters, which a coroutine copies into its frame; captures
    // would stay behind in the lambda object.
    auto r = run_async([](std::string name, auto objects) -> boost::asio::awaitable<Result<void>> {
      auto opened = co_await open_integration(name);
      if (!opened) co_return std::unexpected(opened.error());
      // std::get throws if the backend holds another kind of store, so put() and keys() are for S3
      // integrations only and not for the Drive or a local mount.
      auto store = std::get<std::shared_ptr<quarn::s3::ObjectStore>>(opened->storage.backend);
      for (const auto& [key, body] : objects)
        if (auto done = co_await store->put(key, body); !done) co_return std::unexpected(done.error().context(key));
      co_return Result<void>{};
    }(name, objects));
    ASSERT_TRUE(r) << r.error().message;
  }

  // Lists the whole bucket, whatever the profile's prefix. A failed listing is reported as a test
  // failure and gives an empty set.
  std::set<std::string> keys(const std::string& name) {
    auto r = run_async([](std::string name) -> boost::asio::awaitable<Result<std::set<std::string>>> {
      auto opened = co_await open_integration(name);
      if (!opened) co_return std::unexpected(opened.error());
      auto store = std::get<std::shared_ptr<quarn::s3::ObjectStore>>(opened->storage.backend);
      auto listing = quarn::testing::list_objects(*store, "");
      // An awaitable can only be moved, so a named one has to be handed to co_await with
      // std::move.
      auto listed = co_await std::move(listing);
      if (!listed) co_return std::unexpected(listed.error());
      std::set<std::string> out;
      for (const auto& o : *listed) out.insert(o.key);
      co_return out;
    }(name));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::set<std::string>{};
  }

  // What the bucket question reads: `text`, then the end of input.
  void answer_question(const std::string& text) {
    if (answer_fd_ >= 0) ::close(answer_fd_);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Nothing reads the pipe yet, so the text must fit in the pipe's buffer or this write would
    // block.
    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    answer_fd_ = p[0];
    // Starts from the current services, so the secret prompt set up by the base class stays in
    // place. A second call closes the old read end first and replaces it.
    StorageServices s = storage_services();
    s.answer_input = answer_fd_;
    set_storage_services(std::move(s));
  }
  void TearDown() override {
    if (answer_fd_ >= 0) ::close(answer_fd_);
    StorageCommandTest::TearDown();
  }

  int answer_fd_ = -1;
  quarn::testing::S3rver s3rver_;
  quarn::testing::FakeGoogle google_;
  quarn::testing::TempDir local_{"quarn-down"};
  // Needs google_ to be constructed already, so it has to stay below it. The base class clears the
  // same variables in its own constructor, which runs earlier, so these values are the ones that
  // hold.
  ScopedEnv google_base_{"QUARN_GOOGLE_API_BASE", google_.base_url().c_str()};
  ScopedEnv drive_id_{"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"};
  ScopedEnv drive_secret_{"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"};
};

TEST_F(TransferVerbs, DownPutsOneObjectWhereOutSaysAndTakesTheKeyWithoutThePrefix) {
  // The two bodies tell which key was read: `bee` from the `team` integration shows that a single
  // key is taken as typed, with no team/ put before it.
  put("s3", {{"a/b.txt", "bee"}, {"team/a/b.txt", "prefixed"}});
  const std::string dir = local_.path();
  fs::create_directory(dir + "/there");
  struct Case {
    std::string out;
    std::string path;
  };
  // An existing folder receives the object under its last key component, a path that does not
  // exist becomes the file itself, and a trailing slash means a folder.
  const std::vector<Case> cases = {
      {dir + "/there", dir + "/there/b.txt"},
      {dir + "/new.txt", dir + "/new.txt"},
      {dir + "/newdir/", dir + "/newdir/b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    if (c.out.ends_with('/')) fs::create_directory(c.out);
    auto r = s3({"down", "team", "a/b.txt", c.out});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "Saved a/b.txt -> " + c.path + "\n");
    EXPECT_EQ(file_text(c.path), "bee");
    EXPECT_EQ(r.err, "");  // no terminal: no progress line, and no summary without --interface
  }
  EXPECT_FALSE(fs::exists(dir + "/there/b.txt.partial"));
}

TEST_F(TransferVerbs, DownOfAPrefixWritesBelowTheFolderAndNeverOutsideIt) {
  // Two of these four count. `.keep` is passed over, and team/docsx begins with the same letters
  // but does not lie below docs/.
  put("team", {{"team/docs/a/b.txt", "ab"}, {"team/docs/c.txt", "c"}, {"team/docs/.keep", ""}, {"team/docsx", "x"}});
  const std::string dl = local_.path() + "/dl";
  auto r = s3({"down", "team", "docs/", dl, "--parallel", "0"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Saved 2 object(s) from docs/ -> " + dl + "\n");
  EXPECT_EQ(file_text(dl + "/a/b.txt"), "ab");
  EXPECT_EQ(file_text(dl + "/c.txt"), "c");
  EXPECT_FALSE(fs::exists(dl + "/.keep"));

  // Trailing slashes are dropped from the prefix before it is reported, and an empty result is an
  // error, not a success with 0 objects.
  auto none = s3({"down", "team", "nothing//", dl});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error, "no objects under 'nothing'");

  // Drive names may be anything, ".." included: that component is left out with a note.
  const std::string docs = google_.add_folder("docs");
  const std::string up = google_.add_folder("..", docs);
  google_.add_file("evil.txt", up, "e");
  google_.add_file("fine.txt", docs, "f");
  // The destination sits one level down, so a file that followed `..` would land in inner/, still
  // in the test's own folder, where the last check looks for it. Neither folder exists beforehand;
  // the command makes them.
  const std::string drive_dl = local_.path() + "/inner/dl";
  auto drive = s3({"down", "drive", "docs/", drive_dl});
  ASSERT_TRUE(drive.ok) << drive.error;
  EXPECT_EQ(drive.out, "Saved 2 object(s) from docs/ -> " + drive_dl + "\n");
  EXPECT_EQ(drive.err, "note: left out the path component '..' of docs/../evil.txt\n");
  EXPECT_EQ(file_text(drive_dl + "/evil.txt"), "e");
  EXPECT_EQ(file_text(drive_dl + "/fine.txt"), "f");
  EXPECT_FALSE(fs::exists(local_.path() + "/inner/evil.txt"));
}

TEST_F(TransferVerbs, ACutDownloadLeavesTheOldFileAsItWas) {
  constexpr std::uint64_t SIZE = 200000;
  quarn::testing::RecordingServer cutting([&](const quarn::testing::RecordedRequest& r) {
    quarn::testing::RecordedReply reply;
    if (r.method == "HEAD") {
      reply.headers = {{"Content-Length", std::to_string(SIZE)}, {"ETag", "\"e\""},
                       {"Last-Modified", "Fri, 02 Jan 2026 03:04:05 GMT"}};
    } else {
      reply.generated_bytes = SIZE;
      // HEAD promises 200000 bytes and each other request breaks off after 100000, so asking again
      // cannot complete the file.
      reply.cut_after = SIZE / 2;
    }
    return reply;
  });
  ASSERT_TRUE(cutting.ok()) << cutting.error();
  Profile p = profile("cut", "cut", "minio", "bk");
  p.endpoint = fmt::format("http://127.0.0.1:{}", cutting.port());
  p.access_key = "AK";
  p.path_style = p.allow_http = true;
  save({{p, "SK"}});
  const std::string target = local_.path() + "/kept.bin";
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // the command starts.
  std::ofstream(target) << "old content";
  auto r = s3({"down", "cut", "big.bin", target});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file_text(target), "old content");
  EXPECT_FALSE(fs::exists(target + ".partial"));
  // Shows that the run failed while talking to the server and not earlier, which would also have
  // left the old file alone.
  EXPECT_FALSE(cutting.requests().empty());
}

TEST_F(TransferVerbs, BondedDownloadSpreadsRangesOverBothAddressesAndSummarisesThem) {
  // 64 << 20 is 67108864 bytes, enough for both addresses to get a share of the ranges.
  const std::string body = patterned(64u << 20);
  put("s3", {{"big.bin", body}});
  const std::string target = local_.path() + "/big.bin";
  // Linux accepts the whole 127 block on its loopback interface, so two source addresses exist
  // without any set-up.
  auto r = s3({"down", "s3", "big.bin", target, "--interface", "127.0.0.1", "--interface", "127.0.0.2"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Saved big.bin -> " + target + "\n");
  EXPECT_EQ(blake3_hex(file_text(target)), blake3_hex(body));
  // Each row: the address in 16, its byte count in 10 (never nothing), the rate in parentheses.
  const std::string head = "Per-interface:\n";
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  std::vector<std::string> rows;
  for (std::size_t at = head.size(), nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
    rows.push_back(r.err.substr(at, nl - at));
  ASSERT_EQ(rows.size(), 2u) << r.err;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    // Rows follow the order of the --interface options. Two spaces, the address padded to 16 and
    // one more space make 19 columns, which is where the byte count begins.
    EXPECT_TRUE(rows[i].starts_with(fmt::format("  127.0.0.{}        ", i + 1)));
    // Checked first because the fixed columns reach index 31: the count takes 19 to 28 and the
    // opening of the parentheses 29 to 31.
    ASSERT_GT(rows[i].size(), 32u);
    const std::string bytes = rows[i].substr(19, 10);
    // How the bytes divide depends on timing, so only the unit is checked; a row in plain B would
    // mean an address that carried next to nothing.
    EXPECT_TRUE(bytes.ends_with(" MB") || bytes.ends_with(" KB")) << bytes;
    EXPECT_EQ(rows[i].substr(29, 3), "  (");
    EXPECT_TRUE(rows[i].ends_with("B/s)"));
  }

  // An address this host lacks fails before anything is asked of the store.
  quarn::testing::RecordingServer nobody([](const quarn::testing::RecordedRequest&) {
    return quarn::testing::RecordedReply{};
  });
  ASSERT_TRUE(nobody.ok()) << nobody.error();
  Profile p = profile("quiet", "quiet", "minio", "bk");
  p.endpoint = fmt::format("http://127.0.0.1:{}", nobody.port());
  p.access_key = "AK";
  p.path_style = p.allow_http = true;
  save({{p, "SK"}});
  // This address belongs to a block reserved for documentation, so no test machine should own it
  // and binding to it fails.
  auto refused = s3({"down", "quiet", "big.bin", target, "--interface", "192.0.2.1"});
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error.starts_with("build client bound to 192.0.2.1: ")) << refused.error;
  EXPECT_TRUE(nobody.requests().empty());
  // Stricter than the empty request list: not even a connection may be opened before the bind
  // error is reported.
  EXPECT_EQ(nobody.connections(), 0u);
}

TEST_F(TransferVerbs, UpStoresFilesAndFoldersUnderTheirKeysAndRefusesWhatItCannotSend) {
  const std::string dir = local_.path();
  std::ofstream(dir + "/report.pdf") << "pdf";
  fs::create_directories(dir + "/photos/sub");
  std::ofstream(dir + "/photos/a.jpg") << "a";
  std::ofstream(dir + "/photos/sub/b.jpg") << "bb";
  fs::create_directory(dir + "/empty");
  // A pipe exists but is neither file nor folder. Opening one to read waits for a writer, so the
  // command has to refuse it by its type or this test would hang.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  fs::create_directory(dir + "/nas");
  save({{bucket("team", "team"), quarn::testing::S3rver::secret_key},
        {profile("nas", "nas", "local-mount", dir + "/nas"), ""},
        {profile("drive", "drive", "google-drive", "Google Drive"), google_.add_grant("owner@example.com")}});

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Slashes around the destination are trimmed, so `/2024/` gives team/2024/photos/a.jpg, and the
  // folder's own name is kept in the key. The folder message adds a slash to the path as typed,
  // hence the double one after `photos/`. For one file the printed key includes the profile's
  // prefix.
  const std::vector<Case> cases = {
      {{"up", "team", dir + "/report.pdf"}, "Uploaded " + dir + "/report.pdf -> team/report.pdf\n"},
      {{"up", "team", dir + "/photos/", "/2024/", "--parallel", "32"}, "Uploaded 2 file(s) from " + dir + "/photos//\n"},
      {{"up", "nas", dir + "/report.pdf", "in/here"}, "Uploaded " + dir + "/report.pdf -> in/here/report.pdf\n"},
      {{"up", "nas", dir + "/photos", "", "--parallel", "0"}, "Uploaded 2 file(s) from " + dir + "/photos/\n"},
      {{"up", "drive", dir + "/report.pdf", "/in/"}, "Uploaded " + dir + "/report.pdf -> in/report.pdf\n"},
      {{"up", "drive", dir + "/photos"}, "Uploaded 2 file(s) from " + dir + "/photos/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = s3(c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // probe.txt is the server's own readiness check.
  EXPECT_EQ(keys("team"), (std::set<std::string>{"probe.txt", "team/report.pdf", "team/2024/photos/a.jpg",
                                                 "team/2024/photos/sub/b.jpg"}));
  EXPECT_EQ(file_text(dir + "/nas/in/here/report.pdf"), "pdf");
  EXPECT_EQ(file_text(dir + "/nas/photos/sub/b.jpg"), "bb");
  // On Drive each path component is a folder of its own.
  auto drive_path = [&](const std::vector<std::string>& names) -> std::optional<quarn::testing::FakeItem> {
    std::string parent = "root";
    std::optional<quarn::testing::FakeItem> found;
    for (const std::string& name : names) {
      // Cleared at each level, otherwise the parent found before would pass for a missing child.
      found.reset();
      for (const auto& item : google_.children(parent))
        if (item.name == name) found = item;
      if (!found) return std::nullopt;
      parent = found->id;
    }
    return found;
  };
  struct Stored {
    std::vector<std::string> path;
    std::string content;
  };
  for (const Stored& c : {Stored{{"in", "report.pdf"}, "pdf"}, Stored{{"photos", "a.jpg"}, "a"},
                          Stored{{"photos", "sub", "b.jpg"}, "bb"}}) {
    SCOPED_TRACE(c.path.back());
    auto item = drive_path(c.path);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->content, c.content);
  }

  struct Refusal {
    std::string local, error;
  };
  const std::vector<Refusal> refusals = {
      {dir + "/empty", dir + "/empty has no files to upload"},
      {dir + "/pipe", "not a file: " + dir + "/pipe"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.local);
    auto r = s3({"up", "team", c.local});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TransferVerbs, AFolderUploadMovesAtMostEightFilesAtOnce) {
  const std::string dir = local_.path() + "/many";
  fs::create_directory(dir);
  for (int i = 0; i < 20; ++i) std::ofstream(fmt::format("{}/f{:02}.txt", dir, i)) << i;
  // Declared before the server, whose handler refers to them for as long as it runs.
  std::mutex mu;
  int in_script = 0, most = 0;
  // Each answer waits a little, so that uploads started together overlap in here.
  quarn::testing::RecordingServer server([&](const quarn::testing::RecordedRequest&) {
    {
      // The lock covers only the counting. Held across the sleep, it would let one handler in at a
      // time and the peak could never pass 1.
      std::lock_guard lock(mu);
      most = std::max(most, ++in_script);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard lock(mu);
    --in_script;
    quarn::testing::RecordedReply reply;
    reply.headers = {{"ETag", "\"e\""}};
    return reply;
  });
  ASSERT_TRUE(server.ok()) << server.error();
  Profile p = profile("rec", "rec", "minio", "bk");
  p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
  p.access_key = "AK";
  p.path_style = p.allow_http = true;
  save({{p, "SK"}});
  struct Case {
    std::string parallel;
    int at_most;
  };
  // Asking for 32 is capped at 8, and 0 is treated as 1.
  for (const Case& c : {Case{"32", 8}, Case{"0", 1}}) {
    SCOPED_TRACE(c.parallel);
    most = 0;
    const std::size_t before = server.requests().size();
    auto r = s3({"up", "rec", dir, "--parallel", c.parallel});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "Uploaded 20 file(s) from " + dir + "/\n");
    // One request for each small file, so nothing else, such as a listing or a bucket check, adds
    // to the peak.
    EXPECT_EQ(server.requests().size() - before, 20u);
    std::lock_guard lock(mu);
    // An upper bound only, as how many uploads overlap depends on timing. For --parallel 0 the two
    // bounds together demand exactly 1.
    EXPECT_LE(most, c.at_most);
    EXPECT_GE(most, 1);
  }
}

TEST_F(TransferVerbs, BondedUploadSendsPartsOverBothAddressesAndTheCopyComesBackWhole) {
  const std::string body = patterned(64u << 20);
  const std::string source = local_.path() + "/big.bin";
  std::ofstream(source, std::ios::binary) << body;
  auto r = s3({"up", "s3", source, "--interface", "127.0.0.1", "--interface", "127.0.0.2"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Uploaded " + source + " -> big.bin\n");
  ASSERT_TRUE(r.err.starts_with("Per-interface:\n  127.0.0.1        ")) << r.err;
  EXPECT_NE(r.err.find("\n  127.0.0.2        "), std::string::npos) << r.err;
  // The count column is 10 wide, so an idle address would show seven spaces and `0 B`. Its absence
  // means that both addresses carried data.
  EXPECT_EQ(r.err.find("       0 B  ("), std::string::npos) << r.err;

  const std::string back = local_.path() + "/back.bin";
  // Read back without --interface, so the check does not lean on the bonded path, and no summary
  // is printed.
  auto d = s3({"down", "s3", "big.bin", back});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(blake3_hex(file_text(back)), blake3_hex(body));
}

std::string query_of(const std::string& target) {
  const auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// One multipart upload as S3 keeps it: parts are stored when answered, listed for a resumed
// upload and joined by the completion. While `holding`, every part after the first stored one
// waits unanswered, so a run killed then has exactly one part at the service.
struct PartStore {
  // Guards all the fields below. The test takes it too when it looks at them while the server is
  // running.
  std::mutex mu;
  // Serves two waits: the test waits for the first stored part, and held handlers wait for
  // release().
  std::condition_variable changed;
  bool holding = true;
  std::map<std::uint32_t, std::uint64_t> stored;  // part number -> size
  std::vector<std::uint32_t> sent;                // part numbers in arrival order
  std::string completion;

  quarn::testing::RecordedReply answer(const quarn::testing::RecordedRequest& r) {
    quarn::testing::RecordedReply reply;
    const std::string q = query_of(r.target);
    // A unique_lock, because a held part gives the mutex up while it waits; other requests can
    // then still be answered.
    std::unique_lock lock(mu);
    if (r.method == "POST" && q == "uploads=") {
      reply.body = "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "GET" && q.starts_with("uploadId=")) {
      // Lists only stored parts, with the same ETag form that the PUT gave out, so a resumed
      // upload can use them in its completion.
      reply.body = "<ListPartsResult>";
      for (const auto& [n, size] : stored)
        reply.body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>\"e{}\"</ETag></Part>", n, n);
      reply.body += "</ListPartsResult>";
    } else if (r.method == "PUT" && q.starts_with("partNumber=")) {
      // `partNumber=` is 11 characters long: in partNumber=7&uploadId=up-1 the & is at 12, so 12 -
      // 11 = 1 character is taken, the 7.
      const auto n = static_cast<std::uint32_t>(std::stoul(q.substr(11, q.find('&') - 11)));
      // Noted before the hold, so parts that arrive but are never stored appear here as well.
      sent.push_back(n);
      if (holding && !stored.empty()) {
        changed.wait(lock, [&] { return !holding; });
        // A part held back is dropped even after the release and never reaches `stored`, so waking
        // the first run's handlers cannot add to what the service has.
        reply.drop = true;
        return reply;
      }
      stored[n] = r.body_size;
      changed.notify_all();
      reply.headers = {{"ETag", fmt::format("\"e{}\"", n)}};
    } else if (r.method == "POST") {
      completion = r.body;
      reply.body = "<CompleteMultipartUploadResult><ETag>\"all\"</ETag></CompleteMultipartUploadResult>";
    }
    return reply;
  }
  // The flag changes under the lock, so a handler about to wait cannot miss it. Calling it twice
  // does no harm, which the test relies on.
  void release() {
    std::lock_guard lock(mu);
    holding = false;
    changed.notify_all();
  }
};

TEST_F(TransferVerbs, ABondedUploadKilledMidwaySendsOnlyTheMissingPartsWhenRunAgain) {
  const std::string body = patterned(40u << 20);
  const std::string source = local_.path() + "/forty.bin";
  std::ofstream(source, std::ios::binary) << body;
  // Signed out, the program started below finds the same integration, secret and upload record.
  set_active_account(std::nullopt);
  PartStore parts;
  quarn::testing::RecordingServer server([&](const quarn::testing::RecordedRequest& r) { return parts.answer(r); });
  ASSERT_TRUE(server.ok()) << server.error();
  // A failed ASSERT leaves the test early. This guard is destroyed before the server, so handlers
  // still waiting are woken before the server shuts down.
  struct Release {
    PartStore& parts;
    ~Release() { parts.release(); }
  } release{parts};
  Profile p = profile("rec", "rec", "minio", "bk");
  p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
  p.access_key = "AK";
  p.path_style = p.allow_http = true;
  save({{p, "SK"}});
  // Both runs use the same arguments, so the second one finds the upload that the first began.
  const std::vector<std::string> args = {"up", "rec", source, "--interface", "127.0.0.1", "--interface", "127.0.0.2"};

  {
    // The first run has to be a process of its own: SIGKILL gives it no chance to tidy up, and it
    // could not be sent to a command running inside the test.
    std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "s3"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", root().string()},
                                                    {"HOME", root().string()},
                                                    {"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()},
                                                    {"QUARN_S3_SECRET", ""}};
    quarn::testing::ChildProcess first(argv, local_.path() + "/first.log", env);
    std::unique_lock lock(parts.mu);
    // Waiting gives up the mutex so that the handler can store the part. The log is shown if none
    // arrives within two minutes.
    ASSERT_TRUE(parts.changed.wait_for(lock, std::chrono::minutes(2), [&] { return !parts.stored.empty(); }))
        << quarn::testing::read_file_text(local_.path() + "/first.log");
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    // Unlocked before waiting for the child to end, so that the server's handlers can go on.
    lock.unlock();
    first.stop();
  }
  // Only after the child is gone: with `holding` off, a live first run could go on sending parts
  // and have them stored.
  parts.release();
  std::map<std::uint32_t, std::uint64_t> before;
  {
    std::lock_guard lock(parts.mu);
    before = parts.stored;
    // Forgets the first run's arrivals, held ones included, so that the list below describes the
    // second run alone.
    parts.sent.clear();
  }
  ASSERT_EQ(before.size(), 1u);

  auto r = s3(args);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Uploaded " + source + " -> forty.bin\n");
  // Declared after the `release` guard and so destroyed before it, which matters because the
  // guard's destructor locks the same mutex.
  std::lock_guard lock(parts.mu);
  std::uint64_t total = 0;
  for (const auto& [n, size] : parts.stored) total += size;
  // The sizes of the old part and the new ones add up to 40 << 20 = 41943040 bytes, so both runs
  // cut the file the same way.
  EXPECT_EQ(total, body.size());
  // The second run sends each part the service did not list, once, and never the stored one.
  std::set<std::uint32_t> resent(parts.sent.begin(), parts.sent.end());
  // A set drops duplicates, so equal sizes mean that no part was sent twice.
  EXPECT_EQ(resent.size(), parts.sent.size());
  EXPECT_EQ(resent.size(), parts.stored.size() - 1);
  EXPECT_FALSE(resent.contains(before.begin()->first));
  // The completion must name the part from the first run as well, or the service would join the
  // object without it.
  for (const auto& [n, size] : parts.stored)
    EXPECT_NE(parts.completion.find(fmt::format("<PartNumber>{}</PartNumber>", n)), std::string::npos) << n;
}

TEST_F(TransferVerbs, AMissingBucketIsOfferedOnceAndMadeOnlyOnYes) {
  Profile fresh = bucket("fresh", "");
  fresh.bucket = "fresh";
  save({{fresh, quarn::testing::S3rver::secret_key}});
  const std::string file = local_.path() + "/f.txt";
  std::ofstream(file) << "f";
  const std::string question = "\nBucket does not exist. Create it for 'fresh'? [y/N]: ";

  // The answer is read with its leading space ignored. After a no, the upload's own NoSuchBucket
  // error is returned and nothing is retried.
  answer_question(" n\n");
  auto declined = s3({"up", "fresh", file});
  ASSERT_FALSE(declined.ok);
  EXPECT_NE(declined.error.find("NoSuchBucket"), std::string::npos) << declined.error;
  EXPECT_EQ(declined.err, question);

  answer_question("Yes\n");
  auto made = s3({"up", "fresh", file});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.err, question + "Created bucket 'fresh'. Retrying upload…\n");
  EXPECT_EQ(made.out, "Uploaded " + file + " -> f.txt\n");
  // No probe.txt here: the command made this bucket itself, so it holds just the retried upload.
  EXPECT_EQ(keys("fresh"), (std::set<std::string>{"f.txt"}));

  // A service that keeps saying the bucket is missing is asked about once.
  quarn::testing::RecordingServer missing([](const quarn::testing::RecordedRequest& r) {
    quarn::testing::RecordedReply reply;
    // Only the request that creates the bucket succeeds; everything else keeps answering
    // NoSuchBucket, the retried upload included.
    if (r.target != "/nb") {
      reply.status = 404;
      reply.body = "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>";
    }
    return reply;
  });
  ASSERT_TRUE(missing.ok()) << missing.error();
  Profile p = profile("nb", "nb", "minio", "nb");
  p.endpoint = fmt::format("http://127.0.0.1:{}", missing.port());
  p.access_key = "AK";
  p.path_style = p.allow_http = true;
  save({{p, "SK"}});
  // A second yes is ready in the pipe, so a second question would be answered and would show up as
  // another creation. The limit thus comes from the command and not from the end of input.
  answer_question("y\ny\n");
  auto again = s3({"up", "nb", file});
  ASSERT_FALSE(again.ok);
  EXPECT_NE(again.error.find("NoSuchBucket"), std::string::npos) << again.error;
  EXPECT_EQ(again.err, "\nBucket does not exist. Create it for 'nb'? [y/N]: Created bucket 'nb'. Retrying upload…\n");
  std::size_t creations = 0;
  for (const auto& r : missing.requests()) creations += r.method == "PUT" && r.target == "/nb";
  EXPECT_EQ(creations, 1u);
}

}  // namespace
}  // namespace quarn::cli::testing

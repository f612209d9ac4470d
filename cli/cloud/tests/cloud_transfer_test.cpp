// `quarn cloud up` and `down` against the hub program with PostgreSQL and a folder store: where a
// file or folder lands, the refusal to replace what is stored, byte-exact round trips, and the
// result lines and events.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_fixture.hpp"
#include "cli/cloud/transfer_verbs.hpp"
#include "cloud/download.hpp"
#include "core/json.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;

// Uploads scratch files through the command and compares what the hub then holds, and fetches them
// back to compare the local copies. The name rules and the mapping of hub refusals to error kinds
// are checked first as plain functions, without a hub. In the hub tests start() comes first, then
// become() sets the token that cloud() and stored() both use. Contents come from pattern(), so a
// few numbers are enough to rebuild the expected bytes. The last test replaces the hub with a
// stub, in order to list names chosen by the test.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives the same bytes for the same length and seed, so tests can call it again instead of keeping
// the data. A shorter result is a prefix of a longer one with the same seed; use another seed
// wherever a truncated or older file must not pass for the new one.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods. The
    // arithmetic is unsigned, so its wrap-around is well defined.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(UploadNames, LeafAndTargetFollowTheTypedPaths) {
  struct Case {
    std::string local, dest;
    std::optional<std::string> leaf;
    std::string target;
  };
  // A single leading or trailing slash on the destination makes no difference, but one made only
  // of slashes keeps one in front. Paths that end in no name of their own, such as "." or "a/..",
  // give no leaf. The byte 0xff is not valid UTF-8 and becomes U+FFFD, written here as its three
  // bytes.
  const std::vector<Case> cases = {
      {"report.pdf", "", "report.pdf", "report.pdf"},
      {"/tmp/x/report.pdf", "docs/2024/", "report.pdf", "docs/2024/report.pdf"},
      {"report.pdf", "/docs/2024", "report.pdf", "docs/2024/report.pdf"},
      {"report.pdf", "///", "report.pdf", "/report.pdf"},
      {"photos/", "backup", "photos", "backup/photos"},
      {"photos/.", "", "photos", "photos"},
      {".", "", std::nullopt, "folder"},
      {"a/..", "", std::nullopt, "folder"},
      {"/", "", std::nullopt, "folder"},
      {"bad\xff.bin", "", "bad\xef\xbf\xbd.bin", "bad\xef\xbf\xbd.bin"},
  };
  for (const auto& c : cases) {
    const auto leaf = cloudcmd::upload_leaf_name(c.local);
    EXPECT_EQ(leaf, c.leaf) << c.local;
    // The leaf function reports a missing name as nullopt; the word "folder" is put in by the
    // caller, as here.
    EXPECT_EQ(cloudcmd::upload_target_path(c.dest, leaf.value_or("folder")), c.target) << c.local << " " << c.dest;
  }
}

TEST(DownloadNames, LeafAndListedNamesGiveOnlySafeLocalNames) {
  struct Case {
    std::string path, leaf;
  };
  // The leaf keeps characters such as ':' and '?'. They are replaced later, when the local file is
  // named, so this function alone does not give the name on disk.
  const std::vector<Case> cases = {{"docs/report.pdf", "report.pdf"}, {"Photos/", "Photos"}, {"Photos//", "Photos"},
                                   {"", "download.bin"},               {"/", "download.bin"}, {"a:b?.txt", "a:b?.txt"}};
  for (const auto& c : cases) EXPECT_EQ(cloudcmd::download_leaf_name(c.path), c.leaf) << c.path;
  // These names would point at the folder itself, its parent or another folder. The backslash is
  // refused along with the slash because it separates paths on Windows.
  for (const std::string bad : {"", ".", "..", "x/y", "x\\y", "\\"}) EXPECT_FALSE(cloudcmd::usable_listed_name(bad)) << bad;
  // Only the exact names "." and ".." are special, so dots elsewhere in a name are accepted.
  for (const std::string good : {"...", "a..b", ".hidden", "a:b"}) EXPECT_TRUE(cloudcmd::usable_listed_name(good)) << good;
}

TEST(UploadFailures, AHubBusyPastTheRetryWindowIsRateLimitedWhateverItsStatus) {
  struct Case {
    unsigned status;
    bool busy;
    WireErrorKind kind;
  };
  // The busy flag outranks the status: 502 alone is Unknown and 503 alone is ConnectionLost, yet
  // both become RateLimited once busy is set.
  const std::vector<Case> cases = {{503, true, WireErrorKind::RateLimited},
                                   {503, false, WireErrorKind::ConnectionLost},
                                   {502, false, WireErrorKind::Unknown},
                                   {429, true, WireErrorKind::RateLimited},
                                   {502, true, WireErrorKind::RateLimited}};
  for (const auto& c : cases) {
    quarn::cloud::CloudError e = quarn::cloud::CloudError::refusal(c.status, "server busy");
    // refusal() is given only the status and the text, so the flag is set by hand.
    e.busy = c.busy;
    EXPECT_EQ(cloudcmd::cloud_wire_kind(e), c.kind) << c.status << " " << c.busy;
    const Error failure = cloudcmd::cloud_failure(e);
    EXPECT_EQ(failure.wire, c.kind);
    // The message keeps the status and the hub's words whatever the kind, for example "503: server
    // busy".
    EXPECT_EQ(failure.message, fmt::format("{}: server busy", c.status));
  }
}

// Starting the hub is left to each test, because the plan limits are fixed when it starts and the
// tests need different ones.
class CloudTransferTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("cloudxfer");
  }

  // Has to run before become() and cloud(), which both read hub_. The limits are a JSON object
  // from plan name to figures, handed over in the hub's environment.
  void start(const std::string& limits = R"({"premium":[0,0,0]})") {
    hub_.emplace(url(), std::map<std::string, std::string>{{"QUARN_CLOUD_LIMITS", limits}});
    ASSERT_TRUE(hub_->port) << hub_->err;
  }

  // Replaces the token in the shared state, so later cloud() and stored() calls act as this user.
  // A test may call it again half-way to go on under another plan.
  void become(const std::string& sub, const std::string& plan = "premium") {
    *state_.token = hub_->token(sub, plan);
  }

  CloudRun cloud(std::vector<std::string> args, bool json = false) {
    args.insert(args.begin(), {"--signal", hub_->signal_url()});
    return run_cloud(std::move(args), json);
  }

  // The stored bytes of `path`, fetched by the client's own download.
  std::optional<std::string> stored(const std::string& path) {
    // Uses a client and runtime of its own, so upload checks do not depend on the `down` verb,
    // which has its own tests below.
    Runtime rt(2);
    quarn::cloud::CloudClient c = quarn::cloud::new_cloud_client(hub_->signal_url());
    // The token is copied into the callback, so this fetch keeps the user that was current when it
    // began.
    c.token = [token = *state_.token]() { return given_token(token); };
    const fs::path out = fs::path(scratch_.path()) / "fetched";
    // Waiting on the future blocks until the coroutine has ended, so the client and paths passed
    // to it outlive its use of them.
    auto got = boost::asio::co_spawn(rt.executor(), quarn::cloud::download_to_path(nullptr, path, out, c),
                                     boost::asio::use_future)
                   .get();
    // Every download error becomes nullopt, not just a missing file. A comparison with nullopt
    // therefore shows that the path could not be fetched, but not why.
    if (!got) return std::nullopt;
    return quarn::testing::read_file_text(out.string());
  }

  // Finds one item of a folder by reading `ls` in JSON mode, which prints one object per line.
  json::Object entry(const std::string& folder, const std::string& name) {
    auto listed = cloud({"ls", folder}, true);
    std::size_t at = 0;
    while (at < listed.out.size()) {
      const auto end = listed.out.find('\n', at);
      auto v = json::parse(listed.out.substr(at, end - at));
      if (v && v->as_object() && *v->as_object()->find("name")->as_string() == name) return *v->as_object();
      at = end + 1;
    }
    // The fatal assertion macros need a function returning void, so this records the failure and
    // returns an empty object; the caller's check of the field it wants then ends the test.
    ADD_FAILURE() << name << " not in " << folder << ": " << listed.out;
    return {};
  }

  fs::path local(const std::string& rel) { return fs::path(scratch_.path()) / rel; }

  CloudCliState state_;
  std::optional<CloudHub> hub_;
  quarn::testing::TempDir scratch_{"quarn-cloudxfer"};
};

TEST_F(CloudTransferTest, AFileLandsUnderItsTargetAndIsNotReplacedWithoutForce) {
  start();
  become("up-user");
  const std::string small = pattern(2048, 1);
  write_file(local("report.pdf"), small);
  write_file(local("empty.txt"), "");

  struct Row {
    std::string dest, stored_as;
  };
  // The destination names a folder with or without a trailing slash, and "docs/2024/" is not
  // created beforehand. The last row leaves docs/report.pdf in place for the refusal below.
  const std::vector<Row> rows = {{"", "report.pdf"}, {"docs/2024/", "docs/2024/report.pdf"}, {"docs", "docs/report.pdf"}};
  for (const auto& row : rows) {
    std::vector<std::string> args = {"up", local("report.pdf").string()};
    // An empty destination means the argument is left out, not passed as an empty string.
    if (!row.dest.empty()) args.push_back(row.dest);
    auto up = cloud(args);
    ASSERT_TRUE(up.ok()) << row.dest << ": " << up.error();
    EXPECT_TRUE(up.out.starts_with("Uploaded " + row.stored_as)) << up.out;
    EXPECT_EQ(up.out.back(), '\n');
    EXPECT_EQ(up.err.find('\r'), std::string::npos) << up.err;  // standard error is no terminal here
    EXPECT_EQ(stored(row.stored_as), small) << row.stored_as;
  }

  // The same target again is refused with the stored size and time, and nothing is sent.
  const json::Object e = entry("docs", "report.pdf");
  const json::Value* stamp = e.find("modified");
  // The exact time is needed to build the expected message, so the test cannot go on without it.
  ASSERT_TRUE(stamp && stamp->as_uint()) << json::to_string(e);
  const std::uint64_t modified = *stamp->as_uint();
  // The local file now has another size and seed. The refusal must still say 2.0 KB, the 2048
  // bytes that are stored, and the later comparison can tell old content from new.
  write_file(local("report.pdf"), pattern(4096, 2));
  auto again = cloud({"up", local("report.pdf").string(), "docs"});
  EXPECT_EQ(again.error(),
            fmt::format("'docs/report.pdf' already exists (2.0 KB, modified {}). Re-run with --force to overwrite.",
                        modified));
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(stored("docs/report.pdf"), small);

  // A folder of the name blocks as well; --force replaces.
  auto folder_named = cloud({"up", local("empty.txt").string()});
  ASSERT_TRUE(folder_named.ok()) << folder_named.error();
  ASSERT_TRUE(cloud({"mkdir", "held"}).ok());
  write_file(local("held"), "x");
  auto over_folder = cloud({"up", local("held").string()});
  // Only the start is compared, since the rest gives the size and time shown for a folder.
  EXPECT_TRUE(over_folder.error().starts_with("'held' already exists (")) << over_folder.error();
  auto forced = cloud({"up", "--force", local("report.pdf").string(), "docs"}, true);
  ASSERT_TRUE(forced.ok()) << forced.error();
  EXPECT_EQ(stored("docs/report.pdf"), pattern(4096, 2));
  // The doubled braces are fmt's escape for single ones. The size is that of the new file, 4096.
  EXPECT_EQ(forced.events_but_progress(), fmt::format(R"({{"bytes":4096,"event":"uploaded","files":1,"local":"{}","path":"docs/report.pdf"}})"
                                    "\n",
                                    local("report.pdf").string()));
  EXPECT_EQ(stored("empty.txt"), "");

  // A missing file passes the check and fails at the open.
  auto missing = cloud({"up", local("nope.bin").string()});
  // The text after the path is the system's own reason, which differs between platforms, so it is
  // left out of the comparison.
  EXPECT_TRUE(missing.error().starts_with("open " + local("nope.bin").string() + ": ")) << missing.error();
}

TEST_F(CloudTransferTest, AFolderUploadsItsFilesInTurnUnderTheFolderName) {
  // The basic plan allows 1572864 bytes, which is 1.5 MiB: room for one of the 1 MiB files used at
  // the end, but not for both.
  start(R"({"premium":[0,0,0],"basic":[1572864,0,0]})");
  become("folder-up");
  write_file(local("photos/a.jpg"), pattern(3000, 3));
  write_file(local("photos/trip/b.jpg"), pattern(5000, 4));
  // A link inside the folder is left out of the upload, so the count below is 2 and not 3.
  fs::create_symlink(local("photos/a.jpg"), local("photos/link.jpg"));
  fs::create_directories(local("empty"));

  auto up = cloud({"up", local("photos").string(), "backup"});
  ASSERT_TRUE(up.ok()) << up.error();
  // The part after the dot can be missing, so both forms of the line are accepted.
  EXPECT_TRUE(up.out.starts_with("Uploaded 2 file(s) from photos/ \u00b7 ") || up.out == "Uploaded 2 file(s) from photos/\n")
      << up.out;
  EXPECT_EQ(up.err.find('\r'), std::string::npos) << up.err;  // standard error is no terminal here
  EXPECT_EQ(stored("backup/photos/a.jpg"), pattern(3000, 3));
  EXPECT_EQ(stored("backup/photos/trip/b.jpg"), pattern(5000, 4));
  EXPECT_EQ(stored("backup/photos/link.jpg"), std::nullopt);

  // The folder now exists, so a second run needs --force; a link given as the folder is followed.
  EXPECT_TRUE(cloud({"up", local("photos").string(), "backup"}).error().starts_with("'backup/photos' already exists ("));
  fs::create_directory_symlink(local("photos"), local("pics"));
  // The stored folder takes the link's name, pics, and not that of the folder it points to. This
  // also keeps it clear of the name that is already taken.
  auto linked = cloud({"up", local("pics").string()}, true);
  ASSERT_TRUE(linked.ok()) << linked.error();
  // 8000 is 3000 + 5000, so the link inside the folder is left out here as well. The local path is
  // reported as typed, not resolved.
  EXPECT_EQ(linked.events_but_progress(), fmt::format(R"({{"bytes":8000,"dest":"","event":"uploaded","files":2,"local":"{}"}})"
                                    "\n",
                                    local("pics").string()));
  EXPECT_EQ(stored("pics/trip/b.jpg"), pattern(5000, 4));

  // An empty folder sends nothing and creates nothing.
  auto empty = cloud({"up", local("empty").string(), "backup"});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.out, "Uploaded 0 file(s) from empty/\n");
  EXPECT_EQ(cloud({"ls", "backup"}).out.find("empty"), std::string::npos);
  // Works again without --force, because the first run left nothing under that name. JSON mode
  // still reports the empty upload, with zero counts.
  auto empty_json = cloud({"up", local("empty").string(), "backup"}, true);
  EXPECT_EQ(empty_json.events_but_progress(), fmt::format(R"({{"bytes":0,"dest":"backup","event":"uploaded","files":0,"local":"{}"}})"
                                        "\n",
                                        local("empty").string()));

  // The second file over the quota: the first stays, and there is no line and no event.
  become("folder-quota", "basic");
  // One file of 1048576 bytes fits within 1572864, but two need 2097152, so whichever goes second
  // is refused.
  write_file(local("big/one.bin"), pattern(1048576, 5));
  write_file(local("big/two.bin"), pattern(1048576, 6));
  auto over = cloud({"up", local("big").string()}, true);
  EXPECT_FALSE(over.ok());
  EXPECT_EQ(over.result.error().wire, WireErrorKind::PlanLimit) << over.error();
  EXPECT_EQ(over.events_but_progress(), "");
  // Which of the two goes first is not fixed, so the test asks only that exactly one of them was
  // stored.
  const bool one_first = stored("big/one.bin").has_value();
  EXPECT_NE(one_first, stored("big/two.bin").has_value());
}

// Names the hub refuses are each named on standard error and the folder's other files still go;
// the command then fails with the count (status 1: no wire kind of its own), in both output modes.
TEST_F(CloudTransferTest, AFolderGoesOnPastNamesTheHubRefusesAndCountsThem) {
  start();
  become("folder-refused");
  write_file(local("mixed/a.txt"), pattern(100, 7));
  // A backslash and a tab are ordinary characters in a POSIX file name, so these files can be made
  // locally although the hub refuses their paths.
  write_file(local("mixed/back\\slash.txt"), pattern(20, 8));
  write_file(local("mixed/sub/tab\tname.txt"), pattern(30, 9));
  write_file(local("mixed/sub/z.txt"), pattern(200, 10));

  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    // Each mode gets its own destination; otherwise the second run would be stopped because the
    // folder already exists.
    const std::string dest = json ? "as-json" : "as-text";
    auto up = cloud({"up", local("mixed").string(), dest}, json);
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error(), "2 of 4 file(s) not uploaded");
    EXPECT_EQ(up.result.error().wire, WireErrorKind::Unknown);
    for (const std::string name : {"mixed/back\\slash.txt", "mixed/sub/tab\\u{9}name.txt"})
      EXPECT_NE(up.err.find("quarn: note: not uploaded '" + dest + "/" + name + "': 400: invalid character in path\n"),
                std::string::npos)
          << name << "\n" << up.err;
    EXPECT_EQ(stored(dest + "/mixed/a.txt"), pattern(100, 7));
    EXPECT_EQ(stored(dest + "/mixed/sub/z.txt"), pattern(200, 10));
    // Unlike the quota case, the summary is printed although the command fails. It covers only the
    // files that were stored: 100 + 200 = 300 bytes.
    if (json)
      EXPECT_EQ(up.events_but_progress(), fmt::format(R"({{"bytes":300,"dest":"as-json","event":"uploaded","files":2,"local":"{}"}})"
                                    "\n",
                                    local("mixed").string()));
    else
      EXPECT_TRUE(up.out.starts_with("Uploaded 2 file(s) from mixed/")) << up.out;
  }
}

TEST_F(CloudTransferTest, FilesAndFoldersComeBackByteForByte) {
  start();
  become("round-trip");
  // The default download folder is found from the home directory, so this sends it to the scratch
  // folder and keeps the test out of the real one. USERPROFILE is unset so that it cannot name
  // another home.
  quarn::testing::ScopedEnv home("HOME", scratch_.path());
  quarn::testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);

  // Up and down again: an empty file, a small one, and one large enough for parts in parallel.
  struct Row {
    std::string name;
    std::size_t size;
  };
  // 40u << 20 is 41943040 bytes, or 40 MiB, well past the 16 MiB from which uploads are split into
  // parallel parts.
  const std::vector<Row> rows = {{"empty.bin", 0}, {"small.txt", 2048}, {"large.bin", 40u << 20}};
  for (const auto& row : rows) {
    // The size serves as the seed, which is why small.txt is rebuilt further down as pattern(2048,
    // 2048).
    const std::string bytes = pattern(row.size, static_cast<unsigned>(row.size));
    write_file(local("src/" + row.name), bytes);
    auto up = cloud({"up", local("src/" + row.name).string(), "docs"});
    ASSERT_TRUE(up.ok()) << row.name << ": " << up.error();
    auto down = cloud({"down", "docs/" + row.name});
    ASSERT_TRUE(down.ok()) << row.name << ": " << down.error();
    const fs::path saved = local("Downloads/" + row.name);
    EXPECT_TRUE(down.out.starts_with("Saved " + saved.string())) << down.out;
    EXPECT_EQ(quarn::testing::read_file_text(saved.string()), bytes) << row.name;
    // The temporary name used during the download must be gone once the file is complete.
    EXPECT_FALSE(fs::exists(saved.string() + ".partial"));
  }

  // A second run replaces the file; --to picks the folder, and a name the disk may refuse is made safe.
  write_file(local("Downloads/small.txt"), "older");
  ASSERT_TRUE(cloud({"down", "docs/small.txt"}).ok());
  EXPECT_EQ(quarn::testing::read_file_text(local("Downloads/small.txt").string()), pattern(2048, 2048));
  write_file(local("src/odd"), "odd bytes");
  ASSERT_TRUE(cloud({"up", local("src/odd").string(), "docs"}).ok());
  // Renamed on the hub rather than uploaded under this name, so the local disk need not hold a
  // file with ':' or '?' in its name.
  ASSERT_TRUE(cloud({"mv", "docs/odd", "docs/a:b?.txt"}).ok());
  auto odd = cloud({"down", "docs/a:b?.txt", "--to", local("elsewhere").string()}, true);
  ASSERT_TRUE(odd.ok()) << odd.error();
  // The event gives the stored path unchanged and the local name as written, with ':' and '?' each
  // turned into '_'.
  EXPECT_EQ(odd.events_but_progress(), fmt::format(R"({{"bytes":9,"event":"saved","files":1,"local":"{}","path":"docs/a:b?.txt"}})"
                                 "\n",
                                 local("elsewhere/a_b_.txt").string()));
  EXPECT_EQ(quarn::testing::read_file_text(local("elsewhere/a_b_.txt").string()), "odd bytes");

  // A folder file by file, its subfolders made as parents; an empty folder makes nothing.
  write_file(local("Photos/a.jpg"), pattern(3000, 7));
  write_file(local("Photos/trip/b.jpg"), pattern(5000, 8));
  ASSERT_TRUE(cloud({"up", local("Photos").string()}).ok());
  auto folder = cloud({"down", "Photos/", "--dir", "--to", local("got").string()});
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_TRUE(folder.out.starts_with("Saved 2 file(s) \u2192 " + local("got/Photos").string())) << folder.out;
  EXPECT_EQ(folder.err.find('\r'), std::string::npos) << folder.err;  // standard error is no terminal here
  EXPECT_EQ(quarn::testing::read_file_text(local("got/Photos/a.jpg").string()), pattern(3000, 7));
  EXPECT_EQ(quarn::testing::read_file_text(local("got/Photos/trip/b.jpg").string()), pattern(5000, 8));
  // Downloading over the folder just saved needs no --force, unlike an upload to a name that is
  // taken.
  auto folder_json = cloud({"down", "Photos", "--dir", "--to", local("got").string()}, true);
  EXPECT_EQ(folder_json.events_but_progress(), fmt::format(R"({{"bytes":8000,"event":"saved","files":2,"local":"{}","path":"Photos"}})"
                                         "\n",
                                         local("got/Photos").string()));
  ASSERT_TRUE(cloud({"mkdir", "hollow"}).ok());
  auto hollow = cloud({"down", "hollow", "--dir", "--to", local("got").string()});
  ASSERT_TRUE(hollow.ok()) << hollow.error();
  // The line names the folder that would have held the files, although it is not created.
  EXPECT_EQ(hollow.out, "Saved 0 file(s) \u2192 " + local("got/hollow").string() + "\n");
  EXPECT_FALSE(fs::exists(local("got/hollow")));

  // A missing file fails with the hub's words and leaves an older local file alone.
  write_file(local("Downloads/gone.txt"), "keep me");
  auto gone = cloud({"down", "docs/gone.txt"});
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(quarn::testing::read_file_text(local("Downloads/gone.txt").string()), "keep me");
}

TEST(CloudFolderDownload, ListedNamesThatCannotBeLocalAreSkippedWithANote) {
  CloudCliState state;
  quarn::testing::TempDir dest{"quarn-cloudxfer-skip"};
  // Lists six entries for "box": four whose names cannot be used locally, one with an escape
  // character, and ok.txt. No database is needed, so this test runs without PostgreSQL.
  HttpStub stub([](const StubRequest& r) {
    if (r.path == "/storage/list" && r.query == "path=box")
      return StubResponse{200, R"({"entries":[{"isDir":false,"name":"..","size":1},{"isDir":true,"name":".","size":0},)"
                               R"({"isDir":false,"name":"","size":1},{"isDir":false,"name":"x/y","size":1},)"
                               R"({"isDir":false,"name":"bad\u001b[2J","size":1},)"
                               R"({"isDir":false,"name":"ok.txt","size":2}]})"};
    // Any other folder lists as empty, so a client that entered "." by mistake would stop there
    // and fail on the checks below instead of looping.
    if (r.path == "/storage/list") return StubResponse{200, R"({"entries":[]})"};
    // The slash in the query may be escaped or plain. Other paths get "?", so the content shows
    // which path was asked for.
    if (r.path == "/storage/file") return StubResponse{200, r.query == "path=box%2Fok.txt" || r.query == "path=box/ok.txt" ? "ok" : "?", "application/octet-stream"};
    return StubResponse{404, R"({"error":"no such route"})"};
  });
  ASSERT_TRUE(stub.ok());
  auto r = run_cloud({"--signal", fmt::format("ws://127.0.0.1:{}/ws", stub.port()), "down", "box", "--dir", "--to", dest.path()});
  ASSERT_TRUE(r.ok()) << r.error();
  for (const std::string path : {"box/..", "box/.", "box/", "box/x/y"})
    EXPECT_NE(r.err.find("quarn: note: skipped '" + path + "': not a usable local name\n"), std::string::npos) << path << r.err;
  EXPECT_EQ(quarn::testing::read_file_text(dest.path() + "/box/ok.txt"), "ok");
  // The escape character becomes '_' and the file is still saved: a control character alone does
  // not make a name unusable.
  EXPECT_EQ(quarn::testing::read_file_text(dest.path() + "/box/bad_[2J"), "?");
  EXPECT_TRUE(r.out.starts_with("Saved 2 file(s) \u2192 " + dest.path() + "/box")) << r.out;
  // Two requests for two saved files: the skipped names were never asked for.
  EXPECT_EQ(stub.count("/storage/file"), 2u);
}

}  // namespace
}  // namespace quarn::cli::testing

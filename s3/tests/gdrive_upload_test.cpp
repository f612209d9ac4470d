// Drive uploads against the fake Google server on loopback (our reading of the Drive API): where a
// path lands and what the session requests carry, empty files, a stalled attempt resumed from the
// session's offset with the file arriving whole, the session's faults, and the request bodies that
// stream a file range or a payload in memory.

#include "s3/gdrive_upload.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/runtime.hpp"
#include "s3/gdrive_upload_body.hpp"
#include "s3/storage_config.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::FakeGoogle;
using testing::FakeReply;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Each test runs an upload or a request body as a coroutine on the fixture's runtime, blocks for
// the result, and judges it by the requests and items the fake server recorded. The server, the
// pause-recording clock and the progress list are shared by the uploads of one test, so the tests
// that loop over cases compare counts taken before and after each upload. Sizes are built from
// this piece size, so that ranges end on a piece boundary, one byte past it or part way through a
// piece.
constexpr std::uint64_t PIECE = DRIVE_BODY_PIECE;

// Computes every byte from its absolute position, so pattern(10, 5) equals bytes 5 to 14 of
// pattern(15). A test can rebuild the expected content from the size alone instead of keeping a
// copy.
std::string pattern(std::uint64_t size, std::uint64_t from = 0) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = testing::pattern_byte(from + i);
  return out;
}

// Makes the missing parent directories first, because ofstream does not create them. The unnamed
// stream is destroyed at the end of its statement, which flushes and closes the file before the
// caller hands the path on. A file already there is truncated, so a loop can reuse one name with
// another size.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Pauses move virtual time at once and are noted.
class PauseClock final : public Clock {
 public:
  // Both readings come from the real clocks and do not advance by the pauses noted in sleep_for.
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
  // Returns at once after noting the duration. The upload runs on the runtime's threads while the
  // test thread reads the list, so both sides take the lock.
  void sleep_for(milliseconds d) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(d);
  }
  // Hands back a copy made under the lock, so the caller can walk it while further pauses are
  // noted.
  std::vector<milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<milliseconds> pauses_;
};

// Holds one client wired to the fake server. Members are destroyed in reverse order: the client
// goes before the runtime, and both go before the clock and the server they use.
class DriveUpload : public ::testing::Test {
 protected:
  // The environment override is set before the HTTP agent and the client are made, so neither can
  // be built against the real service's address. A failed assertion here keeps the test body from
  // running, so the tests use client_ without checking it.
  void SetUp() override {
    ASSERT_TRUE(google_.ok()) << google_.error();
    env_.set("QUARN_GOOGLE_API_BASE", google_.base_url());
    auto agent = storage_http_client();
    ASSERT_TRUE(agent.has_value());
    client_.emplace(make_drive_client("fake-client.apps", "fake-secret", google_.add_grant(), std::move(*agent)));
    // The client holds a plain pointer to the fixture's clock. Without it the retry waits of 2 to
    // 16 seconds would be slept for real.
    client_->clock = &clock_;
  }

  // Blocks the calling thread until the coroutine ends, so call it from the test thread. An
  // exception that escapes the coroutine is thrown again by get(), while a failed Result comes
  // back as a value.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // Clears the reports of the previous upload first, so progress_ describes the latest one. The
  // callback appends under the lock because it is called from the runtime; the tests read the list
  // without it once the upload has returned.
  Result<void> upload(const std::filesystem::path& local, const std::string& remote, DriveUploadLimits limits = {}) {
    progress_.clear();
    return run(drive_upload_file(*client_, local, remote, [this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lock(progress_mutex_);
      progress_.emplace_back(d, t);
    }, limits));
  }

  // A file under `dir_` with `size` bytes of the pattern.
  std::filesystem::path local_file(const std::string& name, std::uint64_t size) {
    const auto path = std::filesystem::path(dir_.path()) / name;
    write_file(path, pattern(size));
    return path;
  }

  // Finds the first item with that name, whatever its type. Drive lets a folder and a file share a
  // name, so a test that has both must also look at the type.
  std::optional<testing::FakeItem> child(const std::string& parent, const std::string& name) const {
    for (auto& it : google_.children(parent))
      if (it.name == name) return it;
    return std::nullopt;
  }

  // Probes are PUTs to the session as well, so this list holds attempts and probes together in the
  // order they arrived.
  std::vector<testing::FakeRequest> session_puts() const { return google_.requests("PUT", "/upload/drive/v3/files"); }

  // Demands that the reports start at zero, end at the full size and stay within it. It does not
  // demand that they rise in between, so a resumed attempt may report less than the one before it
  // had reached.
  void expect_progress_within(std::uint64_t size) {
    // Fatal, because front() and back() of an empty vector are undefined.
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.front(), std::make_pair(std::uint64_t(0), size));
    EXPECT_EQ(progress_.back(), std::make_pair(size, size));
    for (const auto& [done, total] : progress_) {
      EXPECT_LE(done, size);
      EXPECT_EQ(total, size);
    }
  }

  FakeGoogle google_;
  EnvOverride env_;
  PauseClock clock_;
  Runtime rt_{4};
  // Empty until SetUp has the server's address and an agent; optional lets it be built in place at
  // that point.
  std::optional<DriveClient> client_;
  testing::TempDir dir_{"quarn-drive-up"};
  std::mutex progress_mutex_;
  Progress progress_;
};

// Covers missing folders that must be created, a file in the root, an existing file to replace and
// a folder that has the file's name. The cases share one server, so every request count is checked
// as a difference.
TEST_F(DriveUpload, PathsLandInTheirFoldersAndAnExistingFileKeepsItsId) {
  const auto docs = google_.add_folder("docs");
  const auto kept = google_.add_file("keep.bin", docs, "old content");
  google_.add_folder("same");
  struct Case {
    std::string remote;
    std::vector<std::string> folders;  // below the root, the last holds the file
    std::string name;
    bool update;
    // The first case shows the form of the key: "/a/b/c.bin/" is kept as "a/b/c.bin", without the
    // outer slashes.
    std::string cached;  // the path the item's id is kept under
  };
  const Case cases[] = {
      {"/a/b/c.bin/", {"a", "b"}, "c.bin", false, "a/b/c.bin"},
      {"top.bin", {}, "top.bin", false, "top.bin"},
      {"docs/keep.bin", {"docs"}, "keep.bin", true, "docs/keep.bin"},
      {"same", {}, "same", false, "same"},  // a folder of that name is no file to update
  };
  // Three whole pieces and a partial one. The size grows by a piece per case, so content or
  // headers left from the previous case cannot match.
  std::uint64_t size = 3 * PIECE + 17;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    const auto local = local_file("src.bin", size);
    const std::size_t posts = google_.requests("POST", "/upload/drive/v3/files").size();
    const std::size_t patches = google_.requests("PATCH", "/upload/drive/v3/files").size();
    const std::size_t puts = session_puts().size();
    auto done = upload(local, c.remote);
    ASSERT_TRUE(done) << done.error().message;
    std::string parent = "root";
    // Walks down by id from the root, which fails if a folder was created under the wrong parent.
    for (const auto& f : c.folders) {
      auto folder = child(parent, f);
      ASSERT_TRUE(folder) << f;
      EXPECT_EQ(folder->mime_type, FakeGoogle::FOLDER_TYPE);
      parent = folder->id;
    }
    std::optional<testing::FakeItem> file;
    // Skips folders, since in the "same" case the folder and the new file are both children of the
    // root.
    for (auto& it : google_.children(parent))
      if (it.name == c.name && it.mime_type != FakeGoogle::FOLDER_TYPE) file = it;
    ASSERT_TRUE(file);
    EXPECT_EQ(sha256_hex(file->content), sha256_hex(pattern(size)));
    if (c.update) {
      EXPECT_EQ(file->id, kept);
    }
    // A new file opens its session with POST and an existing one with PATCH. Checking both counts
    // also catches an upload that sends one of each.
    EXPECT_EQ(google_.requests("POST", "/upload/drive/v3/files").size(), posts + (c.update ? 0 : 1));
    EXPECT_EQ(google_.requests("PATCH", "/upload/drive/v3/files").size(), patches + (c.update ? 1 : 0));
    auto session = c.update ? google_.requests("PATCH", "/upload/drive/v3/files").back()
                            : google_.requests("POST", "/upload/drive/v3/files").back();
    EXPECT_EQ(session.param("uploadType"), "resumable");
    EXPECT_TRUE(session.headers.count("authorization"));
    EXPECT_EQ(session.headers["x-upload-content-length"], std::to_string(size));
    EXPECT_EQ(session.headers["x-upload-content-type"], "application/octet-stream");
    EXPECT_EQ(session.headers["content-type"], "application/json; charset=UTF-8");
    // Doubled braces are literal ones in fmt, so the second case gives
    // {"name":"top.bin","parents":["root"]}. An update sends "{}" instead, which leaves the name
    // and the parents as they are.
    const std::string metadata = fmt::format(R"({{"name":"{}","parents":["{}"]}})", c.name, parent);
    EXPECT_EQ(session.body, c.update ? "{}" : metadata);
    // A healthy upload is one request after the session's, without the token.
    auto sent = session_puts();
    ASSERT_EQ(sent.size(), puts + 1);
    // The last position in Content-Range is inclusive: a file of 10 bytes is sent as "bytes
    // 0-9/10".
    EXPECT_EQ(sent.back().headers["content-range"], fmt::format("bytes 0-{}/{}", size - 1, size));
    EXPECT_EQ(sent.back().headers["content-length"], std::to_string(size));
    EXPECT_FALSE(sent.back().headers.count("authorization"));
    // The id must be remembered under the trimmed path, for a new file as well as for a replaced
    // one.
    EXPECT_EQ(cached_drive_id(*client_->ids, c.cached, ItemKind::File), file->id);
    expect_progress_within(size);
    size += PIECE;  // each case a different length
  }
}

// A range such as "bytes 0-(size-1)/size" has no form for zero bytes, so no resumable session is
// opened. A new file is created by a plain metadata POST, and an existing one is emptied by a
// PATCH with uploadType=media.
TEST_F(DriveUpload, AnEmptyFileIsOneRequestAndReportsZeroOfZero) {
  const auto existing = google_.add_file("was-full.bin", "root", "bytes");
  const auto empty = local_file("empty.bin", 0);
  struct Case {
    std::string remote;
    std::string method, path;  // the one request after the lookups
  };
  const Case cases[] = {
      {"new-empty.bin", "POST", "/drive/v3/files"},
      {"was-full.bin", "PATCH", "/upload/drive/v3/files/" + existing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    const std::size_t before = google_.requests(c.method, c.path).size();
    auto done = upload(empty, c.remote);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(google_.requests(c.method, c.path).size(), before + 1);
    EXPECT_EQ(progress_.back(), std::make_pair(std::uint64_t(0), std::uint64_t(0)));
    auto file = child("root", c.remote);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content, "");
  }
  // Together with the next check this shows that neither case opened a session or sent a PUT to
  // one.
  EXPECT_EQ(google_.requests("POST", "/upload/drive/v3/files").size(), 0u);
  EXPECT_EQ(session_puts().size(), 0u);
  EXPECT_EQ(google_.requests("PATCH", "/upload/drive/v3/files/" + existing).back().param("uploadType"), "media");
}

// Follows one recovery from start to end: the server stops reading, the stall is noticed, the
// client pauses, asks the session what it holds and sends the rest.
TEST_F(DriveUpload, AStalledAttemptWaitsProbesAndResumesWhereTheSessionStopped) {
  // Larger than the queue and the loopback socket buffers together, so the sender stops moving.
  const std::uint64_t size = 48 * 1024 * 1024 + 5;
  // How much the fake server takes before it stalls, and so the offset the resumed attempt must
  // start from.
  const std::uint64_t kept = 1024 * 1024;
  const auto local = local_file("big.bin", size);
  google_.stall_upload_after(kept);
  DriveUploadLimits limits;
  // The stall window is real time, and it also runs while the resumed attempt waits for the
  // server's answer to its last byte: a loaded machine can keep that answer back for more than a
  // fraction of a second, which would count as a second stall. Two seconds stays far below any
  // such wait and still finds the held first attempt quickly.
  limits.stall = milliseconds(2000);
  limits.tick = milliseconds(50);
  auto done = upload(local, "backups/big.bin", limits);
  // Lets the held server side go before the first fatal check, which could otherwise leave the
  // test early with the request still held.
  google_.release_stalls();
  ASSERT_TRUE(done) << done.error().message;
  auto folder = child("root", "backups");
  ASSERT_TRUE(folder);
  auto file = child(folder->id, "big.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content.size(), size);
  EXPECT_EQ(sha256_hex(file->content), sha256_hex(pattern(size)));
  auto puts = session_puts();
  // The first attempt, the probe and the resumed attempt. The probe has no body and puts "*" where
  // the range would be. With these numbers the last one reads "bytes 1048576-50331652/50331653".
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].headers["content-range"], fmt::format("bytes 0-{}/{}", size - 1, size));
  EXPECT_EQ(puts[1].headers["content-range"], fmt::format("bytes */{}", size));
  EXPECT_EQ(puts[1].headers["content-length"], "0");
  EXPECT_EQ(puts[2].headers["content-range"], fmt::format("bytes {}-{}/{}", kept, size - 1, size));
  // This is the wait before the first retry, taken on the fixture's clock. It merely has the same
  // length as the stall window set above.
  EXPECT_EQ(clock_.pauses(), std::vector<milliseconds>{milliseconds(2000)});
  expect_progress_within(size);
}

// Scripts the server's answers and checks the outcome, the waits and the number of PUTs for each
// fault. In these scripts a failed attempt is followed by a pause and a probe, so the answers
// alternate between the two.
TEST_F(DriveUpload, SessionFaultsEndOrCompleteTheUploadAsTheyShould) {
  const auto local = local_file("f.bin", 2 * PIECE + 3);
  const std::string done_meta = R"({"id":"done-by-probe","name":"f.bin"})";
  // A 308 without a Range header means the session holds no bytes yet, so the next attempt starts
  // again at offset zero.
  FakeReply no_range{308, ""};
  struct Case {
    std::string what;
    std::vector<FakeReply> puts;   // scripted session PUTs, attempts and probes in turn
    std::vector<FakeReply> posts;  // scripted session requests
    std::string error;             // empty: success
    std::vector<milliseconds> pauses;
    std::size_t put_count;
  };
  // The wait doubles after each failure. Five attempts have four gaps between them, hence four
  // entries.
  const std::vector<milliseconds> all_waits{milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                            milliseconds(16000)};
  // In the five-attempt case the last failure is reported at once: five attempts and four probes
  // make nine PUTs, and no fifth pause follows. A session that is gone ends the upload on the
  // first probe, with no further attempt.
  const Case cases[] = {
      {"a probe that finds the upload complete", {{503, "busy"}, {200, done_meta}}, {}, "", {milliseconds(2000)}, 2},
      {"a probe answered 201", {{500, "x"}, {201, done_meta}}, {}, "", {milliseconds(2000)}, 2},
      {"a session gone (404)", {{503, "busy"}, {404, "gone"}}, {}, "the upload session expired — retry the upload",
       {milliseconds(2000)}, 2},
      {"a session gone (410)", {{503, "busy"}, {410, "gone"}}, {}, "the upload session expired — retry the upload",
       {milliseconds(2000)}, 2},
      {"five failed attempts",
       {{503, "one"}, no_range, {503, "two"}, no_range, {503, "three"}, no_range, {503, "four"}, no_range, {502, "fifth"}},
       {},
       "upload stream: HTTP 502 fifth",
       all_waits,
       9},
      {"a session answer without Location", {}, {{200, ""}}, "initiate resumable upload: no session URI", {}, 0},
      {"a refused token at the session request", {}, {{401, R"({"error":{"code":401}})"}}, "", {}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A name of its own per case, so no case finds a file or a remembered id left by an earlier
    // one.
    const std::string remote = fmt::format("fault{}.bin", n++);
    const auto pauses_before = clock_.pauses().size();
    const auto puts_before = session_puts().size();
    const auto posts_before = google_.requests("POST", "/upload/drive/v3/files").size();
    const auto tokens_before = google_.token_requests();
    if (!c.puts.empty()) google_.script("PUT", "/upload/drive/v3/files", c.puts);
    if (!c.posts.empty()) google_.script("POST", "/upload/drive/v3/files", c.posts);
    auto done = upload(local, remote);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      expect_progress_within(2 * PIECE + 3);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
    }
    auto pauses = clock_.pauses();
    // The clock keeps the pauses of all cases, so only those added by this upload are compared.
    EXPECT_EQ(std::vector<milliseconds>(pauses.begin() + pauses_before, pauses.end()), c.pauses);
    EXPECT_EQ(session_puts().size() - puts_before, c.put_count);
    // The 401 is answered by fetching a new token and repeating the session request: one token
    // request more, and two POSTs where one would do otherwise.
    if (c.what.starts_with("a refused token")) {
      EXPECT_EQ(google_.token_requests(), tokens_before + 1);
      EXPECT_EQ(google_.requests("POST", "/upload/drive/v3/files").size(), posts_before + 2);
    }
    // No attempt returned metadata here, so the id that is remembered can only come from the
    // probe's answer.
    if (c.what.starts_with("a probe")) {
      EXPECT_EQ(cached_drive_id(*client_->ids, remote, ItemKind::File), "done-by-probe");
    }
  }
}

// --- request bodies ------------------------------------------------------------------------------

struct Drained {
  // Pieces received before a failure stay here, so a test can check both what was delivered and
  // how it ended.
  std::vector<std::string> pieces;
  std::optional<Error> error;
};

// Pulls until the body gives an empty piece, which marks the end, or an error. The body is taken
// by value, so the coroutine's frame owns it for as long as it is being read.
asio::awaitable<Drained> drain(http::BodySource body) {
  Drained out;
  for (;;) {
    auto piece = co_await body();
    if (!piece) {
      out.error = piece.error();
      co_return out;
    }
    if (piece->empty()) co_return out;
    out.pieces.push_back(std::move(*piece));
  }
}

// Checks piece sizes, content and the counter for ranges inside, at and past the end of the file.
TEST_F(DriveUpload, FileRangeBodiesGiveExactlyTheRangeInPiecesAndCountThem) {
  const auto local = local_file("range.bin", 2 * PIECE + 100);
  struct Case {
    std::uint64_t offset, len;
    std::vector<std::uint64_t> pieces;
    bool shrank;
  };
  // In the last case PIECE + 100 bytes remain after the offset. The first whole piece is
  // delivered; the 100 bytes after it cannot fill the second piece and are not handed out before
  // the error.
  const Case cases[] = {
      {0, 0, {}, false},
      {0, PIECE, {PIECE}, false},
      {0, PIECE + 1, {PIECE, 1}, false},
      {7, PIECE + 1, {PIECE, 1}, false},    // a file longer than the range still sends the range
      {2 * PIECE + 100, 1, {}, true},         // at the end
      {3 * PIECE, 5, {}, true},                // past the end
      {PIECE, 2 * PIECE, {PIECE}, true},       // the file ends inside the range: what was read comes first
  };
  const std::string content = pattern(2 * PIECE + 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} len {}", c.offset, c.len));
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(12345);  // left from an earlier attempt
    auto body = file_range_body(rt_.executor(), local, c.offset, c.len, counter);
    // The counter must be zero as soon as the body exists, before the first piece is asked for.
    EXPECT_EQ(counter->load(), 0u);
    const Drained got = run(drain(std::move(body)));
    std::vector<std::uint64_t> sizes;
    std::string joined;
    for (const auto& p : got.pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, c.pieces);
    // The offset is clamped because substr throws when it starts past the end, as it would for 3 *
    // PIECE. Comparing to a bool keeps a mismatch from printing the whole content.
    EXPECT_TRUE(joined == content.substr(std::min<std::uint64_t>(c.offset, content.size()), joined.size()));
    EXPECT_EQ(counter->load(), joined.size());
    ASSERT_EQ(got.error.has_value(), c.shrank);
    if (c.shrank) {
      EXPECT_EQ(got.error->message, "file shrank while uploading");
    }
  }
  // A file that cannot be opened does not fail the making of the body; the error arrives when the
  // body is read.
  auto missing = run(drain(file_range_body(rt_.executor(), local.string() + ".gone", 0, 1, std::make_shared<std::atomic<std::uint64_t>>(0))));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message, "No such file or directory");
}

TEST_F(DriveUpload, AMemoryBodyHandsOutItsPiecesCountingEach) {
  for (const std::uint64_t len : {std::uint64_t(0), PIECE, PIECE + 1}) {
    SCOPED_TRACE(len);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(99);
    auto data = std::make_shared<const std::string>(pattern(len));
    const Drained got = run(drain(memory_body(data, counter)));
    std::string joined;
    for (const auto& p : got.pieces) {
      EXPECT_LE(p.size(), PIECE);
      joined += p;
    }
    // Division rounded up: 0 bytes give no piece, PIECE gives one and PIECE + 1 gives two.
    EXPECT_EQ(got.pieces.size(), (len + PIECE - 1) / PIECE);
    EXPECT_TRUE(joined == *data);
    EXPECT_EQ(counter->load(), len);
  }
}

// Where this process's descriptor of `path` stands, or none once no descriptor is open on it.
std::optional<std::uint64_t> read_position(const std::filesystem::path& path) {
  // The links under /proc/self/fd show resolved paths, so the target must be resolved too before
  // they are compared.
  const auto target = std::filesystem::canonical(path);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can be closed between the listing and this read. The error_code form then
    // yields an empty path, which does not match, instead of throwing.
    if (std::filesystem::read_symlink(fd.path(), ec) != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string key;
    std::uint64_t pos = 0;
    while (info >> key) {
      // The kernel's fdinfo text has the file offset after "pos:", which shows how far the reader
      // has got without any hook in it.
      if (key == "pos:" && info >> pos) return pos;
    }
  }
  return std::nullopt;
}

using quarn::testing::eventually;

// Watches the reader through its descriptor's offset: it must stop when the queue is full, move by
// one piece when one is taken, and close the file when the body is destroyed.
TEST_F(DriveUpload, AFullQueueHoldsTheReaderAndADroppedBodyEndsIt) {
  // More pieces than the queue and the reader can hold, so the reader cannot reach the end of the
  // file and close it on its own.
  const std::uint64_t pieces = DRIVE_BODY_QUEUE + 8;
  const auto local = local_file("queue.bin", pieces * PIECE);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // On the heap so that the test can destroy the body at a chosen moment.
  auto body = std::make_unique<http::BodySource>(file_range_body(rt_.executor(), local, 0, pieces * PIECE, counter));
  // Nobody takes a piece: the queue fills and the reader waits with one more piece in hand.
  const std::uint64_t held = (DRIVE_BODY_QUEUE + 1) * PIECE;
  ASSERT_TRUE(eventually([&] { return read_position(local) == held; }));
  // Reads the offset once more, to catch a reader that only passed through this position.
  EXPECT_EQ(read_position(local), held);
  auto first = run((*body)());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), PIECE);
  // The counter follows what was taken from the body, not what the reader has read ahead.
  EXPECT_EQ(counter->load(), PIECE);
  // One free slot lets the waiting piece in, and the reader then reads exactly one more.
  ASSERT_TRUE(eventually([&] { return read_position(local) == held + PIECE; }));
  // The request goes away: the reader stops at its next hand-over and closes the file.
  body.reset();
  EXPECT_TRUE(eventually([&] { return !read_position(local).has_value(); }));
}

}  // namespace
}  // namespace quarn::s3

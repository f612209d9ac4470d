// Downloads into a local file: progress, the declared size, and that an existing destination
// survives every way a download can end badly.

#include "cloud/download.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>

#include "cloud/tests/cloud_fixture.hpp"
#include "core/blocking_pool.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/h2_window_server.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::cloud {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::pattern_byte;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Drives downloads against local servers and checks the bytes that land in the destination, the
// progress pairs reported on the way and what is left on disk after a failure. `RecordingServer`
// picks its reply from the requested name, while the HTTP/2 and stalling servers cover paced
// bodies and a cancelled task. Generated bodies follow `pattern_byte`, so `pattern(n)` rebuilds
// the expected bytes and a whole-string compare with `slurp` shows a lost or shifted piece. The
// later tests call the piece reader, the piece writer and the two zip helpers directly, without
// the fixture.
std::string pattern(std::uint64_t n) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = pattern_byte(i);
  return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so a test for an
// empty file has to check existence separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pairs of bytes done and total, in the order reported. Held through a `shared_ptr` so the record
// can still be read after the download that fed it is gone.
struct Calls {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
};

// The callback owns a share of `calls`, so it may outlive the test's own pointer. Appending takes
// no lock: a test must not read `seen` while a callback can run.
ProgressFn recorder(std::shared_ptr<Calls> calls) {
  return std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [calls](std::uint64_t done, std::uint64_t total) { calls->seen.emplace_back(done, total); });
}

// Members are destroyed in reverse order: the temporary folder goes first, then the client, and
// the server last, so the client never outlives the server it was pointed at.
class DownloadTest : public test::CloudTest {
 protected:
  // The client is built here because its base URL needs the port the server was given. A failed
  // assertion in `SetUp` makes the test body not run.
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    client_ = client_for(fmt::format("http://127.0.0.1:{}/storage", server_.port()));
  }

  // Runs the coroutine to its end and hands back its result. The arguments are taken by value and
  // moved in, so the task does not depend on the caller's strings. Without a recorder the progress
  // function is null.
  CloudResult<void> download(std::string cloud_path, fs::path dest, ProgressFn progress = nullptr) {
    return run(download_to_path(std::move(progress), std::move(cloud_path), std::move(dest), client_));
  }

  // Searches the whole temporary folder rather than one path, so a leftover in a subfolder the
  // download created is found too.
  bool no_partials() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.path().string().ends_with(".partial")) return false;
    return true;
  }

  // The requested name selects the way the reply goes. A name without a branch of its own, such as
  // "big", gets 1 MiB with a declared length.
  RecordingServer server_{[](const RecordedRequest& r) {
    // Skips the five characters of `path=`: "/storage/file?path=big" gives "big". The value is
    // compared still encoded, which works because the names used here need no encoding.
    const auto path = r.target.substr(r.target.find("path=") + 5);
    RecordedReply reply;
    // Returns before `generated_bytes` is set, so the body stays empty.
    if (path == "empty") return reply;
    if (path == "missing") return RecordedReply{404, {}, R"({"error":"no such file"})"};
    if (path == "chunked") reply.chunked = true;
    // Stops after 300000 of 1048576 bytes, so the body falls short of its declared length.
    if (path == "cut") reply.cut_after = 300000;
    // The same cut without a declared length: the client has no byte count to compare with and
    // must notice that the chunked body never ended properly.
    if (path == "cut-chunked") {
      reply.chunked = true;
      reply.cut_after = 300000;
    }
    reply.generated_bytes = 1 << 20;
    return reply;
  }};
  CloudClient client_;
  quarn::testing::TempDir dir_;
};

TEST_F(DownloadTest, KnownLengthReportsEachPieceAgainstTheTotal) {
  auto calls = std::make_shared<Calls>();
  // Neither "a" nor "b" exists yet, so the download has to create the parent folders itself.
  const fs::path dest = fs::path(dir_.path()) / "a" / "b" / "file.bin";
  auto r = download("big", dest, recorder(calls));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(slurp(dest), pattern(1 << 20));
  ASSERT_FALSE(calls->seen.empty());
  // Starting from zero makes the strict comparison below also reject a first report of zero bytes.
  std::uint64_t prev = 0;
  for (auto [done, total] : calls->seen) {
    EXPECT_GT(done, prev);
    EXPECT_EQ(total, 1u << 20);
    prev = done;
  }
  // The last report must cover the whole body, otherwise a final piece went unreported.
  EXPECT_EQ(prev, 1u << 20);
  EXPECT_TRUE(no_partials());
  EXPECT_EQ(last_protocol(client_), "HTTP \u00b7 HTTP/1.1 [http1]");
  EXPECT_EQ(server_.requests().back().target, "/storage/file?path=big");
}

// A chunked reply carries no length, so progress passes 0 as the total and a caller must not
// divide by it.
TEST_F(DownloadTest, ChunkedReportsTotalZeroAndEmptyMakesAnEmptyFile) {
  auto calls = std::make_shared<Calls>();
  const fs::path dest = fs::path(dir_.path()) / "c.bin";
  ASSERT_TRUE(download("chunked", dest, recorder(calls)));
  EXPECT_EQ(slurp(dest), pattern(1 << 20));
  ASSERT_FALSE(calls->seen.empty());
  for (auto [done, total] : calls->seen) EXPECT_EQ(total, 0u);

  auto none = std::make_shared<Calls>();
  const fs::path empty = fs::path(dir_.path()) / "e.bin";
  ASSERT_TRUE(download("empty", empty, recorder(none)));
  // Checked apart from the size, because the file must be created even though no body byte arrives
  // to be written.
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
  // No bytes means no progress call at all, not a call with zero done.
  EXPECT_TRUE(none->seen.empty());
}

TEST_F(DownloadTest, AnHttp2BodyGoesToTheDiskInWholePieces) {
  // Frames come two at a time, so each read off the stream holds a few of them; the disk still
  // gets pieces of the lane's buffer size.
  testing::H2WindowServer server(2u << 20, std::chrono::milliseconds(0), {.paced = true});
  ASSERT_TRUE(server.ok()) << server.error();
  http::StreamClientOptions o;
  // The server's certificate comes from its own CA, which the client has to be given for the TLS
  // handshake to succeed.
  o.extra_root_pems = {server.ca_pem()};
  auto c = client_for(fmt::format("https://127.0.0.1:{}/storage", server.port()), o, CloudHttpMode::Auto);
  auto calls = std::make_shared<Calls>();
  const fs::path dest = fs::path(dir_.path()) / "h2.bin";
  auto r = run(download_to_path(recorder(calls), "big", dest, c));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(slurp(dest), pattern(2u << 20));
  // `Auto` leaves the protocol to negotiation, so this confirms that HTTP/2 was really used; over
  // another protocol the piece sizes below would prove nothing about it.
  EXPECT_NE(last_protocol(c).value_or("").find("HTTP/2"), std::string::npos);
  ASSERT_FALSE(calls->seen.empty());
  EXPECT_EQ(calls->seen.back().first, 2u << 20);
  // The difference between neighbouring reports is the size of one piece, with 0 standing before
  // the first. The last piece is left out since it holds whatever remains. Writing `i + 1 < size`
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < calls->seen.size(); ++i)
    EXPECT_GE(calls->seen[i].first - (i ? calls->seen[i - 1].first : 0), disk_piece_bytes(c)) << "piece " << i;
}

// The destination's folder must not appear either, so the status has to be known before anything
// is created on disk. The displayed error joins the status with the `error` text of the JSON body.
TEST_F(DownloadTest, ARefusalCreatesNothing) {
  const fs::path dest = fs::path(dir_.path()) / "new" / "x.bin";
  auto r = download("missing", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "404: no such file");
  EXPECT_EQ(cloud_error_status(r.error()), 404u);
  EXPECT_FALSE(fs::exists(dest.parent_path()));
}

TEST_F(DownloadTest, AnExistingFileSurvivesABrokenBodyAndSuccessReplacesIt) {
  const fs::path dest = fs::path(dir_.path()) / "keep.bin";
  for (const char* path : {"cut", "cut-chunked"}) {
    // Rewritten in each round so that both cases start from the same contents. The unnamed stream
    // closes at the end of the statement, which flushes the text before the download starts.
    std::ofstream(dest) << "precious";
    auto r = download(path, dest);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().display().starts_with("download: ")) << r.error().display();
    EXPECT_EQ(slurp(dest), "precious") << path;
    EXPECT_TRUE(no_partials()) << path;
  }
  // `dest` still holds the old text here, so this covers replacing a file and not just creating
  // one.
  ASSERT_TRUE(download("big", dest));
  EXPECT_EQ(slurp(dest), pattern(1 << 20));
}

TEST_F(DownloadTest, AFullDiskLeavesTheExistingFile) {
  if (!quarn::testing::running_as_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path mnt = fs::path(dir_.path()) / "small";
  fs::create_directories(mnt);
  // A 256 KiB file system cannot hold the 1 MiB body, so a write fails partway. Where mounting is
  // refused the test is skipped, not failed.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path dest = mnt / "keep.bin";
  std::ofstream(dest) << "precious";
  auto r = download("big", dest);
  ASSERT_FALSE(r);
  // The message names the destination the user asked for, not the temporary beside it.
  EXPECT_TRUE(r.error().display().starts_with("write " + dest.string() + ": ")) << r.error().display();
  EXPECT_EQ(slurp(dest), "precious");
  EXPECT_FALSE(fs::exists(zip_partial_path(dest)));
  ::umount2(mnt.c_str(), MNT_DETACH);
}

// A server that sends the head and the first 64 KiB of a 1 MiB body, then waits until released.
class StallingServer {
 public:
  // Serves a single connection. `fd_` and `port_` are set before the thread starts, since the
  // thread reads `fd_` at once.
  StallingServer() {
    fd_ = quarn::testing::listen_on_loopback(port_);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listening socket down before a client has connected.
      if (c < 0) return;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      // Declares 1048576 bytes but carries 65536, so the client keeps waiting for the rest while
      // the connection stays open.
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'x');
      (void)!::write(c, out.data(), out.size());
      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(c);
    });
  }
  // Setting the flag ends the sleep loop, and the shutdown wakes an `accept` that is still
  // waiting. The join comes before the close so that the thread cannot use a descriptor number
  // that has been closed.
  ~StallingServer() {
    released_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destroying thread and polled by the server thread, hence atomic.
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST_F(DownloadTest, ADroppedTaskRemovesItsTemporary) {
  StallingServer stall;
  http::StreamClientOptions small_pieces;
  // 16 KiB pieces divide the 65536 bytes sent into exactly four, the count the loop below waits
  // for.
  small_pieces.buffer_bytes = 16 << 10;
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", stall.port()), small_pieces);
  const fs::path dest = fs::path(dir_.path()) / "keep.bin";
  std::ofstream(dest) << "precious";
  auto calls = std::make_shared<Calls>();
  {
    // The inner scope decides when the task dies: destroying the context destroys the suspended
    // coroutine, and the destructors of its locals must remove the temporary. The client and the
    // server are declared outside and outlive it.
    asio::io_context io;
    asio::co_spawn(io, download_to_path(recorder(calls), "big", dest, c), asio::detached);
    // Run until the four pieces sent are on disk: the task then waits on the stalled socket, with
    // no write in flight, and is dropped with its context.
    while (calls->seen.size() < 4 && io.run_one_for(std::chrono::seconds(10))) {
    }
    // Fewer than four means that ten seconds passed without a handler to run, or that the task
    // ended early.
    ASSERT_EQ(calls->seen.size(), 4u);
    EXPECT_TRUE(fs::exists(zip_partial_path(dest)));
    // The last piece's write may still be on the blocking pool on a busy machine; its outcome is
    // handed to this context, which must still be there when it is.
    blocking_pool().wait_idle();
  }
  EXPECT_FALSE(fs::exists(zip_partial_path(dest)));
  EXPECT_EQ(slurp(dest), "precious");
}

// A download whose reader stops now and then, as one writing to a busy disk does, so the stream's
// buffer fills to its window: the storage the pieces keep for their parts stays near two pieces'
// worth however many bursts pass, instead of growing with them.
TEST(ReadBodyPiece, TheStorageItsPartsKeepStaysBoundedThroughBursts) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t BODY = 48ull << 20;
  testing::H2WindowServer server(BODY, 0ms);
  ASSERT_TRUE(server.ok()) << server.error();
  http::StreamClientOptions o;
  o.http2 = http::Http2::Fixed;
  o.extra_root_pems = {server.ca_pem()};
  auto client = http::StreamClient::create(o).value();
  const std::size_t want = o.buffer_bytes;
  // The lambda captures by reference and its coroutine reads those captures after suspending, so
  // the lambda and the locals must live until the coroutine ends. The blocking `get()` below
  // ensures that.
  auto read_all = [&]() -> asio::awaitable<Result<std::pair<std::uint64_t, std::size_t>>> {
    http::StreamRequest r;
    r.url = fmt::format("https://127.0.0.1:{}/w", server.port());
    auto res = co_await client.send(std::move(r));
    if (!res) co_return std::unexpected(res.error());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    BodyPiece pieces[2];
    std::uint64_t total = 0;
    std::size_t most_held = 0;
    for (std::size_t n = 0;; ++n) {
      // Two pieces take turns, so each one comes back with the part storage it kept from two
      // rounds earlier. That reuse is what the measurement is about.
      BodyPiece& piece = pieces[n % 2];
      // Every few pieces the reader waits until the server can send no more.
      for (int waited = 0; n % 8 == 7 && !server.held_back() && waited < 10000; ++waited) {
        // One wait lasts at least a millisecond, and the limit of 10000 waits keeps the test from
        // hanging once the server has sent its last byte and is never held back again.
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      auto read = co_await read_body_piece(*res, piece, want);
      if (!read) co_return std::unexpected(read.error());
      // An empty piece marks the end of the body, while a failure has already returned above.
      if (piece.empty()) co_return std::pair{total, most_held};
      total += piece.bytes;
      // Sums capacity rather than size, over both pieces and including parts not in use at the
      // moment, because kept storage is what could grow.
      std::size_t held = 0;
      for (const auto& p : pieces)
        for (const auto& part : p.parts) held += part.capacity();
      most_held = std::max(most_held, held);
    }
  };
  Runtime rt{2};
  auto got = asio::co_spawn(rt.executor(), read_all(), asio::use_future).get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->first, BODY);
  // Each piece keeps at most two pieces' worth plus the reads it had to cut down, which hold at
  // most two pieces' worth in all.
  EXPECT_LE(got->second, 8 * want) << "both pieces' parts together";
}

TEST(WriteBodyPiece, PartsLandInOrderAtTheOffset) {
  quarn::testing::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "piece.bin";
  struct Case {
    std::vector<std::size_t> parts;
    std::uint64_t offset;
  };
  // From no parts at all up to more than twice `MAX_PARTS`. The case without parts uses offset 0,
  // since with nothing written there would be no gap to expect.
  const std::vector<Case> cases = {
      {{}, 0},
      {{1}, 0},
      {{300000}, 7},
      {{1, 92000, 16384, 65536}, 1 << 20},
      {std::vector<std::size_t>(BodyPiece::MAX_PARTS, 4099), 3},
      // More parts than one write takes: written in turns.
      {std::vector<std::size_t>(BodyPiece::MAX_PARTS * 2 + 3, 517), 11},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok());
    BodyPiece piece;
    // The file starts empty, so writing at an offset leaves a gap that reads back as zero bytes.
    std::string expected(c.offset, '\0');
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      std::string part(c.parts[i], '\0');
      // Each part starts one letter after the previous one: part 0 begins "abc", part 1 "bcd".
      // Neighbouring parts written in the wrong order therefore change the result.
      for (std::size_t j = 0; j < part.size(); ++j) part[j] = static_cast<char>('a' + (i + j) % 26);
      expected += part;
      piece.parts.push_back(std::move(part));
      // `bytes` and `count` are kept by hand here and must agree with the parts in use.
      piece.bytes += c.parts[i];
    }
    piece.count = piece.parts.size();
    // A spare part beyond `count` is storage only and must not be written.
    piece.parts.emplace_back("spare");
    auto wrote = write_body_piece(fd.get(), piece, c.offset);
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(slurp(file), expected) << c.parts.size() << " parts";
  }
}

// Surrounding blanks and a leading plus are accepted; a sign below zero, inner blanks and trailing
// bytes are not. 18446744073709551615 is the largest 64-bit value, and one more is refused instead
// of wrapping to 0.
TEST(ZipTotalBytes, Table) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> rows[] = {
      {" 123 ", 123},
      {"+5", 5},
      {"\t7\t", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"12\x80", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, want] : rows) {
    // An unrelated header comes first, so the value has to be found by name and not by position.
    std::vector<http::Header> headers = {{"Content-Type", "application/zip"}};
    if (value) headers.push_back({"X-Quarn-Total", *value});
    auto r = zip_total_bytes(headers);
    if (want) {
      ASSERT_TRUE(r) << *value;
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r) << value.value_or("(none)");
      // A malformed value gives the same message as a missing header, so callers have one failure
      // to handle.
      EXPECT_EQ(r.error().display(), "download zip: the server sent no X-Quarn-Total");
    }
  }
}

// A destination without a usable file name gets "archive.zip" before the suffix, and ".." counts
// as having none: "dl/.." becomes "dl/../archive.zip.partial". The temporary stays in the
// destination's own folder.
TEST(ZipPartialPath, Table) {
  const std::pair<const char*, const char*> rows[] = {
      {"/home/u/photos.zip", "/home/u/photos.zip.partial"},
      {"photos.zip", "photos.zip.partial"},
      {"/", "/archive.zip.partial"},
      {"dl/", "dl/archive.zip.partial"},
      {"dl/..", "dl/../archive.zip.partial"},
  };
  for (auto [dest, partial] : rows) EXPECT_EQ(zip_partial_path(dest), fs::path(partial)) << dest;
}

}  // namespace
}  // namespace quarn::cloud

// ranged_download: range shapes and every way a range can go wrong against a scripted answerer (the
// recording server), where an existing destination must survive untouched; and round trips through
// s3rver over two lanes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/integrity.hpp"
#include "core/runtime.hpp"
#include "s3/multipart.hpp"
#include "s3/tests/held_replies.hpp"
#include "s3/tests/s3rver_lanes.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
// One range is 16 << 20 = 16777216 bytes. The stub finds the second range by this offset and the
// expected texts spell the number out, so all of them must change together with the piece size of
// ranged_download.
constexpr std::uint64_t MiB16 = 16u << 20;

// Compares names without regard to case. An absent field and an empty one both give an empty
// string.
std::string field(const testing::RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.fields)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          // The casts matter because tolower is undefined for negative char values.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return {};
}

// A file that cannot be opened reads as an empty string, so comparing the result with the old
// content also catches a destination that was deleted.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class Fault { None, Forbidden, WholeObject, Short, Cut };

// An object of `size` bytes whose second range (the first, for a cut connection) meets `fault`.
struct Stub {
  // Both fields are set after construction and read by the handler at each request, so a test must
  // fill them in before it starts a download.
  std::uint64_t size = 0;
  Fault fault = Fault::None;
  // Declared last, so the fields its handler reads through the captured pointer are initialised
  // before it and destroyed after it.
  testing::RecordingServer server{[this](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    if (r.target != "/bk/obj") return testing::RecordedReply{404, {}, ""};
    if (r.method == "HEAD") {
      reply.headers = {{"Content-Length", std::to_string(size)}};
      return reply;
    }
    const auto range = field(r, "range");
    std::uint64_t first = 0, last = 0;
    std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last);
    reply.status = 206;
    // Range ends are inclusive, hence the + 1: bytes=16777216-16777216 asks for one byte.
    reply.generated_bytes = last - first + 1;
    // Cut meets the range at offset 0, the other faults the one at 16777216. In the failure test
    // that second range is a single byte, too short to be cut after ten.
    if (first == (fault == Fault::Cut ? 0 : MiB16)) {
      switch (fault) {
        case Fault::None: break;
        case Fault::Forbidden: reply = {403, {}, "<Error><Code>AccessDenied</Code></Error>"}; break;
        // Assigning a whole reply discards the 206 and the length set above, so the length has to
        // be set again afterwards.
        case Fault::WholeObject: reply = {200, {}, ""}; reply.generated_bytes = size; break;
        // For the one-byte second range this leaves 0 bytes, which gives the expected "got 0 bytes
        // of 1".
        case Fault::Short: reply.generated_bytes -= 1; break;
        case Fault::Cut: reply.cut_after = 10; break;
      }
    }
    return reply;
  }};
};

class Download : public ::testing::Test {
 protected:
  LaneTransfer transfer(std::uint16_t port) {
    LaneTransfer t;
    t.profile.endpoint = fmt::format("http://127.0.0.1:{}", port);
    t.profile.bucket = "bk";
    t.profile.access_key = "AK";
    // With path style the bucket is part of the target, giving the "/bk/obj" that the stub
    // matches.
    t.profile.path_style = true;
    t.profile.allow_http = true;
    t.secret_key = "SK";
    t.parallelism = 2;
    // The callback holds a pointer to the fixture, so a transfer must not be used after the test
    // ends.
    t.progress = [this](std::uint64_t done, std::uint64_t total) { progress_.emplace_back(done, total); };
    return t;
  }
  Result<void> download(LaneTransfer t, const std::string& key, const std::string& dest) {
    // Runs the coroutine on the runtime's threads and blocks the test thread until it finishes; an
    // exception thrown inside would come out of get().
    return asio::co_spawn(rt_.executor(), ranged_download(std::move(t), key, dest), asio::use_future).get();
  }

  testing::TempDir dir_{"quarn-dl"};
  Runtime rt_{2};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(Download, RangesCoverTheObjectIn16MiBPieces) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> ranges;
  };
  // The sizes sit on the edges: an empty object needs no GET at all, an exact 16 MiB must not
  // produce an empty second range, and one byte more adds a range of one byte.
  const Case cases[] = {
      {0, {}},
      {MiB16, {"bytes=0-16777215"}},
      {MiB16 + 1, {"bytes=0-16777215", "bytes=16777216-16777216"}},
  };
  for (const auto& c : cases) {
    Stub stub;
    stub.size = c.size;
    ASSERT_TRUE(stub.server.ok()) << stub.server.error();
    // The fixture serves the whole loop, so reports from the previous size have to go.
    progress_.clear();
    // Nothing has made sub/dir before the first case, so the download must create it; later cases
    // replace the earlier output.
    const auto dest = dir_.path() + "/sub/dir/out.bin";
    auto done = download(transfer(stub.server.port()), "obj", dest);
    ASSERT_TRUE(done) << done.error().message;
    std::vector<std::string> ranges;
    for (auto& r : stub.server.requests())
      if (r.method == "GET") ranges.push_back(field(r, "range"));
    // Two ranges may be in flight and arrive in either order. Sorting as text is enough here,
    // since the first offsets begin with 0 and 1.
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, c.ranges) << c.size;
    EXPECT_EQ(std::filesystem::file_size(dest), c.size);
    EXPECT_FALSE(std::filesystem::exists(dest + ".partial"));
    // back() needs at least one report, and the last must be complete. The empty object gets
    // exactly one, (0, 0).
    EXPECT_EQ(progress_.back(), std::make_pair(c.size, c.size));
    if (c.size == 0) {
      EXPECT_EQ(progress_.size(), 1u);
    }
  }
}

TEST_F(Download, AFailedRangeLeavesTheOldFileAndNoTemporary) {
  struct Case {
    Fault fault;
    std::string message;  // empty: any text
  };
  const Case cases[] = {
      {Fault::Forbidden, "get range 16777216-16777216: 403 Forbidden"},
      {Fault::WholeObject, "get range 16777216-16777216: expected 206, got 200 OK"},
      {Fault::Short, "get range 16777216-16777216: got 0 bytes of 1"},
      {Fault::Cut, ""},
  };
  for (const auto& c : cases) {
    Stub stub;
    // The object splits into 0-16777215 and the single byte 16777216-16777216, the range named in
    // the expected messages.
    stub.size = MiB16 + 1;
    stub.fault = c.fault;
    ASSERT_TRUE(stub.server.ok()) << stub.server.error();
    const auto dest = dir_.path() + "/keep.bin";
    // Written afresh for each fault, so every case starts with a destination that could be
    // damaged.
    std::ofstream(dest, std::ios::binary) << "the old file";
    auto done = download(transfer(stub.server.port()), "obj", dest);
    ASSERT_FALSE(done) << static_cast<int>(c.fault);
    if (!c.message.empty()) {
      EXPECT_EQ(done.error().message, c.message);
    }
    EXPECT_EQ(read_whole(dest), "the old file");
    EXPECT_FALSE(std::filesystem::exists(dest + ".partial"));
  }
}

TEST_F(Download, AMissingObjectCreatesNothing) {
  Stub stub;
  ASSERT_TRUE(stub.server.ok());
  const auto dest = dir_.path() + "/none.bin";
  // The stub answers any target but /bk/obj with 404, so the HEAD already fails and neither the
  // destination nor its temporary may appear.
  auto done = download(transfer(stub.server.port()), "missing", dest);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "head missing: 404 Not Found");
  EXPECT_EQ(done.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(dest + ".partial"));
}

class DownloadAgainstS3rver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without a working s3rver
    // reports a skip and not a failure.
    if (!server_.ok()) GTEST_SKIP() << server_.error();
  }
  LaneTransfer transfer() const { return testing::s3rver_lane_transfer(server_); }
  testing::S3rver server_;
  testing::TempDir dir_{"quarn-dl-s3rver"};
  testing::TempDir root_{"quarn-dl-root"};
  // Takes its path from root_, so it must stay declared after it.
  testing::ScopedEnv env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  Runtime rt_{2};
};

TEST_F(DownloadAgainstS3rver, UploadedFilesComeBackByteForByteOverBothLanes) {
  auto hash = [](std::string_view s) { return blake3_hash({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); };
  // The larger size is 33555209 bytes: two full ranges and a last one of 777.
  for (std::uint64_t size : {std::uint64_t(0), 2 * MiB16 + 777}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    const auto path = dir_.path() + "/up.bin";
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    auto up = asio::co_spawn(rt_.executor(), multipart_upload(transfer(), path, "o/f.bin"), asio::use_future).get();
    ASSERT_TRUE(up) << up.error().message;

    const auto dest = dir_.path() + "/down.bin";
    // For the empty object, any of this text left behind would show as a wrong size.
    std::ofstream(dest, std::ios::binary) << "an older file that is replaced";
    auto t = transfer();
    auto down = asio::co_spawn(rt_.executor(), ranged_download(t, "o/f.bin", dest), asio::use_future).get();
    ASSERT_TRUE(down) << down.error().message;
    const auto got = read_whole(dest);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(hash(got) == hash(content)) << size;
    // The counters are reached through pointers, so t still sees what the download added. Only the
    // sum is fixed; how the ranges fall between the lanes is not.
    EXPECT_EQ(t.counters[0]->load() + t.counters[1]->load(), size);
    EXPECT_FALSE(std::filesystem::exists(dest + ".partial"));
  }
}

}  // namespace
}  // namespace quarn::s3

namespace quarn::s3 {
namespace {

// Answers HEAD with a five-byte object, then sends two bytes of a range and goes silent.
class SilentServer {
 public:
  SilentServer() {
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, which port() then reads back.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // Checked after accept returns, because the destructor's own connection arrives as an
        // ordinary client.
        if (ec || stop_) return;
        for (;;) {
          std::string head;
          char c;
          while (!head.ends_with("\r\n\r\n") && asio::read(s, asio::buffer(&c, 1), ec) == 1) head += c;
          if (ec) break;
          if (head.starts_with("HEAD")) {
            asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")), ec);
            continue;
          }
          // Five bytes are promised and two sent, so the client is left waiting for three more.
          asio::write(s, asio::buffer(std::string("HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nab")), ec);
          // Keeping the socket open is what makes this a stall; letting it be destroyed would
          // close the connection and test a cut instead.
          held_.push_back(std::move(s));
          break;
        }
      }
    });
  }
  ~SilentServer() {
    // A connection of our own wakes the blocking accept.
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  // Declared after io_, so these sockets are destroyed before the context they belong to.
  std::vector<asio::ip::tcp::socket> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Download, ARangeThatStopsMovingFailsAndLeavesTheOldFile) {
  SilentServer server;
  auto t = transfer(server.port());
  // Shortened to keep the test quick. The expected message still says 2 minutes, so its wording
  // does not follow this value.
  t.stall_limit = std::chrono::milliseconds(300);
  const auto dest = dir_.path() + "/stalled.bin";
  std::ofstream(dest, std::ios::binary) << "the old file";
  auto done = download(t, "obj", dest);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(done.error().message, "get range 0-4: stalled (no bytes for 2 minutes)");
  EXPECT_EQ(read_whole(dest), "the old file");
  EXPECT_FALSE(std::filesystem::exists(dest + ".partial"));
}

}  // namespace
}  // namespace quarn::s3

namespace quarn::s3 {
namespace {

// Each range is held until three are outstanding (or every range has been asked for), so a client
// that ever had a fourth out would be seen with four.
TEST_F(Download, ParallelismThreeOverTenRangesNeverHasFourOutstanding) {
  constexpr std::uint64_t ranges = 10;
  // Nine full ranges and a tenth of one byte.
  const std::uint64_t size = (ranges - 1) * MiB16 + 1;
  testing::HeldReplies held;
  std::uint64_t outstanding = 0, most = 0, asked = 0;  // under `held`
  testing::RecordingServer server([&](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    if (r.method == "HEAD") {
      reply.headers = {{"Content-Length", std::to_string(size)}};
      return reply;
    }
    held.update([&] {
      ++asked;
      most = std::max(most, ++outstanding);
    });
    // The second condition lets the last ranges through: once all ten are asked for, no further
    // request can bring the count back to three.
    held.wait([&] { return outstanding >= 3 || asked == ranges; });
    held.update([&] { --outstanding; });
    std::uint64_t first = 0, last = 0;
    std::sscanf(field(r, "range").c_str(), "bytes=%lu-%lu", &first, &last);
    reply.status = 206;
    reply.generated_bytes = last - first + 1;
    return reply;
  });
  // Declared after the server, so its destructor runs first, while handlers may still be waiting.
  testing::ReleaseOnExit release{held};
  ASSERT_TRUE(server.ok()) << server.error();
  auto t = transfer(server.port());
  t.parallelism = 3;
  auto done = download(t, "obj", dir_.path() + "/ten.bin");
  ASSERT_TRUE(done) << done.error().message;
  held.update([&] {
    EXPECT_EQ(asked, ranges);
    // Exact on purpose: four would break the limit, and fewer than three would mean the ranges did
    // not overlap as asked.
    EXPECT_EQ(most, 3u);
  });
  EXPECT_EQ(std::filesystem::file_size(dir_.path() + "/ten.bin"), size);
}

}  // namespace
}  // namespace quarn::s3

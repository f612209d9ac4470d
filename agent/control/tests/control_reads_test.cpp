// The control stream's one reader taken in turns: a frame read for a turn that ended goes to the
// next turn once, and no second read ever starts beside the outstanding one. On a control stream
// the test feeds by hand, without sockets.

#include "agent/control/control_reads.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/control/control_records.hpp"
#include "agent/send/send.hpp"
#include "agent/send/send_file.hpp"
#include "transport/tests/null_conn.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using quarn::testing::run_on;

std::vector<std::uint8_t> frame_bytes(std::uint8_t kind, std::string_view body) {
  std::vector<std::uint8_t> out{kind};
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The receiving half of a control stream that the test feeds a frame at a time. A read that starts
// while another one waits is noted and fails, so a second reader can neither hang the test nor
// take bytes meant for the first.
class FedRecv {
 public:
  void frame(std::uint8_t kind, std::string_view body) { chunks_.push(frame_bytes(kind, body)); }
  void end() { chunks_.push({}); }
  bool overlapped() const {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) {
    {
      std::lock_guard lock(mu_);
      if (reading_) {
        overlapped_ = true;
        co_return io_fail(IoErrorKind::Other, "a second read of the control stream");
      }
      reading_ = true;
    }
    IoResult<std::size_t> n = co_await read_some(buf);
    std::lock_guard lock(mu_);
    reading_ = false;
    co_return n;
  }

 private:
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (ended_) co_return 0;
    if (pending_.empty()) {
      std::optional<std::vector<std::uint8_t>> next = chunks_.try_next();
      if (!next) {
        auto waiting = chunks_.next();
        next = co_await std::move(waiting);
      }
      if (!next || next->empty()) {
        ended_ = true;
        co_return 0;
      }
      pending_.assign(next->begin(), next->end());
    }
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  mutable std::mutex mu_;
  bool reading_ = false;
  bool overlapped_ = false;
  bool ended_ = false;
  std::deque<std::uint8_t> pending_;
  EventChannel<std::vector<std::uint8_t>> chunks_;
};

// What a stream hands out: a half that reads from a shared FedRecv.
struct FedHalf final : DataRecvStream {
  std::shared_ptr<FedRecv> fed;
  explicit FedHalf(std::shared_ptr<FedRecv> f) : fed(std::move(f)) {}
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_return co_await fed->read(buf);
  }
};

struct SinkSend final : DataStream {
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override { co_return data.size(); }
  boost::asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  boost::asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> b) override {
    std::size_t n = 0;
    for (const ByteView& v : b) n += v.size();
    co_return n;
  }
  bool is_write_vectored() const override { return true; }
  boost::asio::awaitable<IoResult<void>> finish() override { co_return IoResult<void>{}; }
};

// Lets every task that can run now run, on a one-thread runtime.
boost::asio::awaitable<void> let_others_run() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 16; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

std::optional<std::uint8_t> kind_of(const std::optional<ControlRead>& read) {
  if (!read || !read->frame) return std::nullopt;
  return read->frame->kind;
}

TEST(ControlReads, FrameOfAnEndedTurnGoesToTheNextTurnOnce) {
  // When the frame comes, measured against the first turn's end and the second turn's request.
  enum class Arrives { BeforeTheTurnEnds, BetweenTheTurns, AfterTheNextRequest };
  const Arrives cases[] = {Arrives::BeforeTheTurnEnds, Arrives::BetweenTheTurns, Arrives::AfterTheNextRequest};
  for (const Arrives when : cases) {
    SCOPED_TRACE(static_cast<int>(when));
    Runtime rt(1);
    auto fed = std::make_shared<FedRecv>();
    auto reads = std::make_shared<ControlReads>(std::make_shared<FedHalf>(fed));
    run_on(rt, [&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto first = std::make_unique<EventChannel<ControlRead>>();
      reads->request(ex, taker_into(*first));
      if (when == Arrives::BeforeTheTurnEnds) {
        fed->frame(FRAME_SELECT, "{}");
        co_await let_others_run();  // the frame now waits in the first turn's channel, untaken
      }
      end_turn(*reads, *first);
      EXPECT_FALSE(first->try_next());
      first.reset();
      if (when == Arrives::BetweenTheTurns) {
        fed->frame(FRAME_SELECT, "{}");
        co_await let_others_run();
      }
      EventChannel<ControlRead> second;
      reads->request(ex, taker_into(second));
      if (when == Arrives::AfterTheNextRequest) fed->frame(FRAME_SELECT, "{}");
      auto got = second.next();
      EXPECT_EQ(kind_of(co_await std::move(got)), FRAME_SELECT);

      // The next request reads on: the frame after it, not the same one again.
      fed->frame(FRAME_SPEED_TEST, "{}");
      reads->request(ex, taker_into(second));
      auto after = second.next();
      EXPECT_EQ(kind_of(co_await std::move(after)), FRAME_SPEED_TEST);
      EXPECT_FALSE(second.try_next());
    }());
    EXPECT_FALSE(fed->overlapped());
  }
}

TEST(ControlReads, InLineReadsTakeTheFrameLeftOver) {
  Runtime rt(1);
  auto fed = std::make_shared<FedRecv>();
  auto reads = std::make_shared<ControlReads>(std::make_shared<FedHalf>(fed));
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      EventChannel<ControlRead> turn;
      reads->request(ex, taker_into(turn));
      end_turn(*reads, turn);
    }
    fed->frame(FRAME_RESUME_STATE, "{}");
    fed->end();
    auto first = co_await reads->next();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->kind, FRAME_RESUME_STATE);
    auto second = co_await reads->next();
    EXPECT_FALSE(second.has_value());  // the end of the stream, once the fed frame was taken
  }());
  EXPECT_FALSE(fed->overlapped());
}

// --- The session and a file whose workers fail, on the fed control stream.

// The control stream is the fed one; data streams never open, so every worker fails.
struct FedConn final : quarn::testing::NullConn {
  std::shared_ptr<FedRecv> fed;
  boost::asio::awaitable<Result<BiStream>> open_bi() const override {
    co_return BiStream{std::make_unique<SinkSend>(), std::make_unique<FedHalf>(fed)};
  }
  boost::asio::awaitable<Result<PlacedBiStream>> open_bi_any() const override {
    co_return fail(ErrorKind::Other, "no streams here");
  }
};

TEST(ControlReads, FrameAfterAWorkerFailureReachesTheSenderLoopOnce) {
  Runtime rt(1);
  auto fed = std::make_shared<FedRecv>();
  auto conn = std::make_shared<FedConn>();
  conn->fed = fed;
  auto catalog = new_shared_catalog();
  {
    FileManifest m;
    m.name = "a.bin";
    m.size = 4096;
    m.chunk_size = 1024;
    m.chunk_count = 4;
    std::lock_guard lock(catalog->entries_mutex);
    catalog->catalog_entries.push_back(HashedEntry{catalog->next_key++, nullptr, m});
  }
  const std::string select_all = encode_select(Select{{}, true, {}});
  std::optional<Error> file_failure;
  int later_files = 0;

  SenderArgs args;
  args.session.conn = conn;
  args.session.peer_mobile = true;  // a broken path keeps the session waiting for the next selection
  args.catalog = catalog;
  args.progress = std::make_shared<ProgressMeter>();
  args.room_code = "r";
  args.hooks.send_file = [&](FileSend f) -> boost::asio::awaitable<Result<void>> {
    if (file_failure) {
      ++later_files;
      fed->end();
      co_return Result<void>{};
    }
    Result<void> r = co_await send_file_blocks(std::move(f), SendFileOptions{});
    if (!r) file_failure = r.error();
    // Sent while the file's last control read is still outstanding.
    fed->frame(FRAME_SELECT, select_all);
    co_return r;
  };
  fed->frame(FRAME_SELECT, select_all);
  fed->frame(FRAME_RESUME_STATE, R"({"haveBitmap":null})");

  Result<void> ended = fail(ErrorKind::Other, "not run");
  run_on(rt, [&]() -> boost::asio::awaitable<void> { ended = co_await run_sender(std::move(args)); }());
  ASSERT_TRUE(file_failure);
  EXPECT_EQ(file_failure->kind, ErrorKind::ConnectionLost);
  EXPECT_EQ(later_files, 1);
  EXPECT_TRUE(ended) << ended.error().message;
  EXPECT_FALSE(fed->overlapped());
}

}  // namespace
}  // namespace quarn

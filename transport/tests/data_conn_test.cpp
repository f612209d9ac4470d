// The connection interface's defaults and the counted sending half.

#include <gtest/gtest.h>

#include "transport/data_conn.hpp"
#include "transport/tests/memory_stream.hpp"
#include "transport/tests/null_conn.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using testing::run;

// Only a view: the text must outlive it, as the string literals used here do.
ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A sending half over memory that takes at most `max_write` bytes per call and can be made to fail.
class MemorySend final : public DataStream {
 public:
  std::string written;
  std::size_t max_write = 1 << 20;
  bool failing = false;

  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    // Checked before anything is appended, so a failed write leaves the stored text unchanged.
    if (failing) co_return io_fail(IoErrorKind::BrokenPipe, "broken");
    const std::size_t n = std::min(data.size(), max_write);
    written.append(reinterpret_cast<const char*>(data.data()), n);
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> b) override {
    // One buffer per call at most. If all are empty, an empty view is written and the result is 0.
    co_return co_await write(first_non_empty(b));
  }
  bool is_write_vectored() const override { return false; }
  asio::awaitable<IoResult<void>> finish() override { co_return IoResult<void>{}; }
};

class MemoryRecv final : public DataRecvStream {
 public:
  // Zero bytes read means the end of the stream, so this half is empty from the start.
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
};

// Provides only the required operations.
class BareConn final : public testing::NullConn {
 public:
  // Mutable because open_bi is const and still has to count its calls.
  mutable int opened = 0;
  asio::awaitable<Result<BiStream>> open_bi() const override {
    ++opened;
    co_return BiStream{std::make_unique<MemorySend>(), std::make_unique<MemoryRecv>()};
  }
};

TEST(DataConn, DefaultsOfAConnectionWithoutSubflows) {
  BareConn conn;
  EXPECT_TRUE(conn.subflows().empty());
  EXPECT_EQ(conn.subflow_count(), 1u);
  conn.prepare_lanes(4);
  // Slots 3 and 5 do not exist on a connection with one subflow; the default ignores the number
  // and reports slot 0.
  for (std::size_t slot : {0u, 3u, 5u}) {
    auto placed = run(conn.open_bi_on(slot));
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->slot, 0u);
    EXPECT_TRUE(placed->send && placed->recv);
  }
  auto any = run(conn.open_bi_any());
  ASSERT_TRUE(any);
  EXPECT_EQ(any->slot, 0u);
  // Three calls of open_bi_on and one of open_bi_any.
  EXPECT_EQ(conn.opened, 4);  // every path opens through open_bi
}

TEST(CountedStream, CountsAcceptedBytesOnly) {
  auto inner = std::make_unique<MemorySend>();
  // Taken before the move hands ownership to counted; it stays valid as long as counted holds the
  // stream.
  MemorySend* mem = inner.get();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  CountedStream counted(std::move(inner), counter);
  EXPECT_EQ(run(counted.write(bytes("hello"))), 5u);
  EXPECT_EQ(run(counted.write(bytes(", world"))), 7u);
  EXPECT_EQ(counter->load(), 12u);
  mem->max_write = 2;
  // Two of the three bytes are taken, so the counter goes from 12 to 14.
  EXPECT_EQ(run(counted.write(bytes("abc"))), 2u);  // a partial write counts what was taken
  EXPECT_EQ(counter->load(), 14u);
  mem->failing = true;
  // Nothing was accepted, so the four bytes of the failed write must not reach the counter.
  EXPECT_FALSE(run(counted.write(bytes("lost"))));
  EXPECT_EQ(counter->load(), 14u);
  EXPECT_FALSE(counted.is_write_vectored());
}

TEST(CountedStream, VectoredWriteTakesTheFirstNonEmptyBuffer) {
  auto inner = std::make_unique<MemorySend>();
  MemorySend* mem = inner.get();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  CountedStream counted(std::move(inner), counter);
  const ByteView bufs[] = {ByteView{}, bytes("abc"), bytes("def")};
  // Three of the six bytes offered: "def" is left for the caller to send again, and the counter
  // follows the bytes taken, not those offered.
  EXPECT_EQ(run(counted.write_vectored(bufs)), 3u);
  EXPECT_EQ(mem->written, "abc");
  EXPECT_EQ(counter->load(), 3u);
  const ByteView none[] = {ByteView{}, ByteView{}};
  // With nothing to send the call succeeds with 0 and is not an error.
  EXPECT_EQ(run(counted.write_vectored(none)), 0u);
}

}  // namespace
}  // namespace quarn

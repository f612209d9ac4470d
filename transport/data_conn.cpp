#include "transport/data_conn.hpp"

namespace quarn {

namespace asio = boost::asio;

asio::awaitable<Result<PlacedBiStream>> DataConn::open_bi_any() const {
  auto bi = co_await open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return PlacedBiStream{std::move(bi->send), std::move(bi->recv), 0};
}

asio::awaitable<Result<PlacedBiStream>> DataConn::open_bi_on(std::size_t slot) const {
  (void)slot;
  co_return co_await open_bi_any();
}

ByteView first_non_empty(std::span<const ByteView> buffers) {
  for (const ByteView& b : buffers)
    if (!b.empty()) return b;
  return {};
}

asio::awaitable<IoResult<void>> write_all_kept(DataStream& out, ByteView data, std::shared_ptr<const void> kept) {
  while (!data.empty()) {
    // Named: g++ 12 destroys temporaries inside a co_await expression twice.
    auto writing = out.write_kept(data, kept);
    IoResult<std::size_t> n = co_await std::move(writing);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    if (*n > data.size()) co_return io_fail(IoErrorKind::Other, "stream accepted more bytes than given");
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> CountedStream::write(ByteView data) {
  auto n = co_await inner_->write(data);
  if (n) counter_->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> CountedStream::write_kept(ByteView data, std::shared_ptr<const void> kept) {
  auto writing = inner_->write_kept(data, std::move(kept));
  auto n = co_await std::move(writing);
  if (n) counter_->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<IoResult<void>> CountedStream::flush() { co_return co_await inner_->flush(); }
asio::awaitable<IoResult<void>> CountedStream::shutdown() { co_return co_await inner_->shutdown(); }
asio::awaitable<IoResult<void>> CountedStream::finish() { co_return co_await inner_->finish(); }

asio::awaitable<IoResult<std::size_t>> CountedStream::write_vectored(std::span<const ByteView> buffers) {
  const ByteView first = first_non_empty(buffers);
  if (first.empty()) co_return std::size_t{0};
  co_return co_await write(first);
}

}  // namespace quarn

/*
 * Supplies the default behaviour of connections and the helpers that stream carriers share for
 * writing. The stream-opening defaults chain through virtual calls, from open_bi_on to open_bi_any
 * to open_bi, so overriding a lower one also changes those above it. CountedStream passes each
 * operation to its wrapped half and adds up the bytes that half accepted.
 */
#include "transport/data_conn.hpp"

#include "transport/frame.hpp"
#include "transport/quic_connection.hpp"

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

std::optional<Error> DataConn::close_error() const {
  if (auto quic = quic_connection()) return quic->close_error();
  return std::nullopt;
}

ByteView first_non_empty(std::span<const ByteView> buffers) {
  for (const ByteView& b : buffers)
    if (!b.empty()) return b;
  return {};
}

// The adapter gives write_all the plain write it calls, and passes a copy of the holder each time
// because one write may take only part of the data. `out` is held by reference and must outlive
// the task.
asio::awaitable<IoResult<void>> write_all_kept(DataStream& out, ByteView data, std::shared_ptr<const void> kept) {
  // write_all's loop and failures, each write handing the same holder on.
  struct KeptWrites {
    DataStream& out;
    std::shared_ptr<const void> kept;
    asio::awaitable<IoResult<std::size_t>> write(ByteView bytes) { return out.write_kept(bytes, kept); }
  };
  KeptWrites stream{out, std::move(kept)};
  // Named: g++ 12 destroys temporaries inside a co_await expression twice.
  auto writing = write_all(stream, data);
  co_return co_await std::move(writing);
}

asio::awaitable<IoResult<std::size_t>> CountedStream::write(ByteView data) {
  auto n = co_await inner_->write(data);
  // Counts what was accepted, not what was offered: 400 taken of 1000 adds 400, and a failed write
  // adds nothing. Relaxed order is enough for a total that publishes no other data.
  if (n) counter_->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

// Without this override the base version would fall back to write and drop the holder, losing the
// copy-free path.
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
  // Goes through this class's own write, so the bytes are counted once.
  co_return co_await write(first);
}

}  // namespace quarn

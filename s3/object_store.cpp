/*
 * Default behaviour for stores and streams with nothing better: next_into() over next(), an abort
 * that succeeds at once, and a rename made of copy and remove.
 */
#include "s3/object_store.hpp"

namespace quarn::s3 {

boost::asio::awaitable<Result<std::size_t>> ChunkStream::next_into(std::string& out) {
  auto piece = co_await next();
  if (!piece) co_return std::unexpected(std::move(piece.error()));
  out += *piece;
  co_return piece->size();
}

boost::asio::awaitable<Result<void>> ObjectStore::abort_multipart(std::string, std::string) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> rename_by_copy(ObjectStore& store, std::string from, std::string to) {
  // Without this branch, removing `from` would delete the object just copied.
  if (from == to) {
    auto h = co_await store.head(from);
    if (!h) co_return std::unexpected(h.error());
    co_return Result<void>{};
  }
  auto copied = co_await store.copy(from, to);
  if (!copied) co_return copied;
  co_return co_await store.remove(std::move(from));
}

}  // namespace quarn::s3

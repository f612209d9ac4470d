#include "s3/gdrive_upload_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

Error io_error(int err) { return Error(ErrorKind::Io, std::strerror(err)); }

// Fills a piece of `size` bytes from the descriptor's position.
Result<std::string> fill_piece(int fd, std::size_t size) {
  std::string piece(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::read(fd, piece.data() + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) return fail(ErrorKind::Io, std::string(FILE_SHRANK));
    have += static_cast<std::size_t>(n);
  }
  return piece;
}

// Closes the channel when the last copy of the body goes, which stops the reader's next send.
struct ChannelCloser {
  explicit ChannelCloser(std::shared_ptr<PieceChannel> q) : queue(std::move(q)) {}
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;
  // A close alone leaves a waiting send waiting; the cancel wakes it first.
  ~ChannelCloser() {
    queue->cancel();
    queue->close();
  }
  std::shared_ptr<PieceChannel> queue;
};

// The coroutines take their state by value: the body's function object may move while they wait.
asio::awaitable<Result<std::string>> next_queued(std::shared_ptr<ChannelCloser> closer, SharedCounter counter,
                                                 std::shared_ptr<bool> ended) {
  if (*ended) co_return std::string();
  auto [ec, item] = co_await closer->queue->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Io, "the file reader ended early");
  if (!item || item->empty()) *ended = true;
  if (item) counter->fetch_add(item->size());
  co_return std::move(item);
}

asio::awaitable<Result<std::string>> next_in_memory(std::shared_ptr<const std::string> data, SharedCounter counter,
                                                    std::shared_ptr<std::size_t> position, std::size_t piece) {
  const std::size_t at = *position;
  const std::size_t n = std::min(piece, data->size() - at);
  *position = at + n;
  counter->fetch_add(n);
  co_return data->substr(at, n);
}

}  // namespace

asio::awaitable<void> read_file_range(std::filesystem::path path, std::uint64_t offset, std::uint64_t len,
                                      std::shared_ptr<PieceChannel> queue) {
  const auto send = [&](Result<std::string> item) -> asio::awaitable<bool> {
    auto [ec] = co_await queue->async_send(boost::system::error_code{}, std::move(item),
                                           asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto file = std::make_shared<UniqueFd>();
  // Named, not temporaries: g++ 12 destroys temporaries inside a coroutine's full expression twice.
  auto open_at = [file, path, offset]() -> Result<void> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    *file = UniqueFd(fd);
    // A position past the end is allowed: the first read then finds the shortfall.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(io_error(errno));
    return {};
  };
  auto opened = co_await spawn_blocking(std::move(open_at));
  if (!opened) {
    Result<std::string> failed = std::unexpected(std::move(opened.error()));
    co_await send(std::move(failed));
    co_return;
  }
  std::uint64_t remaining = len;
  while (remaining > 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, DRIVE_BODY_PIECE));
    auto fill = [file, size] { return fill_piece(file->get(), size); };
    auto piece = co_await spawn_blocking(std::move(fill));
    if (!piece) {
      co_await send(std::move(piece));
      co_return;
    }
    remaining -= size;
    if (!co_await send(std::move(piece))) co_return;
  }
  file->reset();
  Result<std::string> end = std::string();
  co_await send(std::move(end));
}

http::BodySource file_range_body(const asio::any_io_executor& ex, std::filesystem::path path, std::uint64_t offset,
                                 std::uint64_t len, SharedCounter counter) {
  counter->store(0);
  auto queue = std::make_shared<PieceChannel>(ex, DRIVE_BODY_QUEUE);
  asio::co_spawn(ex, read_file_range(std::move(path), offset, len, queue), asio::detached);
  auto closer = std::make_shared<ChannelCloser>(std::move(queue));
  auto ended = std::make_shared<bool>(false);
  return [closer, counter, ended] { return next_queued(closer, counter, ended); };
}

http::BodySource memory_body(std::shared_ptr<const std::string> data, SharedCounter counter, std::size_t piece) {
  counter->store(0);
  auto position = std::make_shared<std::size_t>(0);
  return [data = std::move(data), counter, position, piece] { return next_in_memory(data, counter, position, piece); };
}

}  // namespace quarn::s3

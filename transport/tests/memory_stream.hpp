#pragma once
// An in-memory byte stream for codec tests and benchmarks: reads come from a buffer (optionally a few
// bytes at a time, optionally failing the test when read past a fence), writes are recorded with the
// address they came from.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "transport/io_error.hpp"

namespace quarn::testing {

namespace asio = boost::asio;

struct MemoryStream {
  std::vector<std::uint8_t> input;
  std::size_t pos = 0;
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  std::size_t fence = std::numeric_limits<std::size_t>::max();  // reading from here on fails the test
  std::size_t largest_read = 0;  // the largest buffer a read was asked to fill

  struct Write {
    const std::uint8_t* data;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Write> writes;
  std::size_t max_write = std::numeric_limits<std::size_t>::max();

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) {
    largest_read = std::max(largest_read, buf.size());
    if (pos >= fence && !buf.empty()) {
      ADD_FAILURE() << "stream read past byte " << fence;
      co_return io_fail(IoErrorKind::Other, "read past fence");
    }
    const std::size_t n = std::min({buf.size(), input.size() - pos, max_read});
    if (n > 0) std::memcpy(buf.data(), input.data() + pos, n);
    pos += n;
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), max_write);
    writes.push_back({buf.data(), std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))});
    co_return n;
  }

  std::vector<std::uint8_t> written() const {
    std::vector<std::uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
  }
};

// Runs one awaitable to completion on a private io_context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace quarn::testing

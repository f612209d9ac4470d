#pragma once
// The framing of a chunked HTTP/1.1 body: the size line before each chunk's data, the line end
// after it, and the trailer section after the last chunk. It is read from the bytes around the data
// so that the data itself can go from the socket straight to where the reader wants it (the hub's
// request bodies, the client's answers); a general HTTP parser reads a body through its own
// buffer, a few tens of KiB at a time, and copies it once more.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace quarn::http {

class ChunkedFraming {
 public:
  // The longest size line (with its extensions) and the most trailer bytes accepted.
  static constexpr std::size_t MAX_LINE = 4096;
  static constexpr std::size_t MAX_TRAILER = 8192;

  // Takes framing from the front of `in` until a chunk's data starts, the body ends, or `in` ends
  // within a line; gives how many bytes it took. Fails (kind Io, as a cut body does) on framing no
  // sender could mean, and keeps failing.
  Result<std::size_t> take(std::string_view in);

  // Within a chunk's data: its bytes not yet taken. took_data() says `n` of them were.
  bool in_data() const { return state_ == State::Data; }
  std::uint64_t data_left() const { return data_left_; }
  void took_data(std::uint64_t n);

  // The last chunk and the trailer section have been taken.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
  Result<std::size_t> failed(const char* what);

  State state_ = State::Size;
  std::uint64_t data_left_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace quarn::http

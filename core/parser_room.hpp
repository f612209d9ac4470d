#pragma once
// Room for an HTTP parser's next socket read. Beast's parser reads only what its buffer has room
// for: at least 512 bytes, at most 64 KiB. A connection's buffer left at the size its head needed
// would bring a body of unknown length (chunked) in reads of a few hundred bytes.

#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>

namespace quarn::http {

// The most the parser reads from the socket at once.
inline constexpr std::size_t PARSER_READ_BYTES = 64 * 1024;

inline void make_parser_room(boost::beast::flat_buffer& buffer) {
  if (buffer.capacity() - buffer.size() < PARSER_READ_BYTES) buffer.reserve(buffer.size() + PARSER_READ_BYTES);
}

}  // namespace quarn::http

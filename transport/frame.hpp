#pragma once
// The peer frame codec: control frames (kind byte, 32-bit big-endian length, JSON body), chunk
// frames (LEB128 payload length, 64-bit big-endian index, 32-byte digest, optional compressed flag,
// payload) and the 16-byte stream tag that opens a data stream.
//
// The codec works over any ordered byte stream whose halves look like this:
//   co_await stream.read(std::span<std::uint8_t>)        -> IoResult<std::size_t>, 0 at end of stream
//   co_await stream.write(std::span<const std::uint8_t>) -> IoResult<std::size_t>, may be partial
// where both calls return the same coroutine task template (for example asio::awaitable<...>). The
// codec's operations return that task template too, so this header needs no runtime of its own.
// The codec never flushes or closes a stream; after any error the caller drops the stream.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/manifest.hpp"
#include "transport/io_error.hpp"

namespace quarn {

inline constexpr std::uint32_t MAX_CONTROL_BODY = 16 * 1024 * 1024;  // inclusive
inline constexpr std::uint8_t MIN_CONTROL_KIND = 1;
inline constexpr std::uint8_t MAX_CONTROL_KIND = 12;
inline constexpr std::size_t CONTROL_HEADER_LEN = 5;
// A control body is read into a buffer of at most this size first, then of at most double the bytes
// read so far.
inline constexpr std::size_t CONTROL_BODY_STEP = 64 * 1024;
inline constexpr std::size_t MAX_UVARINT_LEN = 10;
inline constexpr std::size_t CHUNK_HEADER_MAX = MAX_UVARINT_LEN + 8 + 32;             // 50
inline constexpr std::size_t TAGGED_CHUNK_HEADER_MAX = MAX_UVARINT_LEN + 8 + 1 + 32;  // 51
inline constexpr std::size_t STREAM_TAG_LEN = 16;

using StreamTag = std::array<std::uint8_t, STREAM_TAG_LEN>;

inline constexpr std::string_view BAD_PAYLOAD_LENGTH = "bad_frame: payload length exceeds chunk size";
inline constexpr std::string_view BAD_WIRE_LENGTH = "bad_frame: wire length exceeds chunk size";

// Why a control frame was refused; text() is "BodyTooLarge(16777217)" or "UnknownType(13)".
struct FrameError {
  enum class Kind { BodyTooLarge, UnknownType };
  Kind kind;
  std::uint64_t value;
  std::string text() const;
};

struct ControlFrame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
};

struct ChunkFrame {
  std::uint64_t index = 0;
  bool compressed = false;  // always false for the plain form
  Hash32 digest{};
  std::vector<std::uint8_t> payload;
};

// Shortest unsigned LEB128 form of `value` at the front of `out`; returns the byte count (1..10).
std::size_t encode_uvarint(std::uint64_t value, std::span<std::uint8_t, MAX_UVARINT_LEN> out);

// Header bytes of a chunk frame, built in one fixed buffer so the payload can follow without a copy.
struct ChunkHeader {
  std::array<std::uint8_t, TAGGED_CHUNK_HEADER_MAX> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};
ChunkHeader encode_chunk_header(std::uint64_t payload_len, std::uint64_t index, const Hash32& digest);
ChunkHeader encode_tagged_chunk_header(std::uint64_t wire_len, std::uint64_t index, bool compressed,
                                       const Hash32& digest);

// The receiver's limit for waiting on the next chunk frame: QUARN_CHUNK_TIMEOUT_SECS (read on every
// call), 90 seconds when unset, zero or not a plain unsigned number.
std::chrono::seconds chunk_timeout();

namespace detail {

template <class Task, class T>
struct rebind_task;
template <template <class, class...> class Task, class U, class... Rest, class T>
struct rebind_task<Task<U, Rest...>, T> {
  using type = Task<T, Rest...>;
};

template <class S>
using read_task_of = decltype(std::declval<S&>().read(std::declval<std::span<std::uint8_t>>()));
template <class S>
using write_task_of = decltype(std::declval<S&>().write(std::declval<std::span<const std::uint8_t>>()));

inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline IoError early_eof() { return {IoErrorKind::UnexpectedEof, "early eof"}; }

}  // namespace detail

// The task type a stream's reads (or writes) complete with, carrying T instead.
template <class S, class T>
using ReadTask = typename detail::rebind_task<detail::read_task_of<S>, T>::type;
template <class S, class T>
using WriteTask = typename detail::rebind_task<detail::write_task_of<S>, T>::type;

template <class S>
concept FrameReadStream = requires(S& s, std::span<std::uint8_t> buf) { s.read(buf); };
template <class S>
concept FrameWriteStream = requires(S& s, std::span<const std::uint8_t> buf) { s.write(buf); };

// Fills `out` completely; a read that brings nothing while bytes are missing is "early eof".
template <FrameReadStream S>
ReadTask<S, IoResult<void>> read_exact(S& stream, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    IoResult<std::size_t> n = co_await stream.read(out.subspan(filled));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(detail::early_eof());
    if (*n > out.size() - filled) co_return io_fail(IoErrorKind::Other, "stream read overran its buffer");
    filled += *n;
  }
  co_return IoResult<void>{};
}

template <FrameWriteStream S>
WriteTask<S, IoResult<void>> write_all(S& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    IoResult<std::size_t> n = co_await stream.write(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    if (*n > data.size()) co_return io_fail(IoErrorKind::Other, "stream accepted more bytes than given");
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

// Reads one unsigned LEB128 value byte by byte: at most 10 bytes, the tenth being 0 or 1.
template <FrameReadStream S>
ReadTask<S, IoResult<std::uint64_t>> read_uvarint(S& stream) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (std::size_t count = 1;; ++count) {
    std::uint8_t byte = 0;
    IoResult<void> r = co_await read_exact(stream, std::span<std::uint8_t>(&byte, 1));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (byte & 0x80) {
      if (count == MAX_UVARINT_LEN) co_return io_fail(IoErrorKind::InvalidData, "uvarint too long");
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      continue;
    }
    if (count == MAX_UVARINT_LEN && byte >= 2) co_return io_fail(IoErrorKind::InvalidData, "uvarint overflows u64");
    value |= std::uint64_t{byte} << shift;
    co_return value;
  }
}

// One write of header and body together. Bodies over 16 MiB are refused before anything is written;
// the kind goes out unchecked.
template <FrameWriteStream S>
WriteTask<S, IoResult<void>> write_frame(S& stream, std::uint8_t kind, std::span<const std::uint8_t> body) {
  if (body.size() > MAX_CONTROL_BODY) {
    co_return io_fail(IoErrorKind::InvalidData, FrameError{FrameError::Kind::BodyTooLarge, body.size()}.text());
  }
  const auto len = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> buf(CONTROL_HEADER_LEN + body.size());
  buf[0] = kind;
  buf[1] = static_cast<std::uint8_t>(len >> 24);
  buf[2] = static_cast<std::uint8_t>(len >> 16);
  buf[3] = static_cast<std::uint8_t>(len >> 8);
  buf[4] = static_cast<std::uint8_t>(len);
  if (!body.empty()) std::memcpy(buf.data() + CONTROL_HEADER_LEN, body.data(), body.size());
  co_return co_await write_all(stream, std::span<const std::uint8_t>(buf));
}

// The kind is checked before the length, and both before any body byte is read or allocated.
template <FrameReadStream S>
ReadTask<S, IoResult<ControlFrame>> read_frame(S& stream) {
  std::array<std::uint8_t, CONTROL_HEADER_LEN> hdr{};
  IoResult<void> r = co_await read_exact(stream, std::span<std::uint8_t>(hdr));
  if (!r) co_return std::unexpected(std::move(r.error()));
  const std::uint8_t kind = hdr[0];
  if (kind < MIN_CONTROL_KIND || kind > MAX_CONTROL_KIND) {
    co_return io_fail(IoErrorKind::InvalidData, FrameError{FrameError::Kind::UnknownType, kind}.text());
  }
  const std::uint32_t len = std::uint32_t{hdr[1]} << 24 | std::uint32_t{hdr[2]} << 16 |
                            std::uint32_t{hdr[3]} << 8 | std::uint32_t{hdr[4]};
  if (len > MAX_CONTROL_BODY) {
    co_return io_fail(IoErrorKind::InvalidData, FrameError{FrameError::Kind::BodyTooLarge, len}.text());
  }
  // The body buffer grows with the bytes that came (doubling past a first step), so a header that
  // declares 16 MiB costs no more memory than the peer actually sends.
  ControlFrame frame{kind, {}};
  frame.body.reserve(std::min<std::size_t>(len, CONTROL_BODY_STEP));
  while (frame.body.size() < len) {
    const std::size_t have = frame.body.size();
    frame.body.resize(have + std::min<std::size_t>(len - have, std::max(CONTROL_BODY_STEP, have)));
    r = co_await read_exact(stream, std::span<std::uint8_t>(frame.body).subspan(have));
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  co_return frame;
}

// Two writes: the header from a fixed buffer, then the payload straight from the caller's memory,
// which must stay valid until the operation completes (as must every span handed to the codec).
template <FrameWriteStream S>
WriteTask<S, IoResult<void>> write_varint_frame(S& stream, std::uint64_t index, Hash32 digest,
                                                std::span<const std::uint8_t> payload) {
  const ChunkHeader hdr = encode_chunk_header(payload.size(), index, digest);
  IoResult<void> r = co_await write_all(stream, hdr.view());
  if (!r) co_return r;
  co_return co_await write_all(stream, payload);
}

template <FrameWriteStream S>
WriteTask<S, IoResult<void>> write_varint_frame_tagged(S& stream, std::uint64_t index, bool compressed,
                                                       Hash32 digest, std::span<const std::uint8_t> payload) {
  const ChunkHeader hdr = encode_tagged_chunk_header(payload.size(), index, compressed, digest);
  IoResult<void> r = co_await write_all(stream, hdr.view());
  if (!r) co_return r;
  co_return co_await write_all(stream, payload);
}

namespace detail {

// Shared by the chunk readers: the length is checked against the bound before anything else is
// read, and the payload buffer (`buffer`, grown as needed) is sized only after that check.
template <FrameReadStream S>
ReadTask<S, IoResult<ChunkFrame>> read_chunk_frame(S& stream, std::uint32_t bound, bool tagged,
                                                   std::vector<std::uint8_t> buffer) {
  IoResult<std::uint64_t> len = co_await read_uvarint(stream);
  if (!len) co_return std::unexpected(std::move(len.error()));
  if (*len > bound) {
    co_return io_fail(IoErrorKind::InvalidData, std::string(tagged ? BAD_WIRE_LENGTH : BAD_PAYLOAD_LENGTH));
  }
  std::array<std::uint8_t, 8 + 1 + 32> rest{};
  const std::size_t rest_len = tagged ? 41 : 40;
  IoResult<void> r = co_await read_exact(stream, std::span<std::uint8_t>(rest.data(), rest_len));
  if (!r) co_return std::unexpected(std::move(r.error()));
  ChunkFrame frame;
  frame.index = load_be64(rest.data());
  frame.compressed = tagged && rest[8] != 0;
  std::memcpy(frame.digest.data(), rest.data() + (tagged ? 9 : 8), frame.digest.size());
  frame.payload = std::move(buffer);
  frame.payload.resize(static_cast<std::size_t>(*len));
  r = co_await read_exact(stream, std::span<std::uint8_t>(frame.payload));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return frame;
}

}  // namespace detail

// `bound` is the file's chunk size; a longer payload fails before the index and digest are read.
template <FrameReadStream S>
ReadTask<S, IoResult<ChunkFrame>> read_varint_frame(S& stream, std::uint32_t bound) {
  return detail::read_chunk_frame(stream, bound, false, {});
}

// Any non-zero flag byte reads as compressed.
template <FrameReadStream S>
ReadTask<S, IoResult<ChunkFrame>> read_varint_frame_tagged(S& stream, std::uint32_t bound) {
  return detail::read_chunk_frame(stream, bound, true, {});
}

// As read_varint_frame (or read_varint_frame_tagged with `tagged`), the payload read into `buffer`,
// typically the previous frame's payload: a chunk-sized buffer is then neither allocated nor cleared
// again for every frame.
template <FrameReadStream S>
ReadTask<S, IoResult<ChunkFrame>> read_chunk_frame_into(S& stream, std::uint32_t bound, bool tagged,
                                                        std::vector<std::uint8_t> buffer) {
  return detail::read_chunk_frame(stream, bound, tagged, std::move(buffer));
}

template <FrameWriteStream S>
WriteTask<S, IoResult<void>> write_stream_tag(S& stream, StreamTag tag) {
  co_return co_await write_all(stream, std::span<const std::uint8_t>(tag));
}

// Reads the 16-byte stream tag that opens a data stream; comparing it is the caller's business.
template <FrameReadStream S>
ReadTask<S, IoResult<StreamTag>> read_exact_frame(S& stream) {
  StreamTag tag{};
  IoResult<void> r = co_await read_exact(stream, std::span<std::uint8_t>(tag));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return tag;
}

}  // namespace quarn

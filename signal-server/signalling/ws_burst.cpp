/*
 * Lays out queued frames as unmasked WebSocket frames for one gathered write, without copying
 * payloads. lay_out has ws_frame_header write the headers into one block and points buffers at
 * them and at the frames' bytes. Both must stay in place until the write ends; only then may clear
 * run.
 */
#include "signal-server/signalling/detail/ws_burst.hpp"

#include <cstdint>

namespace quarn::hub {

namespace {

// What a burst's layout keeps between bursts.
constexpr std::size_t KEPT_FRAMES = 16;

}  // namespace

std::size_t ws_frame_header(OutFrame::Kind kind, std::size_t length, char* out) {
  const auto opcode = kind == OutFrame::Kind::Text ? 0x1 : 0x2;
  out[0] = static_cast<char>(0x80 | opcode);
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length < 65536) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length & 0xFF);
    return 4;
  }
  out[1] = 127;
  // Most significant byte first: a length of 65536 gives 0, 0, 0, 0, 0, 1, 0, 0.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((static_cast<std::uint64_t>(length) >> (8 * (7 - i))) & 0xFF);
  return 10;
}

const std::vector<boost::asio::const_buffer>& WsBurst::lay_out(std::span<const OutFrame> frames) {
  // Sized once up front: the buffers point into it.
  headers_.resize(frames.size() * WS_HEADER_MAX);
  buffers_.clear();
  buffers_.reserve(frames.size() * 2);
  char* at = headers_.data();
  for (const OutFrame& f : frames) {
    const auto bytes = f.bytes();
    const auto n = ws_frame_header(f.kind, bytes.size(), at);
    buffers_.emplace_back(at, n);
    at += n;
    if (!bytes.empty()) buffers_.emplace_back(bytes.data(), bytes.size());
  }
  return buffers_;
}

void WsBurst::clear() {
  buffers_.clear();
  // Clearing a vector keeps its capacity, so storage grown by a large burst is given up here.
  if (buffers_.capacity() > 2 * KEPT_FRAMES) buffers_ = {};
  if (headers_.capacity() > KEPT_FRAMES * WS_HEADER_MAX) std::string().swap(headers_);
}

}  // namespace quarn::hub

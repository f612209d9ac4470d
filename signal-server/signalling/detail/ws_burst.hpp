#pragma once
// A burst of queued frames laid out for one gathered socket write: each frame a whole unmasked
// WebSocket message, as a server sends it, its header built here and its payload pointed at where
// the queue holds it (a frame shared by many queues is never copied per connection).

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "signal-server/signalling/outbound.hpp"

namespace quarn::hub {

// The longest header a server's frame needs: 2 bytes, then a 64-bit length.
inline constexpr std::size_t WS_HEADER_MAX = 10;

// Writes the header of an unmasked final frame of `kind` carrying `length` bytes into `out`; its
// size.
std::size_t ws_frame_header(OutFrame::Kind kind, std::size_t length, char* out);

class WsBurst {
 public:
  // The buffers of `frames`, in order; valid until the next call or clear(), and while the frames live.
  const std::vector<boost::asio::const_buffer>& lay_out(std::span<const OutFrame> frames);
  // Gives the memory back once a burst grew it, as an idle session holds none.
  void clear();

 private:
  std::string headers_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace quarn::hub

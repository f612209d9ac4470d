// The headers the hub reads from raw sockets and streams before anything else: the TCP rendezvous
// relay's fixed header, the speed-test planes' JSON request header and the cloud QUIC stream header.
#include "fuzz/fuzz_support.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/signalling/detail/relay_tcp.hpp"
#include "signal-server/signalling/relay_tcp.hpp"
#include "signal-server/planes/speedtest.hpp"

using namespace quarn;
using namespace quarn::hub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= RELAY_HEADER_SIZE) {
    if (auto h = parse_relay_header(std::span<const std::uint8_t, RELAY_HEADER_SIZE>(data, RELAY_HEADER_SIZE)))
      fuzz::require(h->role <= 1 && std::equal(h->key.begin(), h->key.end(), data + 6), "relay header misread");
  }
  const std::string_view text = fuzz::text_of(data, size);
  if (auto t = parse_tcp_header(text); !t) fuzz::require(!t.error().message.empty(), "speed-test header refusal without text");
  else (void)speedtest_op_seconds(t->secs);
  if (auto s = decode_stream_header(text); !s)
    fuzz::require(s.error().message.starts_with("header json: "), "stream header refusal without its prefix");
  return 0;
}

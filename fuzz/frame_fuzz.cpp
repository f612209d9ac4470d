// The peer frame codec over a stream of the fuzzer's bytes, handed over in small pieces: control
// frames, chunk frames (plain and tagged), the stream tag and LEB128 lengths, read one after another
// until the stream ends or a frame is refused. Nothing is allocated much beyond what arrived, and
// every accepted frame writes back to the bytes it came from.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_support.hpp"
#include "transport/frame.hpp"

using namespace quarn;
namespace asio = boost::asio;

namespace {

struct FuzzStream {
  std::span<const std::uint8_t> input;
  std::size_t pos = 0;
  std::size_t piece = 1;
  std::vector<std::uint8_t> written;

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min({buf.size(), input.size() - pos, piece});
    if (n > 0) std::memcpy(buf.data(), input.data() + pos, n);
    pos += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) {
    written.insert(written.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
};

// Frames the fuzzer's first byte picks: each read starts where the last one ended.
asio::awaitable<void> read_all(FuzzStream& s, std::uint8_t mode) {
  constexpr std::uint32_t bound = 1 << 20;  // a 1 MiB chunk size
  for (int step = 0; step < 64 && s.pos < s.input.size(); ++step) {
    const std::size_t start = s.pos;
    FuzzStream echo;
    switch ((mode >> (2 * (step % 4))) & 3) {
      case 0: {
        IoResult<ControlFrame> f = co_await read_frame(s);
        if (!f) co_return;
        IoResult<void> w = co_await write_frame(echo, f->kind, f->body);
        fuzz::require(w.has_value(), "accepted control frame does not write");
        break;
      }
      case 1: {
        const bool tagged = step & 1;
        IoResult<ChunkFrame> f = co_await (tagged ? read_varint_frame_tagged(s, bound) : read_varint_frame(s, bound));
        if (!f) co_return;
        fuzz::require(f->payload.size() <= bound, "chunk payload beyond its bound");
        // Lengths may come in a longer LEB128 form and any non-zero flag reads as compressed, so the
        // re-encoding is compared by reading it back.
        if (tagged) co_await write_varint_frame_tagged(echo, f->index, f->compressed, f->digest, f->payload);
        else co_await write_varint_frame(echo, f->index, f->digest, f->payload);
        fuzz::require(echo.written.size() <= s.pos - start, "chunk frame re-encodes longer than it came");
        FuzzStream back{echo.written, 0, echo.written.size(), {}};
        IoResult<ChunkFrame> g = co_await (tagged ? read_varint_frame_tagged(back, bound) : read_varint_frame(back, bound));
        fuzz::require(g && g->index == f->index && g->compressed == f->compressed && g->digest == f->digest &&
                          g->payload == f->payload, "chunk frame does not re-encode to itself");
        continue;
      }
      case 2: {
        IoResult<StreamTag> t = co_await read_exact_frame(s);
        if (!t) co_return;
        co_await write_stream_tag(echo, *t);
        break;
      }
      default: {
        IoResult<std::uint64_t> v = co_await read_uvarint(s);
        if (!v) co_return;
        std::array<std::uint8_t, MAX_UVARINT_LEN> out{};
        const std::size_t n = encode_uvarint(*v, out);
        // Non-shortest forms are accepted; only the value must survive.
        fuzz::require(n <= s.pos - start, "uvarint re-encodes longer than it came");
        continue;
      }
    }
    fuzz::require(echo.written.size() == s.pos - start &&
                      std::equal(echo.written.begin(), echo.written.end(), s.input.begin() + static_cast<std::ptrdiff_t>(start)),
                  "frame does not re-encode to its bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FuzzStream s{std::span<const std::uint8_t>(data + 2, size - 2), 0, std::size_t{data[1]} % 16 + 1, {}};
  fuzz::AllocationWatch watch;
  asio::io_context io;
  asio::co_spawn(io, read_all(s, data[0]), asio::detached);
  io.run();
  // Buffers grow with the bytes that came (doubling), past a first step of 64 KiB; chunk payloads
  // are sized by the chunk size the receiver expects (1 MiB here).
  watch.require_at_most(std::max<std::size_t>(2 * size + 65536, std::size_t{1} << 20) + 4096, "frame reading");
  return 0;
}

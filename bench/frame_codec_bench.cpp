// Peer frame codec through an in-memory pipe: chunk frames of 4, 8 and 16 MiB and 1 KiB control
// frames, against plain memcpy of the same bytes (one copy into the pipe, one out of it). The
// codec's overhead is the difference between the two chunk figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/frame.hpp"

namespace {

namespace asio = boost::asio;
using quarn::IoResult;

// An in-memory byte stream with the write and read calls the codec awaits. Bytes are appended at
// wpos and taken from rpos, with rpos <= wpos <= buf.size() throughout. Neither call suspends, so
// a frame must be written before it is read.
struct Pipe {
  std::vector<std::uint8_t> buf;
  std::size_t rpos = 0;
  std::size_t wpos = 0;

  explicit Pipe(std::size_t capacity) : buf(capacity) {}
  // Rewinds the offsets only; the old bytes stay until the next write covers them, so no clearing
  // cost enters the timing.
  void reset() { rpos = wpos = 0; }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> b) {
    // Clamped to the room left: a full pipe accepts 0 bytes and reports that count, not an error.
    const std::size_t n = std::min(b.size(), buf.size() - wpos);
    std::memcpy(buf.data() + wpos, b.data(), n);
    wpos += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> b) {
    // Only bytes already written are handed out; once rpos reaches wpos a read returns 0 instead
    // of waiting.
    const std::size_t n = std::min(b.size(), wpos - rpos);
    std::memcpy(b.data(), buf.data() + rpos, n);
    rpos += n;
    co_return n;
  }
};

// Runs the coroutine to its end on the calling thread. `body` is held here until run() returns,
// which keeps the lambda's captures alive while the coroutine uses them.
template <class Body>
void run_in_coroutine(Body body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

void BM_ChunkFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size);
  // A repeating 256-byte pattern: the product is cut to its low byte, so i = 9 gives 279 - 256 =
  // 23.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  Pipe pipe(size + quarn::TAGGED_CHUNK_HEADER_MAX);
  const quarn::Hash32 digest{};
  run_in_coroutine([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // The pipe has room for one frame, so each iteration must start again at offset 0.
      pipe.reset();
      auto w = co_await quarn::write_varint_frame_tagged(pipe, 42, true, digest, payload);
      auto r = co_await quarn::read_varint_frame_tagged(pipe, static_cast<std::uint32_t>(size));
      if (!w || !r) state.SkipWithError("codec failed");
      benchmark::DoNotOptimize(r->payload.data());
    }
  });
  // Counts payload bytes once per round trip, without the header, as the memcpy case does, so the
  // two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ChunkFrame)->Arg(4 << 20)->Arg(8 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_MemcpyBaseline(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> pipe(size);
  for (auto _ : state) {
    std::memcpy(pipe.data(), payload.data(), size);
    // Allocated and zero-filled inside the loop, so the baseline's time includes that besides the
    // two copies.
    std::vector<std::uint8_t> out(size);
    std::memcpy(out.data(), pipe.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(4 << 20)->Arg(8 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_ControlFrame1KiB(benchmark::State& state) {
  std::vector<std::uint8_t> body(1024, '{');
  Pipe pipe(body.size() + quarn::CONTROL_HEADER_LEN);
  run_in_coroutine([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      pipe.reset();
      auto w = co_await quarn::write_frame(pipe, 3, body);
      auto r = co_await quarn::read_frame(pipe);
      if (!w || !r) state.SkipWithError("codec failed");
      benchmark::DoNotOptimize(r->body.data());
    }
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ControlFrame1KiB);

}  // namespace

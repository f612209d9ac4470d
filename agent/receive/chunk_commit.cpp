/*
 * Commits one received chunk in a fixed order: decode, check length and index, verify, write,
 * record, mark. The journal mark comes last, so a chunk counted as done has been verified and
 * handed to the file in full. Each failure returns early with a protocol code that tells a bad
 * frame, a hash mismatch and an I/O error apart, and leaves the chunk unmarked by this call.
 */
#include "agent/receive/chunk_commit.hpp"

#include <chrono>

#include <fmt/core.h>
#include <lz4.h>
#include <zstd.h>

#include "agent/control/control_records.hpp"
#include "core/integrity.hpp"

namespace quarn {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A reversed pair gives 0, since a negative count would turn into a huge unsigned number.
std::uint64_t elapsed_ns(SteadyClock::time_point from, SteadyClock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

std::unexpected<ProtoError> proto(std::string_view code, std::string message) {
  return std::unexpected(ProtoError{std::string(code), std::move(message)});
}

}  // namespace

// The output buffer has exactly expected_len bytes and both decoders are given that capacity, so a
// payload that would expand further fails instead of growing memory.
Result<std::vector<std::uint8_t>> decompress_chunk(std::uint8_t codec, std::span<const std::uint8_t> payload,
                                                   std::size_t expected_len) {
  std::vector<std::uint8_t> out(expected_len);
  std::size_t got = 0;
  if (codec == 2) {
    // LZ4 takes its sizes as int, so both are checked before the casts below.
    if (payload.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) || expected_len > static_cast<std::size_t>(INT32_MAX))
      return fail(ErrorKind::Invalid, "lz4: block too large");
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(payload.size()), static_cast<int>(expected_len));
    if (n < 0) return fail(ErrorKind::Invalid, "lz4: malformed block or output too large");
    got = static_cast<std::size_t>(n);
  } else if (codec == 1) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return fail(ErrorKind::Other, "zstd: out of memory");
    const std::size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), payload.data(), payload.size());
    // Freed before the result is examined, so the error path releases the context too.
    ZSTD_freeDCtx(ctx);
    if (ZSTD_isError(n)) return fail(ErrorKind::Invalid, fmt::format("zstd: {}", ZSTD_getErrorName(n)));
    got = n;
  } else {
    return fail(ErrorKind::Invalid, "decompress: codec is None");
  }
  // A decoder can succeed with less output: 4000 bytes where 4096 are expected would otherwise
  // leave 96 zero bytes at the end.
  if (got != expected_len)
    return fail(ErrorKind::Invalid, fmt::format("decompress: got {} bytes, expected {}", got, expected_len));
  return out;
}

std::expected<ChunkTimings, ProtoError> commit_chunk(CommitInput in) { return commit_chunk_keeping(in); }

std::expected<ChunkTimings, ProtoError> commit_chunk_keeping(CommitInput& in) {
  const auto t0 = SteadyClock::now();
  const std::uint64_t index = in.index;

  // An absent flag counts as uncompressed.
  if (in.compressed.value_or(false)) {
    auto data = decompress_chunk(in.codec, in.payload, in.expected_len);
    if (!data) return proto(CODE_BAD_FRAME, fmt::format("decompress chunk {}: {}", index, data.error().message));
    in.payload = std::move(*data);
  }
  // Uncompressed payloads get their length check here; a longer one would spill into the next
  // chunk's range.
  if (in.payload.size() != in.expected_len)
    return proto(CODE_BAD_FRAME, fmt::format("invalid frame index={} (bad length)", index));

  const bool cv_mode = in.received_cvs != nullptr;
  // Tables are sized to the chunk count; an index outside them is a bad frame, never a stray read.
  if ((in.expected_cvs && index >= in.expected_cvs->size()) ||
      (cv_mode && index >= in.received_cvs->cvs.size()))
    return proto(CODE_BAD_FRAME, fmt::format("invalid frame index={}", index));
  // A value from the sender's layer takes precedence over the one in the frame when chaining
  // values are compared.
  const Hash32 expected = in.expected_cvs ? (*in.expected_cvs)[static_cast<std::size_t>(index)] : in.hash;
  bool ok = false;
  if (cv_mode) {
    // The index goes in because a BLAKE3 chaining value depends on the position in the file. A
    // failed computation counts as a mismatch.
    auto cv = chunk_cv(in.payload, index, in.chunk_size);
    ok = cv && hash_eq(*cv, expected);
  } else {
    ok = hash_eq(blake3_hash(in.payload), in.hash);
  }
  if (!ok) return proto(CODE_HASH_MISMATCH, fmt::format("chunk {} hash mismatch", index));

  const auto t1 = SteadyClock::now();
  // An empty payload skips the write but is still recorded and marked.
  if (!in.payload.empty()) {
    std::unique_lock<std::mutex> lock;
    if (in.destination->write_mutex) lock = std::unique_lock(*in.destination->write_mutex);
    std::span<const std::uint8_t> rest(in.payload);
    // Chunk 3 with 4 MiB chunks starts at 12 MiB. This size must agree with in.chunk_size, which
    // the chaining value used.
    std::uint64_t offset = index * in.destination->manifest.chunk_size;
    // A write may take part of the data, so the loop goes on from where it stopped; zero progress
    // is an error, or it would never end.
    while (!rest.empty()) {
      auto n = in.destination->file->write_at(rest, offset);
      if (!n) return proto(CODE_IO_ERROR, fmt::format("write chunk {}: {}", index, n.error().message));
      if (*n == 0) return proto(CODE_IO_ERROR, fmt::format("write chunk {}: short write", index));
      rest = rest.subspan(std::min(*n, rest.size()));
      offset += *n;
    }
  }

  if (cv_mode) {
    std::lock_guard lock(in.received_cvs->mu);
    auto& slot = in.received_cvs->cvs[static_cast<std::size_t>(index)];
    // Committing the same value again is accepted.
    if (slot && !hash_eq(*slot, expected))
      return proto(CODE_HASH_MISMATCH, fmt::format("chunk {} committed twice with different content", index));
    slot = expected;
  }

  if (auto r = in.journal->mark_chunk_done(index); !r)
    return proto(CODE_IO_ERROR, fmt::format("journal mark {}: {}", index, r.error().message));

  const auto t2 = SteadyClock::now();
  // Waiting for write_mutex counts as write time, since t1 is taken before the lock.
  return ChunkTimings{elapsed_ns(t0, t1), elapsed_ns(t1, t2)};
}

}  // namespace quarn

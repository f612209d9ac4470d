#pragma once
// How fast a storage connection delivers with several range requests at once: a throw-away probe
// object is uploaded, read back four times with 1, 2, 4 and 8 reads of 4 MiB in flight (only the
// reads are timed), deleted, and the smallest level within 90% of the best rate is recommended.
// The payload is generated piece by piece as it is sent, so memory holds a slice, never the whole.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/gdrive_upload.hpp"
#include "s3/storage_client.hpp"

namespace quarn::s3 {

inline constexpr std::uint64_t PROBE_RANGE_BYTES = 4 * 1024 * 1024;
inline constexpr std::uint64_t PROBE_SINGLE_PUT_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t PROBE_SLICE_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t PROBE_PARTS_IN_FLIGHT = 8;

struct ProbeSample {
  std::uint32_t level = 0;     // range requests in flight
  double bytes_per_sec = 0;    // bytes read in the pass over its duration
};

struct ProbeResult {
  std::vector<ProbeSample> samples;  // levels 1, 2, 4, 8
  std::uint32_t recommended = 8;
};

struct ProbeLimits {
  std::chrono::steady_clock::duration drive_pass = std::chrono::minutes(10);  // one Drive read pass
  DriveUploadLimits drive_upload;
};

// The probe's bytes: a 32-bit linear congruential generator (1664525, 1013904223) from 0x9E3779B9,
// each byte the top 8 bits of the next state. Its state carries from one piece to the next.
class ProbePayload {
 public:
  explicit ProbePayload(std::uint64_t size) : left_(size) {}
  // The next min(n, left) bytes.
  std::string next(std::size_t n);
  std::uint64_t left() const { return left_; }

 private:
  std::uint32_t state_ = 0x9E3779B9u;
  std::uint64_t left_;
};

// ".quarn-autotune-{nanoseconds since the epoch, decimal}.tmp"; 0 before the epoch.
std::string probe_object_name(std::chrono::system_clock::time_point now);

// The first level whose rate reaches 90% of the best; 8 when none does (no samples).
std::uint32_t recommend_level(const std::vector<ProbeSample>& samples);

// Fails with the upload's or a read's error text, or "autotune probe timed out" for a Drive pass
// past its limit; the probe object is deleted before any of these returns (a failed delete is
// ignored), and a failed multipart upload is aborted.
boost::asio::awaitable<Result<ProbeResult>> storage_speed_probe(const StorageClient& client, std::uint64_t size,
                                                                ProbeLimits limits = {});

}  // namespace quarn::s3

#pragma once
// One speed test of a storage connection: a generated object goes up (a single PUT up to 8 MiB,
// else a multipart upload fed in 8 MiB slices with at most `parallel` parts in flight; Drive: one
// counted body), is read back and is removed, whatever the read did; an S3 connection with local
// addresses sends its parts over each of them in turn. Only the upload and the read are timed. The
// object is the probe payload's bytes (s3/speed_probe.hpp). A plan with a reporter hears of each
// phase as it begins, as one notice of the job's events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/jobs/job_handle.hpp"
#include "s3/storage_client.hpp"

namespace quarn::s3 {

// How a Drive object comes back: in 8 MiB ranges one after another, or as one streamed GET under
// the client's `drive_limits` (the answer's wait and each piece's).
enum class DriveReadBack { Ranges, Whole };

// The round trip's phases, each the text of the notice that begins it: the object goes up, is read
// back, and is removed.
inline constexpr std::string_view ROUND_TRIP_UPLOAD = "upload";
inline constexpr std::string_view ROUND_TRIP_DOWNLOAD = "download";
inline constexpr std::string_view ROUND_TRIP_CLEAN_UP = "clean-up";

struct RoundTripPlan {
  std::string key;            // the full key; a path below the Drive root on Drive
  std::uint64_t size = 0;
  std::size_t parallel = 1;   // part uploads in flight; 0 acts as 1
  bool payload_first = false; // the whole payload made before the clock starts, else each slice as sent
  DriveReadBack drive_read = DriveReadBack::Ranges;
  std::shared_ptr<jobs::JobReporter> reporter;  // none: the phases go unreported
};

struct RoundTrip {
  double up_secs = 0;    // at least 1 µs
  double down_secs = 0;  // at least 1 µs
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double up_bps() const { return static_cast<double>(sent) / up_secs; }
  double down_bps() const { return static_cast<double>(received) / down_secs; }
};

// "{stem}{nanoseconds since the epoch, decimal}.tmp"; 0 before the epoch.
std::string timed_object_name(std::string_view stem, std::chrono::system_clock::time_point now);

// Fails with the upload's or the read's text; a failed multipart upload is aborted, and the object
// is removed after a failed read too (a failed removal is ignored).
boost::asio::awaitable<Result<RoundTrip>> storage_round_trip(const StorageClient& client, RoundTripPlan plan);

}  // namespace quarn::s3

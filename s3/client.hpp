#pragma once
// The S3 client's sending side: the HTTP clients of a transfer's lanes (one per local source
// address), the signed request builder every S3 request goes through, and the per-lane byte
// counters that the front ends read as progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "s3/profile.hpp"
#include "s3/sigv4.hpp"

namespace quarn::s3 {

// One client per address, bound to it, or one default client when there is none. Each address is
// tried first with a throw-away socket, so one the host lacks fails here with
// "build client bound to {}: {}" before any request. `base` carries the settings besides the
// address (extra roots, a pinned host).
Result<std::vector<http::StreamClient>> build_lane_clients(const std::vector<boost::asio::ip::address>& addresses,
                                                           const http::StreamClientOptions& base = {});

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

struct ObjectRequest {
  std::string method = "GET";
  std::string key;
  QueryPairs query;
  std::string payload_hash = std::string(EMPTY_PAYLOAD_SHA256);
  std::optional<std::string> body;
  http::BodySource source;  // a streamed body, for example a file's bytes
  std::optional<std::uint64_t> source_length;
  std::optional<ByteRange> range;
  std::vector<SignedHeader> extra_headers;  // x-amz-* headers, signed and sent
  bool bucket = false;                      // addresses the bucket (a listing); `key` names the request
  // Without an access key, goes out with no Authorization, as public buckets expect (the object
  // store's requests); otherwise an empty key is signed like any other.
  bool unsigned_without_key = false;
};

using SigningClock = std::chrono::system_clock::time_point (*)();

// Signs the request with the dates of one clock reading, sends it once on `client` and gives the
// answer's head whatever its status. A request that cannot go out fails with "request {key}:
// {cause}" under the client's kind; an unusable endpoint with the addressing refusal unchanged.
boost::asio::awaitable<Result<http::StreamResponse>> send_signed_request(
    const Profile& profile, const http::StreamClient& client, std::string secret_key, ObjectRequest request,
    SigningClock clock = &std::chrono::system_clock::now);

// --- progress per lane ---------------------------------------------------------------------------

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct LaneProgress {
  std::chrono::steady_clock::time_point started;
  std::vector<boost::asio::ip::address> addrs;
  std::vector<ByteCounter> counters;
};

// Shared between the storage client and its observers: the lanes of the latest transfer, if any.
struct LaneSlot {
  std::mutex mutex;
  std::optional<LaneProgress> record;
};

struct LaneSnapshot {
  boost::asio::ip::address addr;
  std::uint64_t bytes = 0;
  double rate = 0;  // bytes per second since the lanes were registered
};

// Replaces the slot's record with fresh lanes and gives their counters, in the addresses' order.
std::vector<ByteCounter> begin_lane_progress(LaneSlot& slot, const std::vector<boost::asio::ip::address>& addrs,
                                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
std::vector<LaneSnapshot> lane_snapshot(LaneSlot& slot,
                                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace quarn::s3

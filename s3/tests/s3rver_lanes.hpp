#pragma once
// A lane transfer against a test s3rver bucket over the two loopback addresses 127.0.0.1 and
// 127.0.0.2, three requests at a time, with a byte counter per lane.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "s3/multipart.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::testing {

inline s3::LaneTransfer s3rver_lane_transfer(const S3rver& server) {
  s3::LaneTransfer t;
  t.profile.id = "p1";
  t.profile.endpoint = server.endpoint();
  t.profile.bucket = server.bucket();
  t.profile.access_key = S3rver::access_key;
  t.profile.path_style = true;
  t.profile.allow_http = true;
  t.secret_key = S3rver::secret_key;
  t.lanes = {boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("127.0.0.2")};
  t.counters = {std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint64_t>>(0)};
  t.parallelism = 3;
  return t;
}

}  // namespace quarn::testing

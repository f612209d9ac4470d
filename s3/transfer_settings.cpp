#include "s3/transfer_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "s3/client.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

Result<void> apply_transfer_settings(StorageClient& client, std::size_t parallel,
                                     const std::vector<std::string>& interfaces) {
  client.parallelism = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(parallel, 1, std::numeric_limits<std::uint32_t>::max()));
  if (interfaces.empty()) return {};
  std::vector<asio::ip::address> addrs;
  for (const std::string& ip : interfaces) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(ip, ec);
    if (ec) return fail(ErrorKind::Invalid, fmt::format("bad interface address {}", ip));
    addrs.push_back(a);
  }
  // Only the S3 client spreads its requests over source addresses; the others ignore them.
  if (client.kind != ProviderKind::S3) return {};
  // An address the host lacks fails here, before any request goes out.
  auto lanes = build_lane_clients(addrs);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  client.local_addrs = std::move(addrs);
  return {};
}

bool bonded(const StorageClient& client) { return client.kind == ProviderKind::S3 && !client.local_addrs.empty(); }

std::size_t files_in_flight(const StorageClient& client, std::size_t parallel) {
  if (bonded(client)) return 1;
  return std::clamp<std::size_t>(parallel, 1, MOST_FILES_IN_FLIGHT);
}

}  // namespace quarn::s3

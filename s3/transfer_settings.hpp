#pragma once
// What every front end writes into its copy of an opened connection before a transfer, and how
// many files or objects such a transfer moves at once.

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "s3/storage_client.hpp"

namespace quarn::s3 {

inline constexpr std::size_t MOST_FILES_IN_FLIGHT = 8;

// Parallelism (0 taken as 1) and, when addresses are given, the source addresses of an S3
// connection: a text that is no address fails with "bad interface address {}", one the host lacks
// with "build client bound to {}: {}", before any request. Other kinds ignore the addresses.
Result<void> apply_transfer_settings(StorageClient& client, std::size_t parallel,
                                     const std::vector<std::string>& interfaces);

// The connection spreads its transfers over bound source addresses.
bool bonded(const StorageClient& client);

// Files or objects moved at once: the parallelism capped at 8, one at a time when bonded (each
// one's parts then go over every address).
std::size_t files_in_flight(const StorageClient& client, std::size_t parallel);

}  // namespace quarn::s3

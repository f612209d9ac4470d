#pragma once
// A cloud folder as one zip archive the hub packs on the fly: the request waits out a busy hub
// within the retry window (QUARN_CLOUD_BUSY_RETRY_SECS), and the body streams into
// "<archive>.partial", which takes the archive's name only when exactly the number of bytes the hub
// announced in x-quarn-total has arrived. On any failure, and when the task is dropped, the partial
// file goes and an existing archive is left as it was.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/download.hpp"
#include "cloud/error.hpp"

namespace quarn::cloud {

// GET /zip?path=<cloud_path> into `final_path`; the archive's size.
boost::asio::awaitable<CloudResult<std::uint64_t>> download_zip(const CloudClient& client, std::string cloud_path,
                                                                std::filesystem::path final_path, ProgressFn progress);

}  // namespace quarn::cloud

#pragma once
// A cloud folder as one zip archive the hub packs on the fly: the request waits out a busy hub
// within the retry window, and the body streams into "<archive>.partial", which takes the
// archive's name only when exactly the announced number of bytes has arrived.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/shell/dispatch.hpp"
#include "cloud/client.hpp"
#include "cloud/download.hpp"
#include "core/proto.hpp"

namespace quarn::cli::cloudcmd {

// GET /zip?path=<cloud_path> into `final_path`; the archive's size, or the command's error.
boost::asio::awaitable<Result<std::uint64_t>> download_zip(const quarn::cloud::CloudClient& client,
                                                           std::string cloud_path, std::filesystem::path final_path,
                                                           quarn::cloud::ProgressFn progress);

}  // namespace quarn::cli::cloudcmd

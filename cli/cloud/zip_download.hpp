#pragma once
// The command's zip download: cloud/'s download_zip with its failure as the command's error.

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

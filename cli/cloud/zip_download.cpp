#include "cli/cloud/zip_download.hpp"

namespace quarn::cli::cloudcmd {

boost::asio::awaitable<Result<std::uint64_t>> download_zip(const quarn::cloud::CloudClient&, std::string,
                                                           std::filesystem::path, quarn::cloud::ProgressFn) {
  co_return std::unexpected(
      Error(ErrorKind::Other, WireErrorKind::Unknown, "`quarn cloud down --zip` is not available in this build"));
}

}  // namespace quarn::cli::cloudcmd

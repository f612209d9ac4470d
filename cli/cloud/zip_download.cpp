/*
 * Forwards a zip download to cloud/'s function and turns a failure into the command's error
 * through cloud_failure, passing the size on unchanged.
 */
#include "cli/cloud/zip_download.hpp"

#include <utility>

#include "cli/cloud/cloud_verbs.hpp"
#include "cloud/zip_download.hpp"

namespace quarn::cli::cloudcmd {

boost::asio::awaitable<Result<std::uint64_t>> download_zip(const quarn::cloud::CloudClient& client,
                                                           std::string cloud_path, std::filesystem::path final_path,
                                                           quarn::cloud::ProgressFn progress) {
  // `client` stays a reference and must outlive the await; the other arguments are moved from
  // here.
  auto zipping = quarn::cloud::download_zip(client, std::move(cloud_path), std::move(final_path), std::move(progress));
  auto zipped = co_await std::move(zipping);
  if (!zipped) co_return std::unexpected(cloud_failure(zipped.error()));
  co_return *zipped;
}

}  // namespace quarn::cli::cloudcmd

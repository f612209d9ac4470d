#include "webd/transfer/web_seeds.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::webd {

boost::asio::awaitable<std::vector<std::string>> apply_web_seeds(SharedCatalog& catalog, std::string connection,
                                                                 std::vector<std::string> paths,
                                                                 s3::OpenStorageIntegration open) {
  std::vector<std::string> notices;
  const std::string name(trim_white_space(connection));
  if (name.empty()) {
    set_catalog_web_seeds(catalog, {});
    co_return notices;
  }
  std::vector<std::string> files;
  for (std::string& path : paths) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && !ec) {
      files.push_back(std::move(path));
    } else {
      notices.push_back(fmt::format("web seeds: '{}' is offered without a web seed (only files are mirrored)",
                                    std::filesystem::path(path).filename().string()));
    }
  }
  if (files.empty()) {
    set_catalog_web_seeds(catalog, {});
    co_return notices;
  }
  if (!open) open = s3::saved_storage_integrations();
  WebSeedTable seeds;
  auto mirroring = s3::mirror_web_seeds(files, name, open, seeds);
  auto mirrored = co_await std::move(mirroring);
  if (!mirrored) {
    set_catalog_web_seeds(catalog, {});
    notices.push_back(fmt::format("web-seed mirror failed: {}", mirrored.error().message));
    co_return notices;
  }
  set_catalog_web_seeds(catalog, std::move(seeds));
  co_return notices;
}

}  // namespace quarn::webd

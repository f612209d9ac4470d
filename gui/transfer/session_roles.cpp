#include "gui/transfer/session_roles.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "gui/transfer/status_writes.hpp"
#include "s3/profile_store.hpp"
#include "s3/web_seed_mirror.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

asio::awaitable<Result<WebSeedTable>> mirror_web_seeds(std::string integration,
                                                      std::vector<std::pair<std::string, std::string>> files) {
  auto profiles = s3::load_s3_profiles();
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  const std::string wanted = ascii_lower(integration);
  auto found = std::ranges::find_if(
      *profiles, [&](const s3::Profile& p) { return ascii_lower(p.name) == wanted || p.id == integration; });
  if (found == profiles->end())
    co_return fail(ErrorKind::NotFound, fmt::format("no S3 integration named '{}'", integration));

  auto opening = s3::open_saved_profile(std::move(*found));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const auto storage = s3::mirror_storage(std::move(*opened));

  std::vector<s3::MirrorEntry> entries;
  entries.reserve(files.size());
  for (auto& [name, path] : files) entries.push_back({std::move(name), std::move(path)});
  WebSeedTable seeds;
  auto mirroring = s3::mirror_entries(*storage, std::move(entries), seeds);
  auto mirrored = co_await std::move(mirroring);
  if (!mirrored) co_return std::unexpected(std::move(mirrored.error()));
  co_return seeds;
}

asio::awaitable<void> settle_web_seeds(const SessionRequest& r) {
  const auto settle = [&r](WebSeedTable table) {
    if (r.files) set_catalog_web_seeds(*r.files, std::move(table));
  };
  if (r.web_seed_integration.empty() || r.mirror_files.empty()) {
    settle({});
    co_return;
  }
  auto mirroring = mirror_web_seeds(r.web_seed_integration, r.mirror_files);
  auto mirrored = co_await std::move(mirroring);
  if (mirrored) {
    settle(std::move(*mirrored));
    co_return;
  }
  settle({});
  const std::string text = fmt::format("web-seed mirror failed: {}", mirrored.error().message);
  write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) { s.status_text = text; });
}

}  // namespace quarn::gui

#include "cli/commands/web_seeds.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cli/shell/output.hpp"
#include "core/text.hpp"

namespace quarn::cli {

namespace {

struct MirrorFile {
  std::string name;
  std::filesystem::path path;
};

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The regular files among the arguments; anything else is skipped with a note.
Result<std::vector<MirrorFile>> regular_files(const std::vector<std::string>& files) {
  std::vector<MirrorFile> out;
  for (const std::string& given : files) {
    const std::filesystem::path path(given);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) {
      write_stderr(fmt::format("note: --mirror-s3 skips '{}' (folders aren't mirrored yet)\n", given));
      continue;
    }
    std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return fail(ErrorKind::Invalid, fmt::format("bad file name: {}", given));
    out.push_back({std::move(name), path});
  }
  return out;
}

}  // namespace

OpenStorageIntegration unavailable_storage_integrations() {
  return [](std::string) -> boost::asio::awaitable<Result<std::shared_ptr<StorageIntegration>>> {
    co_return fail(ErrorKind::NotFound,
                   "--mirror-s3: saved storage integrations are not available in this build, so nothing was mirrored");
  };
}

std::string mirror_object_key(std::string_view prefix, std::string_view name) {
  std::string key;
  for (std::string_view part : {prefix, name}) {
    part = trim_slashes(part);
    if (part.empty()) continue;
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

boost::asio::awaitable<Result<void>> mirror_to_s3(const std::vector<std::string>& files, const std::string& profile,
                                                  const OpenStorageIntegration& open, WebSeedTable& seeds) {
  auto opening = open(profile);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<StorageIntegration> integration = std::move(*opened);

  auto accepted = regular_files(files);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  if (accepted->empty()) co_return fail(ErrorKind::NotFound, "--mirror-s3: no regular files to mirror");

  write_stderr(fmt::format("\nmirroring {} file(s) to S3 '{}'…\n", accepted->size(), profile));
  if (integration->backend() != StorageBackend::S3)
    co_return fail(ErrorKind::Invalid, "web-seed mirroring needs an S3 backend (presigned URLs)");

  for (MirrorFile& file : *accepted) {
    std::string key = mirror_object_key(integration->prefix(), file.name);
    auto uploading = integration->upload_file(file.path, key);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    auto url = integration->presign_get(key, MIRROR_LINK_LIFETIME);
    if (!url) co_return std::unexpected(std::move(url.error()));
    seeds.insert_or_assign(std::move(file.name), std::move(*url));
  }
  co_return Result<void>{};
}

Result<void> add_web_seed_entries(const std::vector<std::string>& entries, WebSeedTable& seeds) {
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) return fail(ErrorKind::Invalid, fmt::format("--web-seed must be NAME=URL, got '{}'", entry));
    seeds.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return {};
}

}  // namespace quarn::cli

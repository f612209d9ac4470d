#include "agent/catalog/catalog_offer.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "agent/catalog/peer_records.hpp"
#include "core/integrity.hpp"
#include "core/proto.hpp"

namespace quarn {
namespace {

struct WebSeeds {
  std::shared_mutex mutex;
  std::optional<WebSeedTable> table;  // none until first set
};

WebSeeds& web_seeds() {
  static WebSeeds seeds;
  return seeds;
}

}  // namespace

std::string_view web_seed_key(const FileManifest& file) {
  return file.rel_path.empty() ? std::string_view(file.name) : std::string_view(file.rel_path);
}

std::vector<std::string> web_seed_urls(std::span<const FileManifest> files) {
  WebSeeds& seeds = web_seeds();
  {
    std::shared_lock lock(seeds.mutex);
    if (!seeds.table || seeds.table->empty()) return {};
  }
  // One lookup per lock: a table replaced meanwhile may mix old and new URLs in one catalog, which
  // the next change corrects.
  std::vector<std::string> urls;
  urls.reserve(files.size());
  for (const FileManifest& f : files) {
    std::shared_lock lock(seeds.mutex);
    std::string url;
    if (seeds.table) {
      if (auto it = seeds.table->find(web_seed_key(f)); it != seeds.table->end()) url = it->second;
    }
    urls.push_back(std::move(url));
  }
  return urls;
}

void set_web_seeds(WebSeedTable table) {
  WebSeeds& seeds = web_seeds();
  std::unique_lock lock(seeds.mutex);
  seeds.table = std::move(table);
}

void detail::clear_web_seeds() {
  WebSeeds& seeds = web_seeds();
  std::unique_lock lock(seeds.mutex);
  seeds.table.reset();
}

std::vector<std::string> drop_disabled_caps(std::vector<std::string> features, const std::vector<std::string>& disabled) {
  std::erase_if(features, [&](const std::string& w) { return std::find(disabled.begin(), disabled.end(), w) != disabled.end(); });
  return features;
}

std::string build_catalog(std::string_view transfer_id, std::span<const FileManifest> files,
                          std::span<const std::string> empty_dirs, const DisabledCapsSource& caps) {
  Catalog c;
  c.transfer_id = std::string(transfer_id);
  c.files.assign(files.begin(), files.end());
  c.empty_dirs.assign(empty_dirs.begin(), empty_dirs.end());
  const std::vector<std::string> disabled = caps.disabled_caps();
  for (std::string_view word : {FEATURE_REDIAL, FEATURE_ST_INVITE})
    if (std::find(disabled.begin(), disabled.end(), word) == disabled.end()) c.features.emplace_back(word);
  c.web_seeds = web_seed_urls(files);
  return encode_catalog(c);
}

bool manifest_matches_catalog(const FileManifest& manifest, const FileManifest& entry) {
  if (!check_manifest(manifest).ok()) return false;
  if (manifest.name != entry.name || manifest.rel_path != entry.rel_path || manifest.size != entry.size) return false;
  if (entry.pending) return true;
  // Evaluated whole: the hash comparison takes the same time wherever the first difference lies.
  const bool same_hash = hash_eq(manifest.root_hash, entry.root_hash);
  return same_hash && manifest.chunk_size == entry.chunk_size && manifest.chunk_count == entry.chunk_count;
}

}  // namespace quarn

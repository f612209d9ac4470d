#include "agent/catalog/catalog_offer.hpp"

#include <algorithm>

#include "agent/catalog/peer_records.hpp"
#include "core/integrity.hpp"
#include "core/proto.hpp"

namespace quarn {

std::string_view web_seed_key(const FileManifest& file) {
  return file.rel_path.empty() ? std::string_view(file.name) : std::string_view(file.rel_path);
}

std::vector<std::string> web_seed_urls(const WebSeedTable& seeds, std::span<const FileManifest> files) {
  if (seeds.empty()) return {};
  std::vector<std::string> urls;
  urls.reserve(files.size());
  for (const FileManifest& f : files) {
    const auto it = seeds.find(web_seed_key(f));
    urls.push_back(it != seeds.end() ? it->second : std::string());
  }
  return urls;
}

std::vector<std::string> drop_disabled_caps(std::vector<std::string> features, const std::vector<std::string>& disabled) {
  std::erase_if(features, [&](const std::string& w) { return std::find(disabled.begin(), disabled.end(), w) != disabled.end(); });
  return features;
}

std::string build_catalog(std::string_view transfer_id, std::span<const FileManifest> files,
                          std::span<const std::string> empty_dirs, const DisabledCapsSource& caps,
                          const WebSeedTable& seeds) {
  Catalog c;
  c.transfer_id = std::string(transfer_id);
  c.files.assign(files.begin(), files.end());
  c.empty_dirs.assign(empty_dirs.begin(), empty_dirs.end());
  const std::vector<std::string> disabled = caps.disabled_caps();
  for (std::string_view word : {FEATURE_REDIAL, FEATURE_ST_INVITE})
    if (std::find(disabled.begin(), disabled.end(), word) == disabled.end()) c.features.emplace_back(word);
  c.web_seeds = web_seed_urls(seeds, files);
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

#pragma once
// Files compiled into a program (pages, style sheets, scripts, catalogs), one row each, as
// cmake/EmbedAssets.cmake generates them from a file list.

#include <span>
#include <string_view>

namespace quarn {

struct EmbeddedAsset {
  std::string_view path;          // relative to the list's folder, "/" between names
  std::string_view content_type;  // from the name's ending, with "; charset=utf-8" for text
  std::string_view etag;          // a strong tag over the bytes, quotes included
  std::string_view bytes;         // the file unchanged
};

// The row of `path`; null when the list has none.
inline const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  for (const EmbeddedAsset& asset : assets)
    if (asset.path == path) return &asset;
  return nullptr;
}

}  // namespace quarn

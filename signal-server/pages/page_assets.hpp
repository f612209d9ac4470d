#pragma once
// The browser pages' files, compiled in by cmake/EmbedAssets.cmake from this folder.

#include <span>
#include <string_view>

#include "core/embedded_assets.hpp"

namespace quarn::hub {

std::span<const EmbeddedAsset> page_assets();

// The bytes of one of them; empty for a name the list does not hold.
inline std::string_view page_asset_bytes(std::string_view path) {
  const EmbeddedAsset* asset = find_embedded_asset(page_assets(), path);
  return asset ? asset->bytes : std::string_view();
}

}  // namespace quarn::hub

#pragma once
// The nine translation catalogs the page fetches at /locales/{code}, embedded from the list the
// desktop program embeds too.

#include <array>
#include <span>
#include <string_view>

#include "core/embedded_assets.hpp"

namespace quarn::webd {

// The catalogs' language codes, English (the reference) first.
inline constexpr std::array<std::string_view, 9> CATALOG_CODES{"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"};

// One row per catalog, named <code>.json.
std::span<const EmbeddedAsset> webd_catalogs();

// The catalog of exactly one of the nine codes; null for anything else ("EN", "pt", "en-US", "../x").
const EmbeddedAsset* find_catalog(std::string_view code);

}  // namespace quarn::webd

/*
 * Checks the code against the fixed list first, so only those names ever reach the asset search.
 */
#include "webd/page/catalogs.hpp"

#include <algorithm>
#include <string>

namespace quarn::webd {

const EmbeddedAsset* find_catalog(std::string_view code) {
  if (std::ranges::find(CATALOG_CODES, code) == CATALOG_CODES.end()) return nullptr;
  return find_embedded_asset(webd_catalogs(), std::string(code) + ".json");
}

}  // namespace quarn::webd

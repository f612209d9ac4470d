#pragma once
// The refusal of an offer past the catalog's cap (MAX_CATALOG_ENTRIES in catalog.hpp).

#include <cstddef>

#include "core/error.hpp"

namespace quarn {

// An offer of `count` files and empty folders, past the cap: refused before anything is hashed or
// a room joined, with what the user can do instead. Its wire kind is BadCatalog, the receivers'
// own for such a catalog, so a front end tells it from a path that cannot be read.
Error too_many_entries(std::size_t count);

}  // namespace quarn

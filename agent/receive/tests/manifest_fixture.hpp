#pragma once
// A file manifest for check tests: the chunk count follows the size, and the root is a fixed
// non-zero value so it is never mistaken for an unset one.

#include <cstdint>
#include <string>

#include "core/manifest.hpp"

namespace quarn::testing {

inline FileManifest file(std::string name, std::uint64_t size, std::uint64_t chunk = 4 * 1024 * 1024) {
  FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = chunk;
  m.chunk_count = (size + chunk - 1) / chunk;
  m.root_hash[0] = 7;
  return m;
}

}  // namespace quarn::testing

// Arbitrary manifests: fields carved from the input, every boundary reachable.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  quarn::FileManifest m;
  std::memcpy(&m.size, data, 8);
  std::memcpy(&m.chunk_size, data + 8, 8);
  std::memcpy(&m.chunk_count, data + 16, 8);
  const std::string rest(reinterpret_cast<const char*>(data + 24), size - 24);
  const auto split = rest.find('\0');
  m.name = rest.substr(0, split);
  if (split != std::string::npos) m.rel_path = rest.substr(split + 1);
  const auto r = quarn::check_manifest(m);
  if (r.ok() && m.chunk_size == 0) __builtin_trap();  // a zero chunk size must never pass
  (void)quarn::classify_error_text(rest);
  if (m.chunk_count <= (1u << 16)) (void)quarn::missing_chunk_indices({data, size}, m.chunk_count);
  return 0;
}

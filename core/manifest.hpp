#pragma once
// The per-file record of a transfer and the receiver's resume record, as the core reads them.
// Their wire codecs live with the transfer engine.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn {

using Hash32 = std::array<std::uint8_t, 32>;

struct FileManifest {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  Hash32 root_hash{};
  bool pending = false;          // root hash still being computed by the sender
  std::uint64_t hash_eta_ms = 0;
  std::string rel_path;          // empty when the file sits at the top of the transfer
};

struct ResumeState {
  std::vector<std::uint8_t> have_bitmap;  // bit i (byte i/8, MSB first) set when chunk i is held
};

}  // namespace quarn

/*
 * Writes test files with repeatable pseudo-random content, creating their folders first, and reads
 * files back whole as bytes.
 */
#pragma once
// Small helpers for building folder trees that the catalog tests walk.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarn::testing {

inline void write_file(const std::filesystem::path& p, std::size_t size, std::uint8_t seed = 1) {
  std::filesystem::create_directories(p.parent_path());
  std::vector<char> data(size);
  std::uint32_t x = 0x12345678u + seed;
  for (auto& c : data) {
    // The same seed and size give the same bytes. The top byte is used because the low bits of
    // such a generator repeat quickly.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quarn::testing

#pragma once
// Positional access to transferred files and the chunk reader built on it. Reads and writes never
// move a shared file position, so one file may be read from several tasks at once without a lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/large_buffer.hpp"
#include "core/manifest.hpp"

namespace quarn {

class PositionalFile {
 public:
  virtual ~PositionalFile() = default;
  // Up to buf.size() bytes at offset; 0 at or past the end of the file.
  virtual Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const = 0;
  virtual Result<std::size_t> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const = 0;
  // Extends or truncates the file.
  virtual Result<void> set_len(std::uint64_t len) = 0;
  // Forces written data to the storage device.
  virtual Result<void> flush() = 0;
  virtual Result<void> sync() = 0;
};

enum class OpenMode {
  Read,             // existing file, read only
  ReadWrite,        // existing file
  CreateReadWrite,  // created when missing, never truncated
};

// Others may still read, write, rename and delete the file while it is open.
Result<std::unique_ptr<PositionalFile>> open_positional_file(const std::filesystem::path& path, OpenMode mode);

// An open file and its own copy of the manifest that says how it is chunked.
class ChunkReader {
 public:
  ChunkReader(std::unique_ptr<PositionalFile> file, FileManifest manifest)
      : file_(std::move(file)), manifest_(std::move(manifest)) {}
  const FileManifest& manifest() const { return manifest_; }
  const PositionalFile& file() const { return *file_; }

 private:
  std::unique_ptr<PositionalFile> file_;
  FileManifest manifest_;
};

Result<ChunkReader> open_chunk_reader(const std::filesystem::path& path, const FileManifest& manifest);

// Exactly the bytes of chunk `index`; an index at or beyond chunk_count gives an empty buffer. A file
// shorter than its manifest fails with "short chunk read".
Result<std::vector<std::uint8_t>> read_chunk(const ChunkReader& reader, std::uint64_t index);
// The same into `buf`, which ends up exactly the chunk's length: a buffer kept from an earlier chunk
// of the same size is neither reallocated nor cleared. On failure its content is unspecified.
Result<void> read_chunk_into(const ChunkReader& reader, std::uint64_t index, PageAlignedBytes& buf);

}  // namespace quarn

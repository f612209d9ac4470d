#pragma once
// JSON codecs of the peer control records that describe files: the per-file manifest and the
// sender's catalog. Written compact with the keys in the record's own order and empty optional
// values left out; read strictly, missing optional keys taking their empty values.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/manifest.hpp"

namespace quarn {

struct Catalog {
  std::string transfer_id;
  std::vector<FileManifest> files;        // a file's position is its index in selections
  std::vector<std::string> features;      // capability words of the sender
  std::vector<std::string> empty_dirs;    // relative paths of folders without files
  std::vector<std::string> web_seeds;     // empty, or one URL (maybe empty) per file
  // Notices of what the sender left out ("Photos/link (symlink)"), for the receiver's user; readers
  // that do not know the key pass over it.
  std::vector<std::string> skipped;
};

// Skip notices a catalog carries at most; the rest are dropped by the sender and the receiver.
inline constexpr std::size_t MAX_SKIP_NOTICES = 4096;
// Their text in one catalog at most, so that they never push an offer past the frame's limit.
inline constexpr std::size_t MAX_SKIP_NOTICE_BYTES = 64 * 1024;

// Appends the notices in order while both bounds hold.
void add_skip_notices(Catalog& c, const std::vector<std::string>& notices);

// Appends the manifest as a JSON object.
void write_file_manifest(std::string& out, const FileManifest& m);
std::string encode_file_manifest(const FileManifest& m);
std::string encode_catalog(const Catalog& c);

// A manifest from a JSON value (an object, or an array in field order); name, size, chunkSize,
// chunkCount and rootHash are required.
json::JsonResult<FileManifest> decode_file_manifest(const json::Value& v);
json::JsonResult<Catalog> decode_catalog(std::string_view payload);

}  // namespace quarn

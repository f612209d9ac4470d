#pragma once
// Whether the files of one transfer can all land below one folder: a file whose path is a folder
// above another file's cannot, whichever comes first. Receivers refuse such a catalog, and senders
// refuse to build one.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

// Two files that cannot both land: the path of one is a folder above the other's. Indices into the
// list given, `later` after `earlier`. The same path twice is no clash: the second file gets a
// number, as a file does that meets an empty folder of its name.
struct PathClash {
  std::size_t later = 0;
  std::size_t earlier = 0;
};

// The clash among the files' paths (each one that passed `check_entry_path`) whose `later` comes
// first among those found; none when every file can land.
std::optional<PathClash> file_path_clash(std::span<const std::string_view> paths);

// One file of an offer: where it was found (as the user gave it, for the error text) and where it
// lands in the transfer (its relative path, else its name).
struct OfferedPath {
  std::string source;
  std::string landing;
};

// Fails naming the later file's source when one file of the offer lands where another needs a
// folder.
Result<void> check_offer_paths(std::span<const OfferedPath> files);

}  // namespace quarn

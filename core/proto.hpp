#pragma once
// Wire error kinds and the checks applied to everything a peer says about files.
// Pure functions: no I/O, no locks, no state. Kept free of <expected> so the fuzz build (clang) can
// compile this file on its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/manifest.hpp"

namespace quarn {

// The numbering is fixed: names travel to the hub as text, and 16..25 form the connection-level run.
enum class WireErrorKind : std::uint8_t {
  HashMismatch = 0,
  BadManifest,
  VersionMismatch,
  BadCatalog,
  BadSelection,
  OutOfRange,
  InvalidName,
  InvalidFrame,
  Empty,
  NameCollisions,
  FingerprintChanged,
  Io,
  CodeInUse,
  PlanLimit,
  AuthRequired,
  SasRejected,
  ConnectionLost,  // 16: first connection-level kind
  Timeout,
  Quic,
  PeerError,
  PeerGone,
  IncompleteTransfer,
  ControlStream,
  Signal,
  Eof,
  RateLimited,     // 25: last connection-level kind
  Unknown,
};

inline constexpr int WIRE_ERROR_KIND_COUNT = 27;

// The kind's name exactly as it is reported to the hub ("HashMismatch", ...).
std::string_view wire_error_kind_name(WireErrorKind kind);

// True for ConnectionLost through RateLimited.
constexpr bool is_connection_level(WireErrorKind kind) {
  return static_cast<unsigned>(kind) - 16u < 10u;
}

WireErrorKind classify_error_text(std::string_view text);

// Outcome of a peer-input check: empty code on success, otherwise the protocol error code
// ("bad_manifest", "bad_catalog") to send back.
struct ProtoCheck {
  std::string_view code;
  bool ok() const { return code.empty(); }
  explicit operator bool() const { return ok(); }
};

inline constexpr std::string_view CODE_BAD_MANIFEST = "bad_manifest";
inline constexpr std::string_view CODE_BAD_CATALOG = "bad_catalog";

inline constexpr std::uint64_t MAX_FILE_SIZE = std::uint64_t{1} << 44;
inline constexpr std::uint64_t MIN_CHUNK_SIZE = 64 * 1024;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 64 * 1024 * 1024;
inline constexpr std::uint64_t MAX_CHUNK_COUNT = std::uint64_t{1} << 28;
inline constexpr std::size_t MAX_ENTRY_PATH = 4096;
inline constexpr std::size_t MAX_EMPTY_DIRS = 4096;

bool valid_file_name(std::string_view name);

// Splits a '/'-separated relative path into components (slices of the input) when every component
// is a valid file name and the path is 1..4096 bytes.
std::optional<std::vector<std::string_view>> check_entry_path(std::string_view path);

ProtoCheck check_manifest(const FileManifest& manifest);

// Checks a catalog's list of empty folders.
ProtoCheck validate_catalog(std::span<const std::string> empty_dirs);

// Chunk indices in [0, chunk_count) whose bit is not set in the have-bitmap, ascending.
std::vector<std::uint64_t> missing_chunk_indices(std::span<const std::uint8_t> have_bitmap,
                                                 std::uint64_t chunk_count);

}  // namespace quarn

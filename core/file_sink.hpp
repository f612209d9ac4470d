#pragma once
// Finishing a received file. While it arrives, a file is written next to its destination with the
// suffix ".quarn"; the receiving sink reserves every destination path up front, and the two steps
// here only act on reserved paths.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/manifest.hpp"

namespace quarn {

inline constexpr std::string_view PARTIAL_SUFFIX = ".quarn";

// "D/a.txt" -> "D/a.txt.quarn"
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Key of a file in the reservation table: folder and name joined with "/".
std::string sink_key(std::string_view folder, std::string_view name);

// What the finishing steps need of a sink: its reservation table, looked up under the sink's lock.
class SinkLookup {
 public:
  virtual ~SinkLookup() = default;
  // The reserved destination of `key`, or an error "destination was not reserved".
  virtual Result<std::filesystem::path> lookup(std::string_view key) const = 0;
};

// A reservation table behind its own lock, held only for one insert or lookup.
class ReservationTable final : public SinkLookup {
 public:
  void reserve(std::string_view folder, std::string_view name, std::filesystem::path destination);
  Result<std::filesystem::path> lookup(std::string_view key) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::filesystem::path, std::less<>> table_;
};

Result<std::filesystem::path> sink_lookup(const SinkLookup& sink, std::string_view folder, std::string_view name);

// Renames the partial file onto its reserved destination (replacing a file there) and gives the
// destination. A failed rename leaves the partial file where it was.
Result<std::filesystem::path> commit_file(const SinkLookup& sink, std::string_view folder, std::string_view name);

// BLAKE3 of the partial file, before it is committed.
Result<Hash32> hash_stored_file(const SinkLookup& sink, std::string_view folder, std::string_view name);

}  // namespace quarn

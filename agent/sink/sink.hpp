#pragma once
// The receive-side file sink: the only way received files reach the disk. A peer-supplied relative
// path becomes a destination under one root folder chosen by the user; no received file overwrites
// anything, follows a link below the root, or lands in the folder the program runs from.
//
// While a file arrives it is written to "{D}.quarn" beside its destination D, with its resume
// sidecar "{D}.quarn-resume"; D and its three companion names are reserved together.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/sink/resume.hpp"
#include "core/chunk_file.hpp"
#include "core/error.hpp"
#include "core/file_sink.hpp"
#include "core/manifest.hpp"

namespace quarn {

// A relative path split at "/".
using PathComponents = std::vector<std::string>;

class FileSink {
 public:
  virtual ~FileSink() = default;
  // Forgets every reservation.
  virtual void reset() = 0;
  // Reserves and records a destination; the error message is the text to report.
  virtual Result<void> place(const PathComponents& components, const Hash32& root_hash) = 0;
  // The partial file, emptied and sized to `size` (for a file whose journal holds nothing yet).
  virtual Result<std::unique_ptr<PositionalFile>> create_partial(const PathComponents& components,
                                                                 std::uint64_t size) = 0;
  // The partial file as it is, created when missing.
  virtual Result<std::unique_ptr<PositionalFile>> open_partial(const PathComponents& components) = 0;
  // Renames the partial file onto the destination and gives the destination.
  virtual Result<std::filesystem::path> finalize(const PathComponents& components) = 0;
  virtual Result<void> discard_partial(const PathComponents& components) = 0;
  virtual std::optional<std::filesystem::path> optional_path() const = 0;
  virtual Result<std::shared_ptr<ResumeJournal>> open_journal(const PathComponents& components,
                                                              const FileManifest& manifest) = 0;
  // The root joined with the components, unchecked and unreserved.
  virtual std::filesystem::path natural_path(const PathComponents& components) const = 0;
  // Warnings, one per folder that could not be made; empty when all were.
  virtual std::vector<std::string> create_empty_dirs(const std::vector<std::string>& folders) = 0;
  virtual Result<Hash32> hash_partial(const PathComponents& components) = 0;
  // The destination itself when a regular file with the manifest's size and root hash already stands
  // there and nothing of this receive was placed under these components: a later run of the same
  // transfer keeps it rather than storing a numbered copy. On a hit the destination is reserved and
  // recorded as the placement. Blocking (it hashes the file); none when anything differs.
  virtual std::optional<std::filesystem::path> complete_copy(const PathComponents& components,
                                                             const FileManifest& manifest) {
    (void)components;
    (void)manifest;
    return std::nullopt;
  }
};

// Writes all of `bytes` at `offset`, repeating short positional writes.
Result<void> write_all_at(const PositionalFile& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// "{D}.quarn", "{D}.quarn-resume", "{D}.quarn-resume.tmp".
std::vector<std::string> companion_names(const std::string& destination);

// BLAKE3 over each component's bytes plus a zero byte, then the root hash; 64 lowercase hex.
std::string placement_id(const PathComponents& components, const Hash32& root_hash);

// The canonical folder of the running executable, once per process; none when unknown.
const std::optional<std::filesystem::path>& program_folder();

// Creates the root, then walks the components below it without following links: a link is
// refused, a non-folder is refused, a missing folder is created. With `all_folders` false the last
// component is the file name and is neither created nor probed. Gives the joined path.
Result<std::filesystem::path> make_dirs_safely(const std::filesystem::path& root, const PathComponents& components,
                                               bool all_folders);

// Whether received files can land in `dir`: an existing folder this process may create entries in,
// or a missing one whose nearest existing ancestor is such a folder. Nothing is created. The error
// texts follow the folder's path: "not a folder", "cannot be created: /a/file is not a folder",
// "Permission denied".
Result<void> check_destination_folder(const std::filesystem::path& dir);

// "{stem} ({n}){ext}" where ext is the last extension (none for dot-files and names without one).
std::string numbered_name(std::string_view file_name, std::uint64_t n);

class FolderSink final : public FileSink, public SinkLookup {
 public:
  explicit FolderSink(std::filesystem::path root) : root_(std::move(root)) {}

  void reset() override;
  Result<void> place(const PathComponents& components, const Hash32& root_hash) override;
  Result<std::unique_ptr<PositionalFile>> create_partial(const PathComponents& components,
                                                         std::uint64_t size) override;
  Result<std::unique_ptr<PositionalFile>> open_partial(const PathComponents& components) override;
  Result<std::filesystem::path> finalize(const PathComponents& components) override;
  Result<void> discard_partial(const PathComponents& components) override;
  std::optional<std::filesystem::path> optional_path() const override { return std::nullopt; }
  Result<std::shared_ptr<ResumeJournal>> open_journal(const PathComponents& components,
                                                      const FileManifest& manifest) override;
  std::filesystem::path natural_path(const PathComponents& components) const override;
  std::vector<std::string> create_empty_dirs(const std::vector<std::string>& folders) override;
  Result<Hash32> hash_partial(const PathComponents& components) override;
  std::optional<std::filesystem::path> complete_copy(const PathComponents& components,
                                                     const FileManifest& manifest) override;

  // The reserved destination of a placed file, or "destination was not reserved".
  Result<std::filesystem::path> sink_lookup(const PathComponents& components) const;
  // SinkLookup: `key` is the relative path key; a leading "/" (an empty folder) is ignored.
  Result<std::filesystem::path> lookup(std::string_view key) const override;

  const std::filesystem::path& root() const { return root_; }

 private:
  struct Placement {
    std::string destination;
    std::string placement_id;
  };

  // Both run under names_mu_.
  bool is_taken(const std::string& text) const;
  void reserve_name(const std::string& text);

  std::filesystem::path root_;
  mutable std::mutex names_mu_;
  std::set<std::string, std::less<>> names_;
  mutable std::mutex placements_mu_;
  std::unordered_map<std::string, Placement> placements_;
};

}  // namespace quarn

/*
 * Tracks where received files belong and moves a finished partial file into place. Destinations
 * are reserved under a key of folder and name; hashing and committing look that key up and fail
 * with the lookup's error when it is absent. Hashing reads the partial name, so it has to run
 * before the rename.
 */
#include "core/file_sink.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/integrity.hpp"

namespace quarn {

std::filesystem::path partial_path(const std::filesystem::path& destination) {
  std::filesystem::path p = destination;
  // `+=` appends to the file name itself; `/=` would make the suffix a child of the destination.
  p += PARTIAL_SUFFIX;
  return p;
}

std::string sink_key(std::string_view folder, std::string_view name) {
  std::string key;
  key.reserve(folder.size() + 1 + name.size());
  // An empty folder keeps its slash: "" and "a.txt" give "/a.txt".
  key.append(folder).append("/").append(name);
  return key;
}

void ReservationTable::reserve(std::string_view folder, std::string_view name, std::filesystem::path destination) {
  std::string key = sink_key(folder, name);
  std::lock_guard lock(mu_);
  // Reserving the same key again replaces the earlier destination.
  table_.insert_or_assign(std::move(key), std::move(destination));
}

Result<std::filesystem::path> ReservationTable::lookup(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return fail(ErrorKind::Other, "destination was not reserved");
  // Returned as a copy, so the caller can use it after the lock is released.
  return it->second;
}

Result<std::filesystem::path> sink_lookup(const SinkLookup& sink, std::string_view folder, std::string_view name) {
  return sink.lookup(sink_key(folder, name));
}

Result<std::filesystem::path> commit_file(const SinkLookup& sink, std::string_view folder, std::string_view name) {
  auto dest = sink_lookup(sink, folder, name);
  if (!dest) return dest;
  const auto partial = partial_path(*dest);
  // rename(2) replaces an existing destination atomically and leaves the source on failure.
  if (std::rename(partial.c_str(), dest->c_str()) != 0)
    return fail(ErrorKind::Io, fmt::format("rename {} -> {}: {}", partial.string(), dest->string(),
                                           std::strerror(errno)));
  return dest;
}

Result<Hash32> hash_stored_file(const SinkLookup& sink, std::string_view folder, std::string_view name) {
  auto dest = sink_lookup(sink, folder, name);
  if (!dest) return std::unexpected(std::move(dest.error()));
  return hash_file(partial_path(*dest));
}

}  // namespace quarn

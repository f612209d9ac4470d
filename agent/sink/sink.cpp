/*
 * Turns a peer's relative path into a reserved destination below one root, and derives the partial
 * file, sidecar and final file from that reservation. A file passes through place or complete_copy
 * first: both record the destination under the joined path key, and the later steps fail with
 * "destination was not reserved" when that record is missing. Two maps carry the state: names_
 * holds reserved path texts under names_mu_, and placements_ maps keys to destinations under
 * placements_mu_. Methods here that need both locks take them one after the other, not nested, so
 * they need no lock order. reset empties both.
 */
#include "agent/sink/sink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <blake3.h>
#include <fmt/core.h>

#include "core/digest.hpp"
#include "core/integrity.hpp"
#include "core/proto.hpp"

namespace quarn {
namespace {

// Highest number tried for a free name. When 1 to 999999 are all taken, place gives up with
// NameCollisions instead of searching on.
constexpr std::uint64_t MAX_COLLISION_NUMBER = 999'999;

// The result is the key of placements_, so {"a", "b.txt"} is stored as "a/b.txt" and no components
// give an empty key. place checks this joined text rather than the separate components, so a
// component that itself holds "/" is judged as a path.
std::string join_components(const PathComponents& components) {
  std::string key;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) key += '/';
    key += components[i];
  }
  return key;
}

// Uses lstat, so a dangling link counts as present and its name is not handed out as free.
bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, so unlike lexists a link whose target is gone counts as absent.
bool exists_followed(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Outcome of probing one folder component without following links: empty when it is a folder.
std::optional<std::string> judge_component(const struct stat& st, const std::string& component) {
  // Depends on `st` coming from lstat. With stat, a link to a folder would look like a plain
  // folder and pass the next test.
  if (S_ISLNK(st.st_mode)) return "bad_manifest: refusing to follow a symlink in the destination: " + component;
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return "bad_manifest: destination component exists and is not a directory: " + component;
}

// The refusal of a folder component, reported as the bad manifest its text names.
std::unexpected<Error> refused_component(std::string text) {
  return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::BadManifest, std::move(text)));
}

std::filesystem::path partial_of(const std::filesystem::path& destination) { return partial_path(destination); }

}  // namespace

// Works on text alone and does not look at the disk. is_taken and reserve_name both go through it,
// so the names tested and the names reserved stay the same set.
std::vector<std::string> companion_names(const std::string& destination) {
  return {destination + std::string(PARTIAL_SUFFIX), destination + std::string(SIDECAR_SUFFIX),
          destination + std::string(SIDECAR_TMP_SUFFIX)};
}

std::string placement_id(const PathComponents& components, const Hash32& root_hash) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  const std::uint8_t zero = 0;
  for (const auto& c : components) {
    blake3_hasher_update(&h, c.data(), c.size());
    // The zero byte marks where a component ends. Without it {"ab", "c"} and {"a", "bc"} would
    // feed the same bytes to the hash and share an id.
    blake3_hasher_update(&h, &zero, 1);
  }
  blake3_hasher_update(&h, root_hash.data(), root_hash.size());
  Hash32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return digest_hex(out);
}

// The static local runs the lookup once, even when several threads call at the same time, and a
// failed lookup is remembered too. The path is canonical because callers compare it with the
// canonical parent of a destination.
const std::optional<std::filesystem::path>& program_folder() {
  static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    auto dir = std::filesystem::canonical(exe.parent_path(), ec);
    if (ec) return std::nullopt;
    return dir;
  }();
  return folder;
}

Result<std::filesystem::path> make_dirs_safely(const std::filesystem::path& root, const PathComponents& components,
                                               bool all_folders) {
  std::error_code ec;
  // This call follows links, so the root and the folders above it may be reached through one. The
  // rule against links starts with the first component below the root.
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(ErrorKind::Io, "create dest dir: " + ec.message());
  std::filesystem::path path = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    path /= components[i];
    // Stops after the join, so the returned path ends in the file name while nothing by that name
    // was probed or made. For {"a", "b", "f.bin"} the folders "a" and "a/b" exist afterwards.
    if (!all_folders && i + 1 == components.size()) break;
    struct stat st{};
    // Any lstat failure falls through to mkdir, whose own errno then becomes the reported reason.
    if (::lstat(path.c_str(), &st) == 0) {
      if (auto refusal = judge_component(st, components[i])) return refused_component(std::move(*refusal));
      continue;
    }
    if (::mkdir(path.c_str(), 0777) == 0) continue;
    // Saved at once, because building the message below may change errno.
    const int err = errno;
    if (err != EEXIST) return fail(ErrorKind::Io, fmt::format("create dir {}: {}", path.string(), std::strerror(err)));
    // Someone else created it meanwhile: judge what is there now.
    if (::lstat(path.c_str(), &st) != 0)
      return fail(ErrorKind::Io, fmt::format("stat dir {}: {}", path.string(), std::strerror(errno)));
    if (auto refusal = judge_component(st, components[i])) return refused_component(std::move(*refusal));
  }
  return path;
}

Result<void> check_destination_folder(const std::filesystem::path& dir) {
  auto usable = [](const std::filesystem::path& folder) -> Result<void> {
    // Making an entry in a folder takes both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return fail(ErrorKind::Io, std::strerror(errno));
    return {};
  };
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "not a folder");
    return usable(dir);
  }
  // ENOTDIR goes on to the climb as well: for "/a/file/x" the loop then reaches "/a/file" and can
  // name it as the thing in the way. Other errors, such as a denied search, end the check here.
  if (errno != ENOENT && errno != ENOTDIR) return fail(ErrorKind::Io, std::strerror(errno));
  // Missing: the folders up to it are made when the first file arrives.
  std::filesystem::path probe = dir;
  for (;;) {
    std::filesystem::path parent = probe.parent_path();
    // A relative path runs out of parents: "x/y" climbs to "x", whose parent is empty and stands
    // for the current folder.
    if (parent.empty()) parent = ".";
    // "/" is its own parent, and "." becomes its own through the line above, so the climb ends
    // here instead of looping.
    if (parent == probe) return fail(ErrorKind::Io, "cannot be created: no existing folder above it");
    probe = std::move(parent);
    if (::stat(probe.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return fail(ErrorKind::Invalid, fmt::format("cannot be created: {} is not a folder", probe.string()));
      if (auto r = usable(probe); !r) return fail(ErrorKind::Io, fmt::format("cannot be created: {}: {}", probe.string(), r.error().message));
      return {};
    }
    if (errno != ENOENT && errno != ENOTDIR)
      return fail(ErrorKind::Io, fmt::format("cannot be created: {}: {}", probe.string(), std::strerror(errno)));
  }
}

std::string numbered_name(std::string_view file_name, std::uint64_t n) {
  const auto dot = file_name.rfind('.');
  // A leading dot is part of the name, so ".bashrc" becomes ".bashrc (1)". Otherwise the last dot
  // splits: "a.tar.gz" with 2 gives "a.tar (2).gz". ".." needs its own test because its last dot
  // is at index 1.
  const bool whole = dot == std::string_view::npos || dot == 0 || file_name == "..";
  const std::string_view stem = whole ? file_name : file_name.substr(0, dot);
  const std::string_view ext = whole ? std::string_view{} : file_name.substr(dot);
  return fmt::format("{} ({}){}", stem, n, ext);
}

// Looks in memory as well as on disk, since a reserved file may not have been created yet. Testing
// the companions too keeps "a" from being granted while "a.quarn" is reserved as another file's
// destination.
bool FolderSink::is_taken(const std::string& text) const {
  if (names_.contains(text)) return true;
  for (const auto& c : companion_names(text))
    if (names_.contains(c)) return true;
  // The disk is asked about the destination alone. A partial or sidecar left by an earlier run
  // does not make the name taken, so the same name can be reserved again and its journal picked
  // up.
  return lexists(text);
}

void FolderSink::reserve_name(const std::string& text) {
  names_.insert(text);
  for (auto& c : companion_names(text)) names_.insert(std::move(c));
}

// Forgets reservations in memory and leaves partials, sidecars and finished files on disk.
void FolderSink::reset() {
  {
    std::lock_guard lock(names_mu_);
    names_.clear();
  }
  std::lock_guard lock(placements_mu_);
  placements_.clear();
}

Result<void> FolderSink::place(const PathComponents& components, const Hash32& root_hash) {
  const std::string key = join_components(components);
  const std::string id = placement_id(components, root_hash);
  {
    std::lock_guard lock(placements_mu_);
    auto it = placements_.find(key);
    // Placing the same content again keeps its destination while the partial is there and the
    // destination is still empty. In other cases a new name is reserved; the old one stays in
    // names_, so "a.txt" placed again with another hash becomes "a (1).txt".
    if (it != placements_.end() && it->second.placement_id == id &&
        exists_followed(it->second.destination + std::string(PARTIAL_SUFFIX)) && !lexists(it->second.destination))
      return {};
  }

  std::string destination;
  {
    // Held from the checks through the reservation, so two callers cannot both find the same name
    // free.
    std::lock_guard lock(names_mu_);
    PathComponents parts;
    if (key.find('/') == std::string::npos) {
      if (!valid_file_name(key))
        return std::unexpected(
            Error(ErrorKind::Invalid, WireErrorKind::BadManifest, "bad_manifest: invalid file name"));
      parts.push_back(key);
    } else {
      auto checked = check_entry_path(key);
      if (!checked)
        return std::unexpected(
            Error(ErrorKind::Invalid, WireErrorKind::BadManifest, "bad_manifest: invalid relative path"));
      parts.assign(checked->begin(), checked->end());
    }
    auto d = make_dirs_safely(root_, parts, false);
    if (!d) return std::unexpected(std::move(d.error()));

    if (const auto& program = program_folder()) {
      std::error_code ec;
      // Resolved after the folders were made, so the parent can be canonicalised and a root
      // reached through a link still matches. The comparison covers the program's own folder, not
      // folders below it.
      const auto parent = std::filesystem::canonical(d->parent_path(), ec);
      if (!ec && parent == *program)
        return fail(ErrorKind::Invalid,
                    "refusing to save into the folder quarn itself runs from — choose a different destination folder");
    }

    std::string text = d->string();
    if (!is_taken(text)) {
      reserve_name(text);
      destination = std::move(text);
    } else {
      std::filesystem::path folder = d->parent_path();
      if (folder.empty()) folder = ".";
      const std::string file_name = d->filename().string();
      // Takes the lowest free number and reserves it under the same lock.
      for (std::uint64_t n = 1; n <= MAX_COLLISION_NUMBER; ++n) {
        std::string candidate = (folder / numbered_name(file_name, n)).string();
        if (!is_taken(candidate)) {
          reserve_name(candidate);
          destination = std::move(candidate);
          break;
        }
      }
      // Still empty means the loop ran out of numbers, because a candidate always has text.
      if (destination.empty())
        return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::NameCollisions,
                                     "too many name collisions in the destination folder"));
    }
  }

  std::lock_guard lock(placements_mu_);
  // Replaces an earlier placement of this key. The names of the replaced one stay reserved until
  // reset.
  placements_.insert_or_assign(key, Placement{std::move(destination), id});
  return {};
}

// Runs the cheap tests first and hashes last, with neither lock held during the hash, so other
// files can be placed meanwhile.
std::optional<std::filesystem::path> FolderSink::complete_copy(const PathComponents& components,
                                                              const FileManifest& manifest) {
  // Without a component the loop below would not run and `st` would describe no file.
  if (components.empty()) return std::nullopt;
  const std::string key = join_components(components);
  {
    // A file this receive stored already is not an earlier run's: a second placement numbers it.
    std::lock_guard lock(placements_mu_);
    if (placements_.contains(key)) return std::nullopt;
  }
  // Only real folders below the root and a regular file at the end; nothing is created here.
  std::filesystem::path path = root_;
  struct stat st{};
  for (std::size_t i = 0; i < components.size(); ++i) {
    path /= components[i];
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    const bool last = i + 1 == components.size();
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  // `st` still holds the lstat result of the last component, the file itself.
  if (static_cast<std::uint64_t>(st.st_size) != manifest.size) return std::nullopt;
  const std::string text = path.string();
  // A partial beside it belongs to a receive of other content under this name.
  for (const auto& c : companion_names(text))
    if (lexists(c)) return std::nullopt;
  if (const auto& program = program_folder()) {
    std::error_code ec;
    if (std::filesystem::canonical(path.parent_path(), ec) == *program && !ec) return std::nullopt;
  }
  auto hashed = hash_file(path);
  if (!hashed || !hash_eq(*hashed, manifest.root_hash)) return std::nullopt;
  {
    std::lock_guard lock(names_mu_);
    // Asked again because another file may have reserved this text during the hash. is_taken would
    // not do here: it also reports files on disk, and this one is there.
    if (names_.contains(text)) return std::nullopt;
    reserve_name(text);
  }
  std::lock_guard lock(placements_mu_);
  placements_.insert_or_assign(key, Placement{text, placement_id(components, manifest.root_hash)});
  return path;
}

Result<std::filesystem::path> FolderSink::lookup(std::string_view key) const {
  if (key.starts_with('/')) key.remove_prefix(1);
  std::lock_guard lock(placements_mu_);
  auto it = placements_.find(std::string(key));
  if (it == placements_.end()) return fail(ErrorKind::Other, "destination was not reserved");
  // Builds a separate path while the lock is held, so the caller's result does not depend on the
  // map afterwards.
  return std::filesystem::path(it->second.destination);
}

Result<std::filesystem::path> FolderSink::sink_lookup(const PathComponents& components) const {
  return lookup(join_components(components));
}

Result<std::unique_ptr<PositionalFile>> FolderSink::open_partial(const PathComponents& components) {
  auto d = sink_lookup(components);
  if (!d) return std::unexpected(std::move(d.error()));
  const auto p = partial_of(*d);
  // The link test precedes the open, which may create the file, so a refused partial name is not
  // opened.
  if (auto r = refuse_link(p); !r) return std::unexpected(std::move(r.error()));
  return open_positional_file(p, OpenMode::CreateReadWrite);
}

Result<std::unique_ptr<PositionalFile>> FolderSink::create_partial(const PathComponents& components,
                                                                   std::uint64_t size) {
  auto f = open_partial(components);
  if (!f) return f;
  // Bytes left from an older attempt belong to no journal; a stale tail would outlive the hash.
  if (auto r = (*f)->set_len(0); !r) return std::unexpected(std::move(r.error()));
  if (auto r = (*f)->set_len(size); !r) return std::unexpected(std::move(r.error()));
  return f;
}

Result<std::filesystem::path> FolderSink::finalize(const PathComponents& components) {
  // Taking end() - 1 and back() of an empty vector is undefined, so the empty case must leave
  // first.
  if (components.empty()) return fail(ErrorKind::Other, "destination was not reserved");
  PathComponents folder(components.begin(), components.end() - 1);
  // Passes the sink itself as the lookup, with folder and name apart: {"a", "b", "f.bin"} becomes
  // "a/b" and "f.bin".
  return commit_file(*this, join_components(folder), components.back());
}

// Removes the partial alone. The sidecar and the reservation stay, so the file can be opened again
// without a new place.
Result<void> FolderSink::discard_partial(const PathComponents& components) {
  auto d = sink_lookup(components);
  if (!d) return std::unexpected(std::move(d.error()));
  return remove_file_if_present(partial_of(*d));
}

Result<std::shared_ptr<ResumeJournal>> FolderSink::open_journal(const PathComponents& components,
                                                                const FileManifest& manifest) {
  auto d = sink_lookup(components);
  if (!d) return std::unexpected(std::move(d.error()));
  // The sidecar path comes from the reserved destination, so a numbered copy has a journal of its
  // own.
  return ResumeJournal::open(sidecar_path_for(*d), manifest);
}

// Can differ from the reserved destination: when "a.txt" was taken, place recorded "a (1).txt"
// while this still gives "a.txt".
std::filesystem::path FolderSink::natural_path(const PathComponents& components) const {
  return root_ / join_components(components);
}

// A folder that fails adds a warning and the loop goes on with the next. Folders that already
// exist pass without one.
std::vector<std::string> FolderSink::create_empty_dirs(const std::vector<std::string>& folders) {
  std::vector<std::string> warnings;
  for (const auto& folder : folders) {
    auto checked = check_entry_path(folder);
    if (!checked) {
      warnings.push_back(folder + ": invalid path");
      continue;
    }
    PathComponents parts(checked->begin(), checked->end());
    if (auto r = make_dirs_safely(root_, parts, true); !r) warnings.push_back(folder + ": " + r.error().message);
  }
  return warnings;
}

Result<Hash32> FolderSink::hash_partial(const PathComponents& components) {
  if (components.empty()) return fail(ErrorKind::Other, "destination was not reserved");
  PathComponents folder(components.begin(), components.end() - 1);
  return hash_stored_file(*this, join_components(folder), components.back());
}

Result<void> write_all_at(const PositionalFile& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    auto n = file.write_at(bytes, offset);
    if (!n) return std::unexpected(std::move(n.error()));
    // Without progress the loop would repeat the same write forever.
    if (*n == 0) return fail(ErrorKind::Io, "short write");
    // Keeps subspan within its bounds. With 10 bytes at offset 100 and 4 written, the next round
    // writes 6 bytes at 104.
    const std::size_t took = std::min(*n, bytes.size());
    bytes = bytes.subspan(took);
    offset += took;
  }
  return {};
}

}  // namespace quarn

/*
 * Builds and serves the list of files and empty folders a sender offers. walk_send_path() gathers
 * candidates into a SendWalk without touching the catalog; build_send_catalog() checks them
 * against the limits, appends them as PendingEntry items and returns one job per file. The readers
 * copy what they need while holding a mutex, so their results outlive later changes. Entries,
 * empty folders and web seeds each have their own mutex, and no function here holds two at once.
 * Adding or removing entries or folders bumps change_signal once the lock is released.
 */
#include "agent/catalog/catalog.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "agent/catalog/catalog_limit.hpp"
#include "agent/catalog/catalog_paths.hpp"
#include "core/unique_fd.hpp"
#include "core/display_text.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"

namespace quarn {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// With 4 MiB chunks, 2^22 of them cover exactly 16 TiB.
constexpr std::uint64_t MAX_CHUNKS_PER_SIZE = std::uint64_t{1} << 22;

std::string errno_text(int err) { return std::strerror(err); }

// The final component of a folder path, as a path library that ignores "." components and trailing
// separators sees it; none for "/", "." or a path ending in "..".
std::optional<std::string> folder_name(std::string_view path) {
  // Remembers the last piece that is neither empty nor ".": "/data/photos/./" gives "photos". A
  // ".." counts as a piece, so "a/.." ends with it and gives none, while "a/../b" gives "b".
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") last = piece;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

using Walk = SendWalk;

// Keeps both spellings of a name, because to_valid_utf8() may change bytes and the changed name
// would then no longer open the file.
struct Listed {
  std::string raw;   // the name's bytes, for opening
  std::string text;  // the name as shown and sent
  unsigned char type;
};

// Lists one folder. Children are opened relative to the folder's descriptor, so deep trees work
// even where their full paths outgrow the system's path limit. Gives 0 or an errno value.
int list_folder(int fd, std::vector<Listed>& out) {
  // fdopendir() takes over the descriptor it is given and closedir() closes it. The duplicate
  // leaves the caller's fd open for the fstatat() and openat() calls that follow.
  const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    // errno is saved first, since close() may overwrite it.
    const int err = errno;
    ::close(dup_fd);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir() returns null both at the end and on failure. Clearing errno before each call is
    // what tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), to_valid_utf8(name), e->d_type});
  }
  ::closedir(dir);
  return err;
}

// Adds everything below one folder to walk, with prefix as that folder's path inside the offer.
// Unusable entries are noted in walk.skipped and the walk goes on, whereas a system error stops it
// and is returned as an errno value. What was gathered up to then stays in walk, so a caller has
// to discard it on error.
int walk_folder(int fd, const std::filesystem::path& dir_path, const std::string& prefix, Walk& walk) {
  std::vector<Listed> entries;
  if (const int err = list_folder(fd, entries)) return err;
  // Sorting makes the offer's order independent of the order the filesystem lists names in. Two
  // raw names can turn into the same text; the stable sort keeps those in listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Listed& a, const Listed& b) { return a.text < b.text; });

  // The counts are compared after the loop: if neither has grown, nothing below this folder was
  // taken.
  const std::size_t files_before = walk.files.size();
  const std::size_t dirs_before = walk.empty_dirs.size();
  for (const Listed& e : entries) {
    if (!valid_file_name(e.text)) {
      walk.skipped.push_back(fmt::format("{}/{} (name not usable on the receiver)", prefix, e.text));
      continue;
    }
    struct stat st{};
    // Some filesystems report no type, and a regular file needs its size anyway. For the other
    // types the directory entry is enough, which saves a system call.
    const bool need_stat = e.type == DT_UNKNOWN || e.type == DT_REG;
    // Asks about the entry itself, not a link's target. An entry that has vanished since the
    // listing ends the walk with its errno.
    if (need_stat && ::fstatat(fd, e.raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    const bool is_link = need_stat ? S_ISLNK(st.st_mode) : e.type == DT_LNK;
    const bool is_dir = need_stat ? S_ISDIR(st.st_mode) : e.type == DT_DIR;
    const bool is_file = need_stat && S_ISREG(st.st_mode);
    if (is_link) {
      walk.skipped.push_back(fmt::format("{}/{} (symlink)", prefix, e.text));
      continue;
    }
    std::string rel = fmt::format("{}/{}", prefix, e.text);
    // Counts bytes, not characters. For a folder that is too long, the whole subtree is skipped
    // with this one note.
    if (rel.size() > MAX_ENTRY_PATH) {
      walk.skipped.push_back(fmt::format("{} (path too long)", rel));
      continue;
    }
    if (is_dir) {
      // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since it was
      // listed, so the walk cannot leave the tree that way.
      UniqueFd child(::openat(fd, e.raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return errno;
      // The child stays open during the recursion, so one descriptor is in use for each level of
      // depth.
      if (const int err = walk_folder(child.get(), dir_path / e.raw, rel, walk)) return err;
    } else if (!is_file) {
      // Pipes, sockets and devices have no content a receiver could store.
      walk.skipped.push_back(fmt::format("{} (not a regular file)", rel));
    } else if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_SIZE) {
      walk.skipped.push_back(fmt::format("{} (larger than 16 TiB)", rel));
    } else {
      // The disk path is built from the raw name and the offered path from the cleaned one.
      walk.files.push_back({dir_path / e.raw, std::move(rel)});
    }
  }
  // Only the deepest empty folders of a chain are recorded; a folder whose entries were all
  // skipped counts as empty.
  if (walk.files.size() == files_before && walk.empty_dirs.size() == dirs_before && prefix.size() <= MAX_ENTRY_PATH)
    walk.empty_dirs.push_back(prefix);
  return 0;
}

std::uint64_t entry_key(const CatalogEntry& e) {
  // Works for both alternatives of the variant, since each has a key member.
  return std::visit([](const auto& x) { return x.key; }, e);
}

std::uint64_t entry_size(const CatalogEntry& e) {
  if (const auto* p = std::get_if<PendingEntry>(&e)) return p->size;
  return std::get<HashedEntry>(e).manifest.size;
}

std::uint64_t eta_of(const PendingEntry& p) {
  // The stored value is -1 until an estimate exists. That, and a missing pointer, both come out as
  // 0. A relaxed load is enough because nothing else is read on the strength of this number.
  const std::int64_t v = p.hash_eta_ms ? p.hash_eta_ms->load(std::memory_order_relaxed) : -1;
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

}  // namespace

// count is the total the catalog would reach, including what it already holds, not just the newly
// walked items.
Error too_many_entries(std::size_t count) {
  return Error(ErrorKind::Invalid, WireErrorKind::BadCatalog,
               fmt::format("too many entries ({}) \xE2\x80\x94 the catalog max is {} files and empty folders in one "
                           "transfer: pack the folder into one archive (zip or tar) and send that, or send it in parts "
                           "of at most {} each",
                           count, MAX_CATALOG_ENTRIES, MAX_CATALOG_ENTRIES));
}

std::uint64_t chunk_size_for(std::uint64_t size) {
  // Takes the smallest chunk size that keeps the count within 2^22, falling back to 16 MiB. A file
  // of 16 TiB still fits 4 MiB chunks exactly; one byte more moves to 8 MiB.
  for (const std::uint64_t mib : {4, 8}) {
    if (chunk_count_for(size, mib * MIB) <= MAX_CHUNKS_PER_SIZE) return mib * MIB;
  }
  return 16 * MIB;
}

std::uint64_t chunk_count_for(std::uint64_t size, std::uint64_t chunk_size) {
  if (size == 0 || chunk_size == 0) return 0;
  // Rounds up without adding to size first, which could overflow near the top of the range. 9 MiB
  // in 4 MiB chunks gives 2 + 1 = 3, and 8 MiB gives 2.
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

std::string catalog_file_name(std::string_view path) {
  // Cuts at either kind of slash, whatever the platform. A path that ends in one gives an empty
  // name.
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::shared_ptr<SharedCatalog> new_shared_catalog() { return std::make_shared<SharedCatalog>(); }

void set_catalog_web_seeds(SharedCatalog& catalog, WebSeedTable table) {
  std::lock_guard lock(catalog.seeds_mutex);
  catalog.web_seeds = std::move(table);
}

WebSeedTable catalog_web_seeds(const SharedCatalog& catalog) {
  // The table is copied while the lock is held, so the caller's copy is unaffected by a later
  // set_catalog_web_seeds().
  std::lock_guard lock(catalog.seeds_mutex);
  return catalog.web_seeds;
}

// Fills walk from one path, which may be a folder or a single file. A folder's files get paths
// that begin with the folder's own name; a single file gets an empty rel_path, which the rest of
// the code takes to mean "use the file name". On a failed folder walk, walk may hold partial
// results.
Result<void> walk_send_path(const std::filesystem::path& root, SendWalk& walk) {
  const std::string root_text = to_valid_utf8(root.native());
  struct stat root_st{};
  // stat() follows links, so a link given as the root is accepted as what it points to, unlike
  // links found inside a folder. root_text is made beforehand, so nothing disturbs errno between
  // the call and its use.
  if (::stat(root.c_str(), &root_st) != 0)
    return fail(ErrorKind::Io, fmt::format("{}: {}", root_text, errno_text(errno)));

  if (S_ISDIR(root_st.st_mode)) {
    const auto raw_name = folder_name(root.native());
    const std::string name = raw_name ? to_valid_utf8(*raw_name) : std::string();
    if (!raw_name || !valid_file_name(name))
      return fail(ErrorKind::Invalid, fmt::format("{}: unusable folder name", root_text));
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Opening and walking both report through err, so either failure ends in the same message,
    // which names the root and not the entry that failed.
    int err = fd.get() < 0 ? errno : walk_folder(fd.get(), root, name, walk);
    if (err) return fail(ErrorKind::Io, fmt::format("{}: {}", root_text, errno_text(err)));
  } else if (!S_ISREG(root_st.st_mode)) {
    // Opening a pipe would block forever, and devices have no content a receiver could store.
    return fail(ErrorKind::Invalid, fmt::format("{}: not a regular file", root_text));
  } else if (static_cast<std::uint64_t>(root_st.st_size) > MAX_FILE_SIZE) {
    return fail(ErrorKind::Invalid, fmt::format("{}: larger than the 16 TiB per-file limit", root_text));
  } else if (!valid_file_name(catalog_file_name(root_text))) {
    // Every receiver refuses a catalog naming it, so the whole offer would fail later.
    return fail(ErrorKind::Invalid, fmt::format("{}: unusable file name", root_text));
  } else {
    walk.files.push_back({root, std::string()});
  }
  return {};
}

// Adds a file or folder to the catalog and returns the hashing jobs plus the list of skipped
// entries. Every step that can return an error comes before the first change to the catalog.
Result<CatalogAddition> build_send_catalog(SharedCatalog& catalog, const std::filesystem::path& root) {
  Walk walk;
  if (auto walked = walk_send_path(root, walk); !walked) return std::unexpected(walked.error());

  // A folder holding nothing but empty subfolders passes, since those are offered as entries of
  // their own.
  if (walk.files.empty() && walk.empty_dirs.empty())
    return std::unexpected(
        Error(ErrorKind::Invalid, WireErrorKind::Empty, "no files to send (folder empty or all entries skipped)"));

  // Receivers refuse a catalog past the cap, so what the catalog already holds counts too.
  std::size_t total = walk.files.size();
  {
    std::lock_guard lock(catalog.entries_mutex);
    total += catalog.catalog_entries.size();
  }
  {
    std::lock_guard lock(catalog.dirs_mutex);
    total += catalog.empty_dirs.size();
    // Folders already offered are not counted twice. With 3 entries and folder "a/x" in the
    // catalog, a walk that finds 2 files, "a/x" and "a/y" makes 2 + 3 + 1 + 1 = 7.
    for (const auto& d : walk.empty_dirs)
      if (std::find(catalog.empty_dirs.begin(), catalog.empty_dirs.end(), d) == catalog.empty_dirs.end()) ++total;
  }
  if (total > MAX_CATALOG_ENTRIES) return std::unexpected(too_many_entries(total));

  {
    // The check gets old and new files together, each as its source path and the path it will land
    // on, so the new files are judged along with the whole offer.
    std::vector<OfferedPath> files;
    {
      std::lock_guard lock(catalog.entries_mutex);
      files.reserve(catalog.catalog_entries.size() + walk.files.size());
      for (const CatalogEntry& e : catalog.catalog_entries) {
        const auto* h = std::get_if<HashedEntry>(&e);
        const auto* p = std::get_if<PendingEntry>(&e);
        // The name and relative path sit in the manifest once an entry is hashed, and directly in
        // the entry while it is pending.
        const std::string& name = h ? h->manifest.name : p->name;
        const std::string& rel = h ? h->manifest.rel_path : p->rel_path;
        files.push_back({to_valid_utf8((h ? h->path : p->path).native()), rel.empty() ? name : rel});
      }
    }
    for (const WalkedFile& f : walk.files) {
      std::string source = to_valid_utf8(f.path.native());
      std::string landing = f.rel_path.empty() ? catalog_file_name(source) : f.rel_path;
      files.push_back({std::move(source), std::move(landing)});
    }
    if (auto fits = check_offer_paths(files); !fits) return std::unexpected(std::move(fits.error()));
  }

  // Every file's metadata is read before any is added, so a failed call adds nothing.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(walk.files.size());
  for (const WalkedFile& f : walk.files) {
    struct stat st{};
    const std::string path_text = to_valid_utf8(f.path.native());
    // Follows links and reads the size afresh, so a file that has grown or disappeared since the
    // walk is caught here. The size limit is therefore tested again.
    if (::stat(f.path.c_str(), &st) != 0)
      return fail(ErrorKind::Io, fmt::format("stat {}: {}", path_text, errno_text(errno)));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_SIZE)
      return fail(ErrorKind::Invalid, fmt::format("{}: larger than the 16 TiB per-file limit", path_text));
    sizes.push_back(static_cast<std::uint64_t>(st.st_size));
  }

  CatalogAddition out;
  out.skipped = std::move(walk.skipped);
  out.jobs.reserve(walk.files.size());
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    WalkedFile& f = walk.files[i];
    // The key comes from an atomic counter and identifies the entry for good, while its index may
    // shift when other entries are removed.
    PendingEntry entry{
        .key = catalog.next_key.fetch_add(1),
        .name = catalog_file_name(to_valid_utf8(f.path.native())),
        .rel_path = std::move(f.rel_path),
        .size = sizes[i],
        .hash_eta_ms = std::make_shared<std::atomic<std::int64_t>>(-1),
        .error = {},
        .path = f.path,
    };
    // Key and path go into the job before the entry is moved into the catalog on the lines below.
    // The entry already holds its own copy of the path, so f.path can be moved.
    out.jobs.push_back({entry.key, std::move(f.path)});
    {
      std::lock_guard lock(catalog.entries_mutex);
      catalog.catalog_entries.emplace_back(std::move(entry));
    }
    // Bumped after the lock is released, and once per file, so a large folder shows up in the
    // catalog step by step.
    catalog.change_signal.bump();
  }

  if (!walk.empty_dirs.empty()) {
    {
      std::lock_guard lock(catalog.dirs_mutex);
      for (auto& d : walk.empty_dirs)
        if (std::find(catalog.empty_dirs.begin(), catalog.empty_dirs.end(), d) == catalog.empty_dirs.end())
          catalog.empty_dirs.push_back(std::move(d));
    }
    catalog.change_signal.bump();
  }
  return out;
}

// Gives one manifest per entry in catalog order, so a position here matches the index
// entry_reader() takes as long as the catalog has not changed in between.
std::vector<FileManifest> snapshot_file_entries(const SharedCatalog& catalog) {
  std::lock_guard lock(catalog.entries_mutex);
  std::vector<FileManifest> out;
  out.reserve(catalog.catalog_entries.size());
  for (const CatalogEntry& e : catalog.catalog_entries) {
    if (const auto* h = std::get_if<HashedEntry>(&e)) {
      out.push_back(h->manifest);
      continue;
    }
    const auto& p = std::get<PendingEntry>(e);
    // A pending file has no real manifest yet. Its chunk layout is worked out from the size alone,
    // and the root hash stays empty with pending set.
    const std::uint64_t chunk_size = chunk_size_for(p.size);
    out.push_back(FileManifest{
        .name = p.name,
        .size = p.size,
        .chunk_size = chunk_size,
        .chunk_count = chunk_count_for(p.size, chunk_size),
        .root_hash = {},
        .pending = true,
        .hash_eta_ms = eta_of(p),
        .rel_path = p.rel_path,
    });
  }
  return out;
}

std::vector<EntryView> catalog_snapshot(const SharedCatalog& catalog) {
  std::lock_guard lock(catalog.entries_mutex);
  std::vector<EntryView> out;
  out.reserve(catalog.catalog_entries.size());
  for (const CatalogEntry& e : catalog.catalog_entries) {
    if (const auto* h = std::get_if<HashedEntry>(&e)) {
      // A hashed entry has no estimate and no error, so those fields are fixed at 0 and empty.
      out.push_back({h->key, h->manifest.size, 0, h->manifest.name, h->manifest.rel_path, false, {}});
    } else {
      const auto& p = std::get<PendingEntry>(e);
      out.push_back({p.key, p.size, eta_of(p), p.name, p.rel_path, true, p.error});
    }
  }
  return out;
}

std::vector<OfferedFilePath> offered_file_paths(const SharedCatalog& catalog) {
  std::lock_guard lock(catalog.entries_mutex);
  std::vector<OfferedFilePath> out;
  for (const CatalogEntry& e : catalog.catalog_entries) {
    if (const auto* h = std::get_if<HashedEntry>(&e)) {
      // Entries without a disk path are left out, as are pending ones that carry an error.
      // Positions in this list therefore need not match catalog indexes.
      if (h->path.empty()) continue;
      const FileManifest& m = h->manifest;
      out.push_back({m.rel_path.empty() ? m.name : m.rel_path, h->path});
      continue;
    }
    const auto& p = std::get<PendingEntry>(e);
    if (p.path.empty() || !p.error.empty()) continue;
    out.push_back({p.rel_path.empty() ? p.name : p.rel_path, p.path});
  }
  return out;
}

std::vector<std::string> clone_shared_list(const SharedCatalog& catalog) {
  std::lock_guard lock(catalog.dirs_mutex);
  return catalog.empty_dirs;
}

std::shared_ptr<const ChunkReader> entry_reader(const SharedCatalog& catalog, std::size_t index) {
  // Gives null for an index past the end and for an entry still being hashed. The shared pointer
  // keeps the reader usable even if the entry is removed after the lock is gone.
  std::lock_guard lock(catalog.entries_mutex);
  if (index >= catalog.catalog_entries.size()) return nullptr;
  const auto* h = std::get_if<HashedEntry>(&catalog.catalog_entries[index]);
  return h ? h->reader : nullptr;
}

std::vector<std::pair<std::string, std::uint64_t>> remove_oversized_entries(SharedCatalog& catalog,
                                                                            std::uint64_t limit) {
  std::vector<std::pair<std::string, std::uint64_t>> removed;
  {
    std::lock_guard lock(catalog.entries_mutex);
    // Rebuilds the list in its old order, moving over what fits. A file of exactly limit bytes
    // stays; one byte more is removed.
    std::vector<CatalogEntry> kept;
    kept.reserve(catalog.catalog_entries.size());
    for (CatalogEntry& e : catalog.catalog_entries) {
      const std::uint64_t size = entry_size(e);
      if (size <= limit) {
        kept.push_back(std::move(e));
        continue;
      }
      // An entry that is dropped has not been moved from, so its name can still be read here.
      const auto* p = std::get_if<PendingEntry>(&e);
      removed.emplace_back(p ? p->name : std::get<HashedEntry>(e).manifest.name, size);
    }
    catalog.catalog_entries = std::move(kept);
  }
  // Nothing is signalled when every entry fitted, so watchers are not woken for an unchanged
  // catalog.
  if (!removed.empty()) catalog.change_signal.bump();
  return removed;
}

namespace detail {

// Used by the hashing pool: index of the entry with `key`, or the entry count when it is gone.
std::size_t find_entry(const SharedCatalog& catalog, std::uint64_t key) {
  // Takes no lock itself: the caller has to hold entries_mutex for the call and for as long as it
  // uses the index, which is stale once the list changes.
  const auto& entries = catalog.catalog_entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const CatalogEntry& e) { return entry_key(e) == key; });
  return static_cast<std::size_t>(it - entries.begin());
}

}  // namespace detail
std::string plan_limit_notice(std::string_view name, std::uint64_t size, std::string_view plan, std::uint64_t limit) {
  return fmt::format("\"{}\" ({}) exceeds your {} plan limit ({}) — not shared. Upgrade at {}", name,
                     format_size(size), plan, format_size(limit), QUARN_PLAN_PAGE_URL);
}

void apply_plan_size_limit(SharedCatalog& catalog, std::vector<std::string>& notices) {
  apply_plan_size_limit(catalog, notices, hub_limits());
}

void apply_plan_size_limit(SharedCatalog& catalog, std::vector<std::string>& notices,
                           const std::optional<HubPlan>& plan) {
  // No known plan, or a limit of 0, means that nothing is removed.
  if (!plan || plan->max_bytes == 0) return;
  // The entries are gone from the catalog before the notices are written, one for each removed
  // file, added after whatever notices already holds.
  for (const auto& [name, size] : remove_oversized_entries(catalog, plan->max_bytes))
    notices.push_back(plan_limit_notice(name, size, plan->plan, plan->max_bytes));
}

}  // namespace quarn

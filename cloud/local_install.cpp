/*
 * Moves a finished download from its temporary name to its destination with link and rename calls
 * that refuse to overwrite, so the kernel settles a race and not an earlier look. The name pickers
 * only probe and reserve nothing, so a name they return can be taken before it is used. Failures
 * come back as InstallFailure, either the race flag with empty text or a message with the system's
 * cause. When replacing, the old item waits under a backup name until the new one is in.
 */
#include "cloud/local_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/core.h>

#include "core/text.hpp"

namespace quarn::cloud {

namespace fs = std::filesystem;

namespace {

std::string cause(int err) { return std::system_category().message(err); }

std::string shown(const fs::path& p) { return to_valid_utf8(p.native()); }

std::expected<void, InstallFailure> failed(std::string text) { return std::unexpected(InstallFailure{false, std::move(text)}); }

// A volume or kernel that cannot do the operation at all (as opposed to refusing this one).
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

}  // namespace

bool something_at(const fs::path& p) {
  struct ::stat sb {};
  // A dangling link counts as something. Any lstat error counts as nothing, a parent that may not
  // be searched included, so false is no proof that the name is free.
  return ::lstat(p.c_str(), &sb) == 0;
}

fs::path hidden_sibling(const fs::path& dest, std::uint64_t id, std::string_view ext) {
  std::string name = to_valid_utf8(dest.filename().native());
  if (name.empty()) name = "download";
  const fs::path parent = dest.parent_path();
  const fs::path first = parent / fmt::format(".{}.quarn-{}.{}", name, id, ext);
  if (!something_at(first)) return first;
  for (int k = 1; k <= 9999; ++k) {
    fs::path candidate = parent / fmt::format(".{}.quarn-{}-{}.{}", name, id, k, ext);
    if (!something_at(candidate)) return candidate;
  }
  return parent / fmt::format(".{}.quarn-{}-new.{}", name, id, ext);
}

fs::path keep_both_path(const fs::path& dest, bool folder) {
  if (!something_at(dest)) return dest;
  std::string name = to_valid_utf8(dest.filename().native());
  if (name.empty()) name = "download";
  std::string stem = name;
  std::optional<std::string> ext;
  // The last dot splits the name: "a.tar.gz" gives "a.tar (1).gz". A dot at the front starts no
  // extension, so ".bashrc" gives ".bashrc (1)", and after a trailing dot the extension is empty
  // but present, so "a." gives "a (1).".
  if (!folder && name != "..") {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  const fs::path parent = dest.parent_path();
  for (int n = 1; n <= 9999; ++n) {
    fs::path candidate = parent / (ext ? fmt::format("{} ({}).{}", stem, n, *ext) : fmt::format("{} ({})", stem, n));
    if (!something_at(candidate)) return candidate;
  }
  return parent / fmt::format("{} (copy)", stem);
}

void remove_leftover(const fs::path& p) {
  struct ::stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) return;
  std::error_code ec;
  if (S_ISDIR(sb.st_mode))
    fs::remove_all(p, ec);
  else
    fs::remove(p, ec);
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel checks and renames in one step; a look followed by a plain rename would leave a gap
  // in which another item could appear and be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

std::expected<void, InstallFailure> install_download(const fs::path& partial, const fs::path& dest, std::uint64_t id,
                                                     bool folder_mode, bool replace, const InstallRename& final_rename) {
  // Without `replace` the move itself refuses an existing destination, so an item that appears
  // between any look and the move (another download of the same item finishing) is the race too.
  if (!replace || !something_at(dest)) {
    // Directories cannot be hard linked, so a folder goes straight to the rename.
    if (folder_mode) {
      const int err = rename_no_replace(partial, dest);
      if (err == EEXIST) return std::unexpected(InstallFailure{true, {}});
      if (err != 0) return failed(fmt::format("save {}: {}", shown(dest), cause(err)));
      return {};
    }
    // The link fails with EEXIST when the name is taken. Until the unlink the file has both names,
    // and a failed unlink leaves only the extra hidden one.
    if (::link(partial.c_str(), dest.c_str()) == 0) {
      (void)::unlink(partial.c_str());
      return {};
    }
    const int link_err = errno;
    if (link_err == EEXIST) return std::unexpected(InstallFailure{true, {}});
    if (link_err != EPERM && link_err != EOPNOTSUPP)
      return failed(fmt::format("save {}: {}", shown(dest), cause(link_err)));
    // No hard links on this volume (vfat, exFAT, some network mounts): a rename that refuses to
    // replace does the same.
    const int err = rename_no_replace(partial, dest);
    if (err == EEXIST) return std::unexpected(InstallFailure{true, {}});
    // When the rename is unsupported too, the link's error is the one shown: EPERM from the link
    // and EINVAL from the rename report EPERM, while ENOSPC from the rename is reported as itself.
    if (err != 0) return failed(fmt::format("save {}: {}", shown(dest), cause(unsupported(err) ? link_err : err)));
    return {};
  }

  const fs::path backup = hidden_sibling(dest, id, "backup");
  if (const int err = rename_no_replace(dest, backup); err != 0)
    return failed(fmt::format("prepare replacement for {}: {}", shown(dest), cause(err)));
  // The destination name is vacant from the backup step until this move succeeds. The restore
  // refuses to replace as well, so an item that appeared meanwhile stays and the original remains
  // at the backup path the message names.
  if (const int err = final_rename(partial, dest); err != 0) {
    const int restore = rename_no_replace(backup, dest);
    if (restore == 0) return failed(fmt::format("replace {}: {}; original restored", shown(dest), cause(err)));
    return failed(fmt::format("replace {}: {}; could not restore original from {}: {}", shown(dest), cause(err),
                              shown(backup), cause(restore)));
  }
  remove_leftover(backup);
  return {};
}

}  // namespace quarn::cloud

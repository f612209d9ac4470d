/*
 * Chooses, checks, creates and clears the folder for uploads. Opening and clearing both go through
 * check_staging_dir before they change the rights or remove anything, so a link or another user's
 * folder is refused first. Failures come back as Results; only the start-up wrapper turns one into
 * a printable line.
 */
#include "webd/shell/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "core/env.hpp"

namespace quarn::webd {

namespace {

constexpr const char* DROP_NAME = "quarn-webd-drop";

}  // namespace

std::filesystem::path upload_staging_dir() {
  if (auto runtime = env_text("XDG_RUNTIME_DIR")) return std::filesystem::path(*runtime) / DROP_NAME;
  const auto tmp = env_text("TMPDIR");
  const std::filesystem::path base = tmp ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
  // The temporary folder is shared between users, so the name carries the user id: 1000 gives
  // /tmp/quarn-webd-drop-1000.
  return base / fmt::format("{}-{}", DROP_NAME, ::geteuid());
}

Result<void> check_staging_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report its target as a folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    return fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                fmt::format("{} (os error {})", std::strerror(err), err));
  }
  if (S_ISLNK(st.st_mode)) return fail(ErrorKind::Invalid, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "it is not a folder");
  if (st.st_uid != ::geteuid()) return fail(ErrorKind::Auth, "it belongs to another user");
  return {};
}

Result<std::filesystem::path> open_staging_dir() {
  const auto dir = upload_staging_dir();
  // EEXIST is no failure yet: whatever already has the name is judged by the check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // errno is saved first, since building the message may change it.
    const int err = errno;
    return fail(ErrorKind::Io, fmt::format("create {}: {} (os error {})", dir.string(), std::strerror(err), err));
  }
  // Must come before the chmod, which follows links and would change the target's rights.
  auto checked = check_staging_dir(dir);
  if (!checked) return std::unexpected(checked.error().context(dir.string()));
  // A folder left by an older run with wider rights is narrowed.
  if (::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    return fail(ErrorKind::Io, fmt::format("chmod {}: {} (os error {})", dir.string(), std::strerror(err), err));
  }
  return dir;
}

Result<void> clear_staging_dir(const std::filesystem::path& dir) {
  auto checked = check_staging_dir(dir);
  if (!checked) {
    // A missing folder counts as cleared, as on a first run.
    if (checked.error().kind == ErrorKind::NotFound) return {};
    return checked;
  }
  std::error_code ec;
  // remove_all removes a link inside the folder as a link; what it points to stays.
  std::filesystem::remove_all(dir, ec);
  if (ec) return fail(ErrorKind::Io, ec.message());
  return {};
}

std::optional<std::string> clear_staging_at_start(const std::filesystem::path& dir) {
  auto cleared = clear_staging_dir(dir);
  if (cleared) return std::nullopt;
  return fmt::format("quarnd: could not clear the upload staging dir {}: {}", dir.string(), cleared.error().message);
}

}  // namespace quarn::webd

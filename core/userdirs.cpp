/*
 * Turns the environment and the active account into folders on disk. The root is resolved first,
 * the account's folder is built below it, and the diagnostics functions build on that one. The
 * active account is guarded by a shared mutex: readers take a copy and work on it after the lock
 * is gone. Adopting an old file and finding the download folder use neither the account nor the
 * root.
 */
#include "core/userdirs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/local_file.hpp"
#include "core/notices.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "platform/known_folders.hpp"

namespace quarn {
namespace fs = std::filesystem;
namespace {

struct ActiveAccount {
  std::shared_mutex lock;
  std::optional<std::string> id;
};

ActiveAccount& active() {
  static ActiveAccount a;
  return a;
}

bool is_safe_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

Result<fs::path> resolve_app_dirs() {
  fs::path root;
  if (const auto env = env_value("QUARN_CONFIG_ROOT"); env && !env->empty()) {
    root = *env;
  } else {
    auto roaming = platform::roaming_app_data_dir();
    // The local folder takes no part in the path below, yet a platform without one is refused as
    // well.
    if (!roaming || !platform::local_app_data_dir())
      return fail(ErrorKind::Other, "cannot locate a config directory for this platform");
    root = *roaming / "quarn" / "quarn" / "config";
  }
  if (auto ec = create_private_dirs(root))
    return fail(ErrorKind::Other, fmt::format("create config dir: {}", ec.message()));
  return root;
}

std::optional<std::string> active_account() {
  auto& a = active();
  std::shared_lock lk(a.lock);
  return a.id;
}

void set_active_account(std::optional<std::string_view> account_id) {
  std::optional<std::string> next;
  if (account_id) {
    const auto trimmed = trim_white_space(*account_id);
    if (!trimmed.empty()) next = std::string(trimmed);
  }
  bool changed;
  {
    auto& a = active();
    std::unique_lock lk(a.lock);
    // Compared and replaced under one exclusive lock, so concurrent calls cannot both judge their
    // change against the same old id.
    changed = a.id != next;
    a.id = std::move(next);
  }
  // Outside the account lock: the key cache is never taken while that lock is held.
  if (changed) derive_profile_key(std::nullopt);
}

Result<fs::path> user_config_dir() {
  auto root = resolve_app_dirs();
  if (!root) return root;
  const auto id = active_account();
  if (!id) return root;
  auto dir = *root / "users" / account_dir_name(*id);
  if (auto ec = create_private_dirs(dir))
    return fail(ErrorKind::Other, fmt::format("create user state dir: {}", ec.message()));
  return dir;
}

std::string account_dir_name(std::string_view account_id) {
  // The empty test comes first because front() on an empty view is undefined. Barring a leading
  // dot also keeps "." and ".." from resolving to users itself or to the root.
  bool safe = !account_id.empty() && account_id.size() <= 64 && account_id.front() != '.';
  for (char c : account_id) safe = safe && is_safe_name_char(c);
  if (safe) return std::string(account_id);
  // For example, "a/b" fails on the slash and becomes the first 32 of the digest's 64 hex digits,
  // so an id cannot add a path level.
  return sha256_hex(account_id).substr(0, 32);
}

std::optional<fs::path> diagnostics_dir() {
  if (!cached_profile_key()) return std::nullopt;
  if (!active_account()) return std::nullopt;
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  auto diag = *dir / "diagnostics";
  if (create_private_dirs(diag)) return std::nullopt;
  return diag;
}

std::optional<fs::path> diagnostics_path() {
  // Signed out, user_config_dir gives the root, so without this test the path would be diagnostics
  // directly under the root.
  if (!active_account()) return std::nullopt;
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "diagnostics";
}

void adopt_legacy_file(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::stat(to.c_str(), &st) == 0) return;
  if (::stat(from.c_str(), &st) != 0) return;
  std::error_code ec;
  fs::rename(from, to, ec);
  // The source can vanish between the stat above and the rename, for instance when another process
  // moves it first; that is not reported.
  if (ec && ec != std::errc::no_such_file_or_directory)
    write_notice(fmt::format("quarn: adopt: move {}: {}\n", from.string(), ec.message()));
}

std::string default_download_dir() {
  // An empty variable counts as unset: "" + "Downloads" would name a folder in the current directory.
  auto base = env_value("USERPROFILE");
  if (!base || base->empty()) base = env_value("HOME");
  if (!base || base->empty()) return {};
  const std::filesystem::path dir = std::filesystem::path(*base) / "Downloads";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) std::filesystem::create_directories(dir, ec);
  return to_valid_utf8(dir.string());
}

}  // namespace quarn

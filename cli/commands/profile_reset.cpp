#include "cli/commands/profile_reset.hpp"

#include <array>
#include <string_view>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"

namespace quarn::cli {

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::array FILES{"gui_settings.json"sv, "s3_profiles.json"sv, "tag_pins.json"sv, "chat_prefs.json"sv,
                           "cloud_uploads.json"sv, "secrets.json.enc"sv, ".sealed"sv, "profile.meta.json"sv};
constexpr std::array FOLDERS{"s3_multipart"sv, "diagnostics"sv};

constexpr std::string_view NOT_LOCKED =
    "this profile is not locked — nothing to reset.\n"
    "If you want to clear local state anyway, sign out and remove the\n"
    "profile directory printed by `quarn config path`.";

constexpr std::string_view WARNING =
    "This deletes THIS ACCOUNT'S local state on this machine: settings,\n"
    "the Storages list and their saved secrets, quarntag pins and chat\n"
    "preferences. They are encrypted with a key this machine can no\n"
    "longer obtain, so they are unrecoverable either way. Nothing stored\n"
    "on the server is touched.\n"
    "\n"
    "Re-run with --confirm to proceed.\n";

}  // namespace

bool profile_is_locked() { return active_account() && !cached_profile_key() && profile_sealed(); }

ProfileRemover default_profile_remover() {
  return [](const fs::path& path, bool folder, std::error_code& ec) -> bool {
    if (!folder) return fs::remove(path, ec);
    const auto n = fs::remove_all(path, ec);
    return !ec && n > 0 && n != static_cast<std::uintmax_t>(-1);
  };
}

Result<std::vector<std::string>> reset_locked_profile(const ProfileRemover& remove) {
  if (!profile_is_locked()) return fail(ErrorKind::Invalid, "the profile is not locked — nothing to reset");
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<std::string> removed;
  auto remove_one = [&](std::string_view name, bool folder) -> Result<void> {
    const fs::path path = *dir / name;
    std::error_code ec;
    const bool gone = remove(path, folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(ErrorKind::Io, fmt::format("remove {}: {}", path.string(), ec.message()));
    }
    if (gone) removed.emplace_back(name);
    return {};
  };
  for (auto name : FILES) {
    if (auto r = remove_one(name, false); !r) return std::unexpected(r.error());
  }
  for (auto name : FOLDERS) {
    if (auto r = remove_one(name, true); !r) return std::unexpected(r.error());
  }
  // Temporary leftovers of interrupted writes go too, unlisted and without complaint.
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".qrtmp") && !name.ends_with(".tmp")) continue;
    std::error_code ignored;
    remove(it->path(), false, ignored);
  }
  return removed;
}

Result<void> run_profile_reset(bool confirm, const ProfileRemover& remove) {
  if (!profile_is_locked()) return fail(ErrorKind::Invalid, std::string(NOT_LOCKED));
  if (!confirm) {
    write_stderr(WARNING);
    return {};
  }
  auto removed = reset_locked_profile(remove);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (removed->empty()) {
    write_stdout("Profile was already empty; it will be rebuilt on the next sign-in.\n");
    return {};
  }
  std::string names;
  for (const auto& n : *removed) names += (names.empty() ? "" : ", ") + n;
  write_stdout(fmt::format("Removed: {}\nThe profile will be rebuilt the next time the key service answers.\n", names));
  return {};
}

}  // namespace quarn::cli

#include "core/profile_reset.hpp"

#include <array>
#include <string_view>

#include <fmt/core.h>

#include "core/sealed.hpp"
#include "core/userdirs.hpp"

namespace quarn {

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::array FILES{"gui_settings.json"sv, "s3_profiles.json"sv, "tag_pins.json"sv, "chat_prefs.json"sv,
                           "cloud_uploads.json"sv, "secrets.json.enc"sv, ".sealed"sv, "profile.meta.json"sv};
constexpr std::array FOLDERS{"s3_multipart"sv, "diagnostics"sv};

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
  if (!profile_is_locked()) return fail(ErrorKind::Conflict, std::string(PROFILE_NOT_LOCKED_TEXT));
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

}  // namespace quarn

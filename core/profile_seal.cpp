#include "core/profile_seal.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/core.h>

#include "core/keychain.hpp"
#include "core/notices.hpp"
#include "core/secrets.hpp"
#include "core/userdirs.hpp"

namespace quarn {

namespace {

constexpr std::string_view SEED_SECRET = "tag:ed25519-seed";

void write_line(const SealLines& lines, const std::string& line) {
  if (lines.write) return lines.write(line);
  write_notice(line);
}

// A step's failure, under the program's name.
void note(const SealLines& lines, std::string_view step, std::string_view text) {
  write_line(lines, fmt::format("{}: {}{}\n", lines.program, step, text));
}

// One hold of the secrets lock across a whole migration, so another program's writes wait for it.
struct SecretsHold {
  bool outermost = lock_secrets_file();
  ~SecretsHold() { unlock_secrets_file(outermost); }
};

std::string keychain_text(const Error& e) { return "OS keychain: " + e.message; }

Result<void> migrate_storage_secret(const std::string& id) {
  const std::string name = "s3:" + id;
  auto sealed = get_secret(name);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!*sealed) {
    auto entry = CredentialEntry::open(S3_SERVICE, id);
    if (!entry) return fail(ErrorKind::Other, keychain_text(entry.error()));
    auto secret = entry->read();
    if (!secret) return fail(ErrorKind::Other, keychain_text(secret.error()));
    if (!*secret) return {};
    auto stored = store_secret(name, **secret);
    wipe_bytes((*secret)->data(), (*secret)->size());
    if (!stored) return stored;
  }
  // Sealed now (or before): only the credential-store copy is left to remove.
  auto entry = CredentialEntry::open(S3_SERVICE, id);
  if (!entry) return fail(ErrorKind::Other, keychain_text(entry.error()));
  if (auto removed = entry->remove(); !removed) return fail(ErrorKind::Other, keychain_text(removed.error()));
  return {};
}

Result<void> migrate_storage_secrets(const StorageProfileIds& storage_profile_ids) {
  SecretsHold hold;
  auto ids = storage_profile_ids ? storage_profile_ids() : Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const auto& id : *ids)
    if (auto moved = migrate_storage_secret(id); !moved) return moved;
  return {};
}

Result<void> migrate_seed() {
  SecretsHold hold;
  auto sealed = get_secret(SEED_SECRET);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!*sealed) {
    auto entry = tag_identity_seed();
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto legacy = entry->read();
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    if (!*legacy) return {};
    auto stored = store_secret(SEED_SECRET, **legacy);
    wipe_bytes((*legacy)->data(), (*legacy)->size());
    if (!stored) return stored;
  }
  return delete_tag_identity_seed();
}

// The profile's files in the order they are sealed: the fixed ones whether present or not, then
// the plain files directly inside the two sub-folders that hold per-transfer records.
std::vector<std::filesystem::path> files_to_seal(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const char* name : {"gui_settings.json", "s3_profiles.json", "tag_pins.json", "chat_prefs.json", "cloud_uploads.json"})
    out.push_back(dir / name);
  for (const char* sub : {"s3_multipart", "diagnostics"}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir / sub, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && !type_ec) out.push_back(it->path());
    }
  }
  return out;
}

bool already_sealed(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char magic[4] = {};
  const bool sealed = std::fread(magic, 1, 4, f) == 4 && std::string_view(magic, 4) == "QRP1";
  std::fclose(f);
  return sealed;
}

void reseal_files(const SealLines& lines) {
  auto dir = user_config_dir();
  if (!dir) return note(lines, "reseal: ", dir.error().message);
  for (const auto& path : files_to_seal(*dir)) {
    if (already_sealed(path)) continue;
    auto content = read_sealed_file(path);
    if (!content) {
      write_line(lines, fmt::format("quarn: reseal {}: {}\n", path.string(), content.error().message));
      continue;
    }
    if (!*content) continue;
    auto written = write_sealed_file(path, std::string_view(**content));
    wipe_bytes((*content)->data(), (*content)->size());
    if (!written) return note(lines, "reseal: ", written.error().message);
  }
}

// Whether the cached key opens what this profile has sealed already: some sealed file opens, or
// none is there. A key the hub made anew (it lost or erased the account's key) opens none of them.
bool key_opens_profile() {
  auto dir = user_config_dir();
  if (!dir) return true;
  std::vector<std::filesystem::path> paths = files_to_seal(*dir);
  if (auto secrets = secrets_file_path()) paths.insert(paths.begin(), *secrets);
  bool any_sealed = false;
  for (const auto& path : paths) {
    if (!already_sealed(path)) continue;
    any_sealed = true;
    auto content = read_sealed_file(path);
    if (content && *content) wipe_bytes((*content)->data(), (*content)->size());
    if (content || !is_profile_locked(content.error())) return true;
  }
  return !any_sealed;
}

}  // namespace

Result<void> seal_local_profile(std::string_view account, const KeyBytes& material, std::uint32_t generation,
                                std::string_view signal_url, const StorageProfileIds& storage_profile_ids,
                                const SealLines& lines) {
  ProfileKeyMaterial m;
  m.material = material;
  m.generation = generation;
  m.account = std::string(account);
  derive_profile_key(std::move(m));
  if (!cached_profile_key()) return fail(ErrorKind::Locked, "could not derive the profile key (device salt)");
  // A key that opens nothing sealed here must not pass for the profile's: the profile stays
  // locked, so that a reset can start it over, and nothing is marked, moved or sealed with it.
  if (!key_opens_profile()) {
    derive_profile_key(std::nullopt);
    return std::unexpected(profile_locked_error());
  }

  if (auto marked = write_seal_marker(generation, signal_url); !marked)
    note(lines, "seal marker: ", marked.error().message);
  save_profile_meta(signal_url);

  if (!cached_profile_key()) {
    note(lines, "secrets migration: ", "no profile key held");
  } else if (auto moved = migrate_storage_secrets(storage_profile_ids); !moved) {
    note(lines, "secrets migration: ", moved.error().message);
  }
  if (!cached_profile_key()) {
    note(lines, "seed migration: ", "no profile key held");
  } else if (auto moved = migrate_seed(); !moved) {
    note(lines, "seed migration: ", moved.error().message);
  }
  if (!cached_profile_key()) {
    note(lines, "reseal: ", PROFILE_LOCKED_TEXT);
  } else {
    reseal_files(lines);
  }
  return {};
}

}  // namespace quarn

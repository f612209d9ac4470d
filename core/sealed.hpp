#pragma once
// The profile key and sealed per-account files.
//
// Once an account folder holds the marker ".sealed", every file written through write_sealed_file
// is encrypted and authenticated (XChaCha20-Poly1305) with its own key, derived from the profile
// key and the file's path inside the folder, so a file moved to another path no longer opens.
// The profile key exists only in memory, derived from key material the hub hands out and from the
// per-device salt "device_salt" in the configuration root. Without it a sealed profile is locked.
//
// Sealed layout: "QRP1" | generation (u32 little-endian) | 24-byte nonce | ciphertext | 16-byte tag,
// with the first 8 bytes as associated data.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

inline constexpr std::string_view PROFILE_LOCKED_TEXT = "profile is locked — sign in (or reconnect) to unlock";

// The `Locked` outcome of every sealed-file and secrets operation (kind ErrorKind::Locked).
Error profile_locked_error();
inline bool is_profile_locked(const Error& e) { return e.kind == ErrorKind::Locked; }

// Overwrites memory that held key bytes; the compiler may not drop it.
void wipe_bytes(void* p, std::size_t n);

// 32 key bytes that are wiped when the object goes away.
struct KeyBytes {
  std::array<std::uint8_t, 32> bytes{};
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = default;
  KeyBytes& operator=(const KeyBytes&) = default;
  ~KeyBytes() { wipe_bytes(bytes.data(), bytes.size()); }
};

struct ProfileKey {
  KeyBytes key;
  std::uint32_t generation = 0;
};

// What the hub hands out for one account.
struct ProfileKeyMaterial {
  KeyBytes material;
  std::uint32_t generation = 0;
  std::string account;
};

// With material: derives the profile key and installs it for that account (which must be the active
// one), or clears the cache when that fails. With none: clears the cache.
void derive_profile_key(std::optional<ProfileKeyMaterial> material);

// The cached key while it belongs to the active account; none otherwise.
std::optional<ProfileKey> cached_profile_key();

// Whether ".sealed" exists in the folder of user_config_dir.
bool profile_sealed();

// The content (opened when sealed), none when the file does not exist, or an error (Locked when the
// profile is locked or the file does not open).
Result<std::optional<std::string>> read_sealed_file(const std::filesystem::path& path);
// The content of bytes read from `path` as read_sealed_file opens them.
Result<std::string> open_sealed_content(const std::filesystem::path& path, std::string stored);

// Writes the content, sealed when the path lies in the active account's folder and a key is cached;
// the first sealed write of a profile writes the marker. A sealed file that the current key cannot
// open is never overwritten (Locked).
Result<void> write_sealed_file(const std::filesystem::path& path, std::span<const std::uint8_t> content);
Result<void> write_sealed_file(const std::filesystem::path& path, std::string_view content);

// Writes ".sealed" with the generation and the signal-server URL (the recorded one when none).
Result<void> write_seal_marker(std::uint32_t generation, std::optional<std::string_view> signal_url);

// The signal-server URL recorded in ".sealed", or none.
std::optional<std::string> read_seal_marker_signal();

// Writes "profile.meta.json" in the active account's folder; failures are ignored.
void save_profile_meta(std::string_view signal_url);

}  // namespace quarn

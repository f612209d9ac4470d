#pragma once
// The hub's profile-key material of an account, kept in the token store (the credential store's
// service "quarn.auth", entry "profile-key." + the account's folder name) with its generation, the hub it came from and
// when it was fetched. The programs started after a fetch open the profile with it instead of
// asking the hub, whose key service allows an account few fetches a minute; a copy older than
// KEPT_PROFILE_KEY_MAX_AGE, from another hub or of another account is not used. Blocking.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/sealed.hpp"

namespace quarn {

inline constexpr std::chrono::seconds KEPT_PROFILE_KEY_MAX_AGE{3600};

struct KeptProfileKey {
  KeyBytes material;
  std::uint32_t generation = 0;
};

// "profile-key." followed by the account's folder name.
std::string kept_profile_key_entry(std::string_view account_id);

// The active account's kept material for the hub at `signal_url`, while it is younger than the
// bounded age (by the app clock); none when there is none to use (signed out, nothing kept, kept
// from another hub, too old, or not a record this program wrote). Store failures are errors.
Result<std::optional<KeptProfileKey>> read_kept_profile_key(std::string_view signal_url);

// Keeps the material the hub at `signal_url` handed out for the active account, fetched now.
Result<void> keep_profile_key(const KeyBytes& material, std::uint32_t generation, std::string_view signal_url);

// Forgets the account's kept material; nothing kept counts as forgotten.
Result<void> forget_kept_profile_key(std::string_view account_id);

}  // namespace quarn

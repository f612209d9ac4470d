#pragma once
// The account's tag identity seed: 32 random bytes whose Ed25519 key the tag client claims and
// publishes with. It lives as "tag:ed25519-seed" in the sealed secrets store, or, where older
// versions put it, in the credential store under "quarn.id". A new one is minted only when both
// places are known to hold none. Blocking: run these on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/keychain.hpp"

namespace quarn::tag {

inline constexpr std::string_view TAG_SEED_SECRET = "tag:ed25519-seed";

// The seed's stored text, minting and storing a new one when there is none; `minted`, when given,
// tells whether this call made it.
Result<Ed25519Seed> ensure_tag_seed(bool* minted = nullptr);

Result<std::optional<std::string>> load_tag_seed();
Result<void> store_tag_seed(std::string_view seed_text);
// Both places; a credential-store failure is reported before a secrets-store one.
Result<void> forget_tag_seed();

// The credential-store place alone; an absent entry after a failed adoption of the legacy seed is a
// refusal, since it cannot be told from an unreadable one.
Result<std::optional<std::string>> read_legacy_tag_seed();

// The credential-store entry of the active account's seed.
Result<CredentialEntry> open_tag_seed_entry();

// A secrets-store failure as users read it: the locked sentence for a locked profile, the
// failure's own text otherwise.
Error profile_locked_error(const Error& secrets_failure);

// The padded standard base64 of the seed's Ed25519 public key, as claimed and published.
std::string tag_public_key_text(const Ed25519Seed& seed);

// ensure_tag_seed's seed as tag_public_key_text gives it; the seed itself is wiped.
Result<std::string> ensure_tag_public_key();

}  // namespace quarn::tag

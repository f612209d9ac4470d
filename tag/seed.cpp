/*
 * Keeps the identity seed as base64 text in one of two places, chosen by the profile's state: the
 * secrets store while the profile key is cached, the credential store while the profile is not
 * sealed, and a Locked error when it is sealed without a key. ensure_tag_seed stands on load and
 * store and mints only when loading succeeds and finds nothing, so a failed read never leads to a
 * new identity.
 */
#include "tag/seed.hpp"

#include "core/auth/account.hpp"
#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/sealed.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"

namespace quarn::tag {

namespace {

constexpr std::string_view LOCKED_LOAD_TEXT =
    "profile is locked \u2014 the quarntag identity is unavailable until the profile key comes back";
constexpr std::string_view LOCKED_STORE_TEXT = "profile is locked \u2014 cannot store the quarntag identity";
constexpr std::string_view ADOPTION_REFUSAL =
    "the identity-seed migration could not finish (the OS keychain did not answer), so an absent key cannot be told "
    "from an unreadable one. Refusing to mint a new identity \u2014 allow the \"quarn.id\" keychain item and restart "
    "quarn.";

bool profile_key_available() { return cached_profile_key().has_value(); }

}  // namespace

Error profile_locked_error(const Error& secrets_failure) {
  if (is_profile_locked(secrets_failure)) return Error(ErrorKind::Locked, std::string(PROFILE_LOCKED_TEXT));
  return secrets_failure;
}

Result<CredentialEntry> open_tag_seed_entry() { return tag_identity_seed(); }

Result<std::optional<std::string>> read_legacy_tag_seed() {
  auto entry = open_tag_seed_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto text = entry->read();
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text) return text;
  // An empty result lets ensure_tag_seed mint, so it is given only when the adoption of the older
  // seed did not fail.
  if (auth::seed_adoption_outcome() == auth::SeedAdoption::Failed)
    return fail(ErrorKind::Unreachable, std::string(ADOPTION_REFUSAL));
  return std::optional<std::string>();
}

Result<std::optional<std::string>> load_tag_seed() {
  if (profile_key_available()) {
    auto found = get_secret(TAG_SEED_SECRET);
    if (!found) return std::unexpected(profile_locked_error(found.error()));
    // With no secret found, control falls through to the credential store, where an older seed may
    // still be.
    if (*found) return found;
  } else if (profile_sealed()) {
    // Reading the credential store instead could report no seed while the sealed store holds one,
    // and a second identity would be minted.
    return fail(ErrorKind::Locked, std::string(LOCKED_LOAD_TEXT));
  }
  return read_legacy_tag_seed();
}

Result<void> store_tag_seed(std::string_view seed_text) {
  if (profile_key_available()) {
    auto stored = store_secret(TAG_SEED_SECRET, seed_text);
    if (!stored) return std::unexpected(profile_locked_error(stored.error()));
    return {};
  }
  if (profile_sealed()) return fail(ErrorKind::Locked, std::string(LOCKED_STORE_TEXT));
  auto entry = open_tag_seed_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  return entry->write(seed_text);
}

Result<void> forget_tag_seed() {
  // Holds the secrets-store failure back so that the credential-store copy is still deleted before
  // anything is reported.
  Result<void> sealed{};
  if (profile_key_available())
    if (auto removed = remove_secret(TAG_SEED_SECRET); !removed) sealed = std::unexpected(profile_locked_error(removed.error()));
  if (auto deleted = delete_tag_identity_seed(); !deleted) return deleted;
  return sealed;
}

Result<Ed25519Seed> ensure_tag_seed(bool* minted) {
  if (minted) *minted = false;
  auto stored = load_tag_seed();
  if (!stored) return std::unexpected(std::move(stored.error()));
  Ed25519Seed seed{};
  if (!*stored) {
    random_bytes(seed);
    std::string text = base64_encode(seed);
    auto saved = store_tag_seed(text);
    // Wiped before the result is looked at, so the text is cleared whether or not the save worked.
    wipe_bytes(text.data(), text.size());
    if (!saved) {
      wipe_bytes(seed.data(), seed.size());
      return std::unexpected(std::move(saved.error()));
    }
    // Set only once the seed is stored; a failed save leaves it false.
    if (minted) *minted = true;
    return seed;
  }
  std::string& text = **stored;
  // The text and the decoded bytes are each wiped before their error returns, which is why the
  // length is taken first.
  auto decoded = base64_decode(trim_white_space(text));
  wipe_bytes(text.data(), text.size());
  if (!decoded) return fail(ErrorKind::Invalid, "stored identity seed is not valid base64: not canonical padded base64");
  const std::size_t length = decoded->size();
  if (length == seed.size()) std::copy(decoded->begin(), decoded->end(), seed.begin());
  wipe_bytes(decoded->data(), decoded->size());
  if (length != seed.size())
    return fail(ErrorKind::Invalid, fmt::format("stored identity seed has the wrong length ({} bytes, want 32)", length));
  return seed;
}

std::string tag_public_key_text(const Ed25519Seed& seed) { return base64_encode(ed25519_public_key(seed)); }

Result<std::string> ensure_tag_public_key() {
  auto seed = ensure_tag_seed();
  if (!seed) return std::unexpected(std::move(seed.error()));
  std::string text = tag_public_key_text(*seed);
  // Only the public half leaves this function.
  wipe_bytes(seed->data(), seed->size());
  return text;
}

}  // namespace quarn::tag

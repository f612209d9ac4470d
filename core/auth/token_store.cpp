/*
 * Keeps the sign-in in two places: mutex-guarded memory of this process (the access-token cache
 * and the last refused refresh token) and credential-store entries shared with other programs.
 * save_login fills both; cached_access_token answers from memory, and shared_access_token refills
 * that memory from the store when the kept token belongs to the given record. Start-up reads go
 * from the raw record through the refusal check to opening the account, and sign_out clears memory
 * before the store.
 */
#include "core/auth/token_store.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <limits>
#include <mutex>
#include <vector>

#include "core/auth/account.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/keychain.hpp"
#include "core/kept_profile_key.hpp"
#include "core/userdirs.hpp"

namespace quarn::auth {
namespace {

// token and expiry are set together under the mutex. expiry means something only while token is
// set, which is why clear_cache resets the token alone.
struct AccessCache {
  std::mutex mutex;
  std::optional<std::string> token;
  std::uint64_t expiry = 0;  // whole Unix seconds; served while now < expiry
};

AccessCache& access_cache() {
  static AccessCache cache;
  return cache;
}

// The refresh token the provider last refused in this process (see note_refused_sign_in).
struct RefusedGrant {
  std::mutex mutex;
  std::optional<std::string> token;
};

RefusedGrant& refused_grant() {
  static RefusedGrant r;
  return r;
}

void forget_refusal() {
  auto& r = refused_grant();
  std::lock_guard lock(r.mutex);
  r.token.reset();
}

// Makes probes within this process take turns. They share one entry, so without the lock one probe
// could delete it between another's write and read, and a working store would look as if it lost
// data.
std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}

// A token is served until 30 seconds before its stated lifetime; without one, for 270 seconds.
std::uint64_t expiry_for(std::optional<std::uint64_t> expires_in, std::uint64_t now) {
  // With now = 1000, a stated lifetime of 300 gives 1270, one of 20 gives 1000, which is already
  // stale, and none gives 1270.
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t lifetime = expires_in ? (*expires_in > 30 ? *expires_in - 30 : 0) : 270;
  // Compares before adding, because the unsigned sum would wrap for a huge expires_in and make a
  // fresh token look long expired.
  return lifetime > MAX - now ? MAX : now + lifetime;
}

void fill_cache(const std::string& token, std::uint64_t expiry) {
  auto& cache = access_cache();
  std::lock_guard lock(cache.mutex);
  cache.token = token;
  cache.expiry = expiry;
}

void clear_cache() {
  auto& cache = access_cache();
  std::lock_guard lock(cache.mutex);
  cache.token.reset();
}

// The hash ties an access token to its refresh token without writing the refresh token into a
// second entry.
std::string grant_of(std::string_view refresh_token) { return sha256_hex(refresh_token); }

TokenClaims claims_of(const TokenResponse& response) {
  auto claims = decode_token_claims(response.access_token);
  if (!claims && response.id_token) claims = decode_token_claims(*response.id_token);
  if (!claims) claims = TokenClaims{.subject = "", .username = "(unknown)"};
  // Only the descriptive claims may come from the id token; who the account is never does.
  if ((!claims->email || !claims->picture || !claims->plan) && response.id_token) {
    if (auto extra = decode_token_claims(*response.id_token)) {
      // Fills gaps only: a claim already found stays, even when the id token says something else.
      if (!claims->email) claims->email = extra->email;
      if (!claims->picture) claims->picture = extra->picture;
      if (!claims->plan) claims->plan = extra->plan;
    }
  }
  return *claims;
}

}  // namespace

Result<std::optional<Stored>> load_stored_login() {
  auto text = token_store()->read(TOKENS_ENTRY);
  if (!text) return std::unexpected(text.error());
  // The outer result reports a store that could not be read; an empty inner optional means there
  // is no entry, which is the ordinary signed-out state and not an error.
  if (!*text) return std::optional<Stored>();
  auto stored = decode_stored(**text);
  if (!stored) return std::unexpected(std::move(stored.error()).context("stored token parse"));
  return std::optional<Stored>(std::move(*stored));
}

Result<SignedInProfile> save_login(const TokenResponse& response, const OidcConfig& config,
                                   const std::optional<std::string>& previous_refresh_token) {
  // The cache and the shared entry get the same expiry, so this process and the other programs
  // stop serving the token at the same second.
  const std::uint64_t expiry = expiry_for(response.expires_in, unix_now_seconds());
  fill_cache(response.access_token, expiry);
  const TokenClaims claims = claims_of(response);
  // A new refresh token replaces the old one; if the answer carries none, the previous one is
  // stored again. With neither, the call fails before the store is written.
  std::optional<std::string> refresh = response.refresh_token ? response.refresh_token : previous_refresh_token;
  if (!refresh) return fail(ErrorKind::Auth, std::string(NO_REFRESH_TOKEN));

  // The grant is hashed here because the next statement moves *refresh into the record; hashing
  // after that would read a moved-from string.
  const SharedAccess access{.access_token = response.access_token, .expiry = expiry, .grant = grant_of(*refresh)};
  const Stored stored{.refresh_token = std::move(*refresh),
                      .subject = claims.subject,
                      .username = claims.username,
                      .email = claims.email,
                      .picture = claims.picture,
                      .plan = claims.plan,
                      .issuer = config.issuer,
                      .client_id = config.client_id};
  // The record is written first, and a failure ends the call, so no access token is kept for a
  // refresh token that was not stored.
  if (auto written = token_store()->write(TOKENS_ENTRY, encode_stored(stored)); !written)
    return std::unexpected(written.error());
  // Best effort: without it the other programs refresh in turn, each with the token stored last.
  (void)token_store()->write(ACCESS_ENTRY, encode_shared_access(access));
  forget_refusal();  // a sign-in or refresh just stored is honoured, whatever its token
  open_account_profile(claims.subject);
  return claims;
}

std::optional<std::string> cached_access_token() {
  auto& cache = access_cache();
  const auto now = unix_now_seconds();
  std::lock_guard lock(cache.mutex);
  if (cache.token && now < cache.expiry) return cache.token;
  return std::nullopt;
}

std::optional<std::string> shared_access_token(const Stored& stored) {
  auto text = token_store()->read(ACCESS_ENTRY);
  if (!text || !*text) return std::nullopt;
  auto access = decode_shared_access(**text);
  if (!access || access->grant != grant_of(stored.refresh_token)) return std::nullopt;
  if (unix_now_seconds() >= access->expiry) return std::nullopt;
  // From here on cached_access_token can answer without reading the store, until the same expiry.
  fill_cache(access->access_token, access->expiry);
  open_account_profile(stored.subject);
  return std::move(access->access_token);
}

Result<std::filesystem::path> refresh_lock_file() {
  auto root = resolve_app_dirs();
  if (!root) return std::unexpected(std::move(root.error()));
  return *root / "tokens";
}

Result<void> probe_token_store() {
  (void)keychain_interactive();
  std::lock_guard lock(probe_mutex());
  auto store = token_store();
  if (auto w = store->write(PROBE_ENTRY, "quarn"); !w) return w;
  auto back = store->read(PROBE_ENTRY);
  (void)store->remove(PROBE_ENTRY);
  if (!back) return std::unexpected(back.error());
  if (*back && **back == "quarn") return {};
  return fail(ErrorKind::Io, std::string(PROBE_REFUSAL));
}

Result<void> sign_out() {
  // Read before the next line clears it, since the kept profile key is looked up by this account
  // at the end.
  const auto account = active_account();
  set_active_account(std::nullopt);
  clear_cache();
  forget_refusal();
  if (auto removed = token_store()->remove(TOKENS_ENTRY); !removed) return removed;
  // Bound to the record just removed, so never served again; it goes so that no token outlives it.
  (void)token_store()->remove(ACCESS_ENTRY);
  // The profile key the hub handed this sign-in goes with it.
  if (account) return forget_kept_profile_key(*account);
  return {};
}

Result<void> undo_sign_in(std::string_view subject) {
  auto stored = load_stored_login();
  if (stored && *stored && (*stored)->subject == subject) return sign_out();
  set_active_account(std::nullopt);
  clear_cache();
  // An unreadable store is reported only after the process has forgotten the account. No record,
  // or one of another account, counts as success.
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

bool note_refused_sign_in(std::string_view refresh_token) {
  auto& r = refused_grant();
  std::lock_guard lock(r.mutex);
  // An empty optional equals no text, so the first refusal is new whatever the token. Test and set
  // share one lock, so of two threads refused with the same token only one gets true.
  if (r.token == refresh_token) return false;
  r.token = std::string(refresh_token);
  return true;
}

bool sign_in_refused(const Stored& record) {
  auto& r = refused_grant();
  std::lock_guard lock(r.mutex);
  // Compares the token and not the account, so once another program stores a new refresh token the
  // record stops counting as refused, with nothing to reset here.
  return r.token == record.refresh_token;
}

Result<std::optional<Stored>> load_signed_in_login() {
  auto stored = load_stored_login();
  if (stored && *stored && sign_in_refused(**stored)) return std::optional<Stored>();
  return stored;
}

Result<std::optional<SignedInProfile>> read_signed_in_profile() {
  auto stored = load_signed_in_login();
  // On a store failure the active account stays as it was and the caller decides;
  // open_stored_account, for one, clears it.
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    set_active_account(std::nullopt);
    return std::optional<SignedInProfile>();
  }
  open_account_profile((*stored)->subject);
  return std::optional<SignedInProfile>((*stored)->profile());
}

void open_stored_account() {
  auto profile = read_signed_in_profile();
  // A store that cannot be read leaves the program signed out; commands that need an account say so.
  if (!profile || !*profile) set_active_account(std::nullopt);
}

Result<std::string> random_urlsafe(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // This text stands when OpenSSL has no error queued; otherwise the queued reason overwrites
    // it.
    char reason[256] = "random generator unavailable";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    return fail(ErrorKind::Other, fmt::format("csprng: {}", reason));
  }
  return base64url_encode(std::span<const std::uint8_t>(buf.data(), buf.size()));
}

// Each character carries 6 bits, so 256 bits take 43 characters, the shortest code verifier PKCE
// accepts.
Result<std::string> random_urlsafe_token() { return random_urlsafe(32); }

// Hashes the verifier's characters as sent, not the random bytes they encode, and encodes the raw
// 32-byte digest rather than its hex form.
std::string pkce_s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

}  // namespace quarn::auth

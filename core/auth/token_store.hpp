#pragma once
// The stored sign-in and the process's access-token cache. Every operation that touches the
// credential store blocks: async callers run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/sign_in_records.hpp"
#include "core/error.hpp"

namespace quarn::auth {

inline constexpr std::string_view TOKENS_ENTRY = "tokens";
inline constexpr std::string_view ACCESS_ENTRY = "access";
inline constexpr std::string_view PROBE_ENTRY = "store-probe";
inline constexpr std::string_view PROBE_REFUSAL =
    "the token store accepted a write but did not return it — refusing to sign in, the tokens would be lost";
inline constexpr std::string_view NO_REFRESH_TOKEN = "no refresh token returned (need the offline_access scope)";

// The stored record, none when nobody is signed in, or the store's failure text unchanged, or
// "stored token parse: " + the reader's description.
Result<std::optional<Stored>> load_stored_login();

// Fills the access-token cache, writes the record (with `previous_refresh_token` when the answer
// carries none) and the access token beside it for the other programs, opens the account and gives
// its profile.
Result<SignedInProfile> save_login(const TokenResponse& response, const OidcConfig& config,
                                   const std::optional<std::string>& previous_refresh_token);

// The cached access token while it is fresh; no store, no network.
std::optional<std::string> cached_access_token();

// The access token the last refresh or sign-in of any program kept beside `stored`, while it is
// fresh and came with that record's refresh token; it fills this process's cache. None when there
// is no such token (none kept, a stale one, another refresh token's, an unreadable entry).
std::optional<std::string> shared_access_token(const Stored& stored);

// The file whose lock makes refreshing one step for all programs of this configuration folder:
// "<configuration root>/tokens" (the lock itself is its "tokens.lock", core/shared_file_lock.hpp).
Result<std::filesystem::path> refresh_lock_file();

// Writes, reads back and deletes "store-probe": a store that would lose the tokens refuses the
// sign-in before the provider is contacted.
Result<void> probe_token_store();

// Forgets the account in this process (active account, cached token), then deletes the record, the
// access token kept beside it and the profile key kept for the account.
Result<void> sign_out();

// Takes back a sign-in this process made as `subject` after the user signed out meanwhile: the
// process forgets the account and its cached token, and the stored record with its kept profile key
// goes only while it is still that account's, so a sign-in another program made since then stays.
Result<void> undo_sign_in(std::string_view subject);

// Marks the stored sign-in that holds `refresh_token` as refused by its provider; true when it was
// not marked already. The mark is this process's alone and the record stays stored (the command
// line still finds it and says the session expired); a later sign-in or refresh stores another
// token and so is not marked.
bool note_refused_sign_in(std::string_view refresh_token);

// Whether the provider refused `record`'s grant in this process.
bool sign_in_refused(const Stored& record);

// The stored record as every view of a program takes it: none also while its grant stands refused.
Result<std::optional<Stored>> load_signed_in_login();

// The start-up read: the stored profile with its account opened, or none (signed out, a refused
// grant included).
Result<std::optional<SignedInProfile>> read_signed_in_profile();

// A program's start: the stored sign-in's account opened; signed out when there is none or the
// store cannot be read.
void open_stored_account();

// 32 random bytes as unpadded base64url (43 characters); "csprng: " + cause when the source fails.
Result<std::string> random_urlsafe_token();
// `bytes` random bytes in the same encoding.
Result<std::string> random_urlsafe(std::size_t bytes);

// The PKCE S256 challenge: unpadded base64url of the verifier's SHA-256.
std::string pkce_s256(std::string_view verifier);

}  // namespace quarn::auth

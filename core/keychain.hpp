#pragma once
// The OS credential store as the rest of the system sees it: entries addressed by a service and an
// entry name, three outcomes (a text, nothing stored, a failure text), and the store's own limits
// checked before it is called. Failures read "keychain open: ", "keychain read: ",
// "keychain write: " or "keychain delete: " followed by the cause; a missing entry is never one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

inline constexpr std::string_view AUTH_SERVICE = "quarn.auth";  // the sign-in record
inline constexpr std::string_view ID_SERVICE = "quarn.id";      // identity-tag seeds
inline constexpr std::string_view S3_SERVICE = "quarn.s3";      // storage-profile secret keys

// One credential address. Opening checks the names against the store's limits and connects.
class CredentialEntry {
 public:
  static Result<CredentialEntry> open(std::string_view service, std::string_view entry);

  Result<std::optional<std::string>> read() const;
  // Replaces any earlier value. At most 1,280 UTF-16 code units.
  Result<void> write(std::string_view secret) const;
  // An entry that does not exist counts as deleted.
  Result<void> remove() const;

  const std::string& service() const { return service_; }
  const std::string& entry() const { return entry_; }

 private:
  CredentialEntry(std::string service, std::string entry) : service_(std::move(service)), entry_(std::move(entry)) {}
  std::string service_;
  std::string entry_;
};

// Entries of "quarn.auth".
Result<std::optional<std::string>> keychain_read(std::string_view entry);
Result<void> keychain_write(std::string_view entry, std::string_view secret);
Result<void> keychain_delete(std::string_view entry);

// The sign-in code's only way to the store: entries of the one service it is bound to.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Result<std::optional<std::string>> read(std::string_view entry) = 0;
  virtual Result<void> write(std::string_view entry, std::string_view secret) = 0;
  virtual Result<void> remove(std::string_view entry) = 0;
};

// The process's token store: the credential store, service "quarn.auth".
std::shared_ptr<TokenStore> token_store();

// Replaces the process's token store (nullptr restores the credential store). For tests that need
// a store misbehaving in ways the real one cannot be made to.
void set_token_store(std::shared_ptr<TokenStore> store);

// "ed25519-seed." followed by the account's folder name: its identity seed's entry in "quarn.id".
std::string account_seed_name(std::string_view account_id);

// The active account's identity-tag seed entry; "quarntag identity needs a signed-in account"
// while signed out.
Result<CredentialEntry> tag_identity_seed();

// Removes the active account's identity-tag seed from the credential store.
Result<void> delete_tag_identity_seed();

// QUARN_INFLIGHT_BUDGET_MB as bytes: whole mebibytes, optional leading "+", saturating.
std::optional<std::uint64_t> inflight_budget_override();

// QUARN_KEYCHAIN_INTERACTIVE, read once per process. The Secret Service prompts (or not) on its own,
// so the value changes nothing here.
bool keychain_interactive();

}  // namespace quarn

#include "core/keychain.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "platform/credential_store.hpp"

namespace quarn {
namespace {

// Limits of the credential stores the system was designed against, kept so that an entry that
// works on one platform works on all.
constexpr std::size_t MAX_ENTRY_BYTES = 513;
constexpr std::size_t MAX_TARGET_BYTES = 32767;
constexpr std::size_t MAX_SECRET_UNITS = 1280;  // UTF-16 code units, 2,560 bytes

std::string too_long(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

// "tokens" of "quarn.auth" is "tokens.quarn.auth": the name credential managers show.
std::string target_name(std::string_view service, std::string_view entry) {
  return fmt::format("{}.{}", entry, service);
}

// The store's failure under a step name. Nothing above decides on whether the Secret Service was
// there, so both causes stay of kind Other; the text says which it was.
std::unexpected<Error> store_failure(std::string_view step, const platform::OsError& e) {
  return failf("{}: {}", step, e.message);
}

Result<platform::CredentialStore> connect(std::string_view step) {
  auto store = platform::CredentialStore::open();
  if (!store) return store_failure(step, store.error());
  return std::move(*store);
}

class CredentialTokenStore final : public TokenStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override { return keychain_read(entry); }
  Result<void> write(std::string_view entry, std::string_view secret) override {
    return keychain_write(entry, secret);
  }
  Result<void> remove(std::string_view entry) override { return keychain_delete(entry); }
};

}  // namespace

Result<CredentialEntry> CredentialEntry::open(std::string_view service, std::string_view entry) {
  const std::string target = target_name(service, entry);
  if (entry.size() > MAX_ENTRY_BYTES) return failf("keychain open: {}", too_long("user", MAX_ENTRY_BYTES));
  if (target.empty()) return fail("keychain open: Attribute target is invalid: cannot be empty");
  if (target.size() > MAX_TARGET_BYTES) return failf("keychain open: {}", too_long("target", MAX_TARGET_BYTES));
  return CredentialEntry(std::string(service), std::string(entry));
}

Result<std::optional<std::string>> CredentialEntry::read() const {
  auto store = connect("keychain open");
  if (!store) return std::unexpected(store.error());
  auto value = store->read(service_, entry_);
  if (!value) return store_failure("keychain read", value.error());
  if (*value && !is_valid_utf8(**value)) return fail("keychain read: Data is not UTF-8 encoded");
  return std::move(*value);
}

Result<void> CredentialEntry::write(std::string_view secret) const {
  const auto units = utf16_length(secret);
  if (!units) return fail("keychain write: Data is not UTF-8 encoded");
  if (*units > MAX_SECRET_UNITS)
    return failf("keychain write: {}", too_long("password encoded as UTF-16", MAX_SECRET_UNITS * 2));
  auto store = connect("keychain open");
  if (!store) return std::unexpected(store.error());
  if (auto r = store->write(service_, entry_, target_name(service_, entry_), secret); !r)
    return store_failure("keychain write", r.error());
  return {};
}

Result<void> CredentialEntry::remove() const {
  auto store = connect("keychain open");
  if (!store) return std::unexpected(store.error());
  if (auto r = store->remove(service_, entry_); !r) return store_failure("keychain delete", r.error());
  return {};
}

Result<std::optional<std::string>> keychain_read(std::string_view entry) {
  auto e = CredentialEntry::open(AUTH_SERVICE, entry);
  if (!e) return std::unexpected(e.error());
  return e->read();
}

Result<void> keychain_write(std::string_view entry, std::string_view secret) {
  auto e = CredentialEntry::open(AUTH_SERVICE, entry);
  if (!e) return std::unexpected(e.error());
  return e->write(secret);
}

Result<void> keychain_delete(std::string_view entry) {
  auto e = CredentialEntry::open(AUTH_SERVICE, entry);
  if (!e) return std::unexpected(e.error());
  return e->remove();
}

namespace {
std::mutex g_store_mutex;
std::shared_ptr<TokenStore> g_store_override;
}  // namespace

std::shared_ptr<TokenStore> token_store() {
  static const auto store = std::make_shared<CredentialTokenStore>();
  std::lock_guard lock(g_store_mutex);
  return g_store_override ? g_store_override : store;
}

void set_token_store(std::shared_ptr<TokenStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store_override = std::move(store);
}

std::string account_seed_name(std::string_view account_id) { return "ed25519-seed." + account_dir_name(account_id); }

Result<CredentialEntry> tag_identity_seed() {
  const auto account = active_account();
  if (!account) return fail("quarntag identity needs a signed-in account");
  return CredentialEntry::open(ID_SERVICE, account_seed_name(*account));
}

Result<void> delete_tag_identity_seed() {
  auto entry = tag_identity_seed();
  if (!entry) return std::unexpected(entry.error());
  return entry->remove();
}

std::optional<std::uint64_t> inflight_budget_override() {
  const auto raw = env_value("QUARN_INFLIGHT_BUDGET_MB");
  if (!raw) return std::nullopt;
  std::string_view v = trim_white_space(*raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t mib = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (mib > (MAX - digit) / 10) return std::nullopt;
    mib = mib * 10 + digit;
  }
  constexpr std::uint64_t MIB = 1024 * 1024;
  return mib > MAX / MIB ? MAX : mib * MIB;
}

bool keychain_interactive() {
  static const bool value = [] {
    const auto v = env_value("QUARN_KEYCHAIN_INTERACTIVE");
    return v && !v->empty() && *v != "0";
  }();
  return value;
}

}  // namespace quarn

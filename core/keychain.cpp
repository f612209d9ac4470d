#include "core/keychain.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "core/credential_file.hpp"
#include "core/env.hpp"
#include "core/notices.hpp"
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
  return fail(ErrorKind::Other, fmt::format("{}: {}", step, e.message));
}

// One Secret Service session for the whole process: opening one costs a Diffie-Hellman exchange,
// and a command touches the store several times. The session belongs to the bus it was opened on;
// when the session bus address changes (tests start keyrings of their own), or the bus goes away
// under it, the next call opens another.
struct OpenStore {
  std::mutex mutex;  // held across each call: a libsecret service object is not for two threads
  std::optional<platform::CredentialStore> store;
  std::optional<std::string> bus_address;
};

OpenStore& open_store() {
  static OpenStore slot;
  return slot;
}

// What a call to the Secret Service gave: its value, or that the store could not be opened at all
// (`opened` false), or the call's own failure.
template <class T>
struct StoreCall {
  bool opened = false;
  platform::CredentialResult<T> result;
};

template <class T, class F>
StoreCall<T> with_store(F call) {
  OpenStore& slot = open_store();
  std::lock_guard lock(slot.mutex);
  const auto address = process_env_value("DBUS_SESSION_BUS_ADDRESS");
  if (slot.store && slot.bus_address != address) slot.store.reset();
  for (int attempt = 0;; ++attempt) {
    const bool reused = slot.store.has_value();
    if (!slot.store) {
      auto opened = platform::CredentialStore::open();
      if (!opened) return {false, std::unexpected(std::move(opened.error()))};
      slot.store.emplace(std::move(*opened));
      slot.bus_address = address;
    }
    platform::CredentialResult<T> r = call(*slot.store);
    if (r || r.error().cause != platform::OsFailure::Unavailable) return {true, std::move(r)};
    // The bus or the service went away since the session was opened: a new one, once.
    slot.store.reset();
    if (!reused || attempt > 0) return {true, std::move(r)};
  }
}

// Only a store that is not there at all sends the credentials to the file; one that answered and
// refused keeps its failure.
template <class T>
bool store_absent(const StoreCall<T>& c) {
  return !c.opened && c.result.error().cause == platform::OsFailure::Unavailable;
}

bool sign_in_entry(std::string_view service) { return service == AUTH_SERVICE; }

bool file_exists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

void announce_credential_file(const std::filesystem::path& file) {
  const std::string line = fmt::format(
      "quarn: notice: no Secret Service answers on this machine, so sign-in and storage secrets are kept in {} "
      "(readable by you alone)\n",
      file.string());
  write_notice(line);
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
  if (entry.size() > MAX_ENTRY_BYTES)
    return fail(ErrorKind::Other, fmt::format("keychain open: {}", too_long("user", MAX_ENTRY_BYTES)));
  if (target.empty()) return fail(ErrorKind::Other, "keychain open: Attribute target is invalid: cannot be empty");
  if (target.size() > MAX_TARGET_BYTES)
    return fail(ErrorKind::Other, fmt::format("keychain open: {}", too_long("target", MAX_TARGET_BYTES)));
  return CredentialEntry(std::string(service), std::string(entry));
}

Result<std::optional<std::string>> CredentialEntry::read() const {
  auto c = with_store<std::optional<std::string>>(
      [&](platform::CredentialStore& s) { return s.read(service_, entry_); });
  const auto file = credential_file_path();
  const bool kept_in_file = file && file_exists(*file);
  if (!c.result) {
    // Without a store and without the file, nothing stored cannot be told from nothing readable:
    // the sign-in reads as none, as a write would go to the file; a seed or a storage secret
    // keeps the failure, so no one makes a new one over a store that is only away.
    if (store_absent(c) && !kept_in_file && sign_in_entry(service_)) return std::optional<std::string>();
    if (!store_absent(c) || !kept_in_file)
      return store_failure(c.opened ? "keychain read" : "keychain open", c.result.error());
  } else if (*c.result || !kept_in_file) {
    if (*c.result && !is_valid_utf8(**c.result))
      return fail(ErrorKind::Other, "keychain read: Data is not UTF-8 encoded");
    return std::move(*c.result);
  }
  // The store lacks the entry, or there is none: what the file holds (kept there while no store
  // answered).
  auto kept = credential_file_read(*file, service_, entry_);
  if (!kept) return std::unexpected(std::move(kept.error()).context("keychain read"));
  if (*kept && !is_valid_utf8(**kept)) return fail(ErrorKind::Other, "keychain read: Data is not UTF-8 encoded");
  return kept;
}

Result<void> CredentialEntry::write(std::string_view secret) const {
  const auto units = utf16_length(secret);
  if (!units) return fail(ErrorKind::Other, "keychain write: Data is not UTF-8 encoded");
  if (*units > MAX_SECRET_UNITS)
    return fail(ErrorKind::Other,
                fmt::format("keychain write: {}", too_long("password encoded as UTF-16", MAX_SECRET_UNITS * 2)));
  const std::string label = target_name(service_, entry_);
  auto c = with_store<void>([&](platform::CredentialStore& s) { return s.write(service_, entry_, label, secret); });
  const auto file = credential_file_path();
  if (c.result) {
    // Stored where it belongs now: an older copy in the file goes.
    if (file && file_exists(*file)) (void)credential_file_remove(*file, service_, entry_);
    return {};
  }
  if (!store_absent(c)) return store_failure(c.opened ? "keychain write" : "keychain open", c.result.error());
  if (!file) return std::unexpected(file.error().context("keychain write"));
  auto created = credential_file_write(*file, service_, entry_, secret);
  if (!created) return std::unexpected(std::move(created.error()).context("keychain write"));
  if (*created) announce_credential_file(*file);
  return {};
}

Result<void> CredentialEntry::remove() const {
  auto c = with_store<void>([&](platform::CredentialStore& s) { return s.remove(service_, entry_); });
  const auto file = credential_file_path();
  const bool kept_in_file = file && file_exists(*file);
  if (!c.result && store_absent(c) && !kept_in_file && sign_in_entry(service_)) return {};
  if (!c.result && (!store_absent(c) || !kept_in_file))
    return store_failure(c.opened ? "keychain delete" : "keychain open", c.result.error());
  if (kept_in_file) {
    if (auto removed = credential_file_remove(*file, service_, entry_); !removed)
      return std::unexpected(std::move(removed.error()).context("keychain delete"));
  }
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
  if (!account) return fail(ErrorKind::Other, "quarntag identity needs a signed-in account");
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

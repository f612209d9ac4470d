#pragma once
// The sealed secrets store "secrets.json.enc" of the active account: one JSON object mapping names
// to texts, always sealed with the profile key. Writers of one process are serialized by a mutex,
// writers of different processes by the lock file "secrets.lock" beside the store.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

using SecretsMap = std::map<std::string, std::string>;

// The value stored under exactly this name, or none. Locked without the profile key.
Result<std::optional<std::string>> get_secret(std::string_view name);
Result<void> store_secret(std::string_view name, std::string_view value);
// Removing a name that is not there succeeds without rewriting the store.
Result<void> remove_secret(std::string_view name);

Result<SecretsMap> load_secrets_map();
Result<void> write_secrets_map(const SecretsMap& secrets);

// The store's plaintext form: pretty-printed, members in byte order of their names.
std::string secrets_to_json(const SecretsMap& secrets);
Result<SecretsMap> secrets_from_json(std::string_view text);

// Takes the cross-process lock; gives true for the outermost acquisition in this process. Always
// returns: after 5 seconds of waiting it proceeds without the lock (and says so on standard
// error), and a lock file older than 30 seconds is taken to be left by a dead holder and removed.
bool lock_secrets_file();
void unlock_secrets_file(bool outermost);

// <account folder>/secrets.json.enc; Locked while signed out.
Result<std::filesystem::path> secrets_file_path();

}  // namespace quarn

/*
 * Keeps the list of storage profiles as JSON in the user's configuration folder, and each
 * profile's secret key in one of two separate stores. Adding, replacing and removing hand a
 * callback to change_profiles(), which reads the list, lets the callback edit it and has it
 * written back; loading goes through the same tolerant decoder. A secret goes to the sealed store
 * while the profile key is cached and to the OS credential store otherwise, so reading and
 * removing have to reckon with both. Errors that mean a locked profile leave here as one common
 * error.
 */
#include "s3/profile_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/keychain.hpp"
#include "core/sealed.hpp"
#include "core/secrets.hpp"
#include "core/shared_json_file.hpp"
#include "core/userdirs.hpp"
#include "s3/storage_config.hpp"

namespace quarn::s3 {

namespace {

// Atomic, so profiles made on several threads within one clock tick still get different ids. It
// restarts at 0 with the process; the timestamp in the id tells runs apart.
std::atomic<std::uint64_t> profile_counter{0};

std::string secret_name(std::string_view id) { return fmt::format("s3:{}", id); }

// Other errors pass through unchanged, so it can wrap a failure whose cause is not known.
Error locked_or(const Error& e) { return is_profile_locked(e) ? profile_locked_error() : e; }

Error keychain_error(const Error& e) { return Error(e.kind, fmt::format("OS keychain: {}", e.message)); }

// Only the key's presence matters here; the copy wipes itself as it goes.
bool key_cached() { return cached_profile_key().has_value(); }

Result<std::filesystem::path> profiles_path() {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / PROFILES_FILE_NAME;
}

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

// Strict about one profile: the first missing required key or wrong type ends it. An optional key
// may be absent, but if present it must have the right type. A required text may be empty, since
// only its presence is checked.
Result<Profile> profile_from(const json::Value& v) {
  const json::Object* o = v.as_object();
  if (!o) return fail(ErrorKind::Invalid, invalid_type(v, "struct Profile"));
  Profile p;
  struct Text {
    std::string_view key;
    std::string Profile::*field;
    bool required;
  };
  // Each row ties a JSON key to the member it fills. A new text field needs a row here and a line
  // in profiles_to_json(), or the next rewrite of the file drops it.
  const Text texts[] = {{"id", &Profile::id, true},           {"name", &Profile::name, true},
                        {"provider_id", &Profile::provider_id, true}, {"endpoint", &Profile::endpoint, false},
                        {"region", &Profile::region, false},   {"bucket", &Profile::bucket, true},
                        {"access_key", &Profile::access_key, false}, {"prefix", &Profile::prefix, false}};
  for (const Text& t : texts) {
    const json::Value* f = o->find(t.key);
    if (!f) {
      if (t.required) return fail(ErrorKind::Invalid, fmt::format("missing field `{}`", t.key));
      continue;
    }
    const std::string* s = f->as_string();
    if (!s) return fail(ErrorKind::Invalid, invalid_type(*f, "a string"));
    // `.` binds tighter than `.*`, so this reads t.field first and then applies that member
    // pointer to p.
    p.*t.field = *s;
  }
  const std::pair<std::string_view, bool Profile::*> switches[] = {
      {"path_style", &Profile::path_style}, {"allow_http", &Profile::allow_http}, {"checksum", &Profile::checksum}};
  for (const auto& [key, field] : switches) {
    const json::Value* f = o->find(key);
    if (!f) continue;
    const bool* b = f->as_bool();
    if (!b) return fail(ErrorKind::Invalid, invalid_type(*f, "a boolean"));
    p.*field = *b;
  }
  return p;
}

// A list read profile by profile: one that does not fit is left out alone (and named), a
// `profiles` that is no list reads as none; only text that is no profiles file at all fails.
json::JsonResult<Decoded<std::vector<Profile>>> decode_profiles_keeping(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const json::Object* top = tree->as_object();
  if (!top) return json::json_fail(json::ErrorCode::InvalidType, invalid_type(*tree, "struct ProfilesFile"));
  Decoded<std::vector<Profile>> out;
  const json::Value* list = top->find("profiles");
  if (!list) return out;
  const json::Array* items = list->as_array();
  if (!items) {
    // The fault is named although the result is an empty list, so the caller can tell a damaged
    // list from a file without one.
    out.faults.emplace_back("profiles");
    return out;
  }
  // With three items of which the second lacks its bucket, the result holds the first and third,
  // and the fault reads "profiles[1]": positions count from 0 in the file's list, not in the
  // shortened one.
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (auto p = profile_from((*items)[i])) out.value.push_back(std::move(*p));
    else out.faults.push_back(fmt::format("profiles[{}]", i));
  }
  return out;
}

const SharedDecoder<std::vector<Profile>>& profiles_decoder() {
  static const SharedDecoder<std::vector<Profile>> d = decode_profiles_keeping;
  return d;
}

const std::function<std::vector<Profile>()>& no_profiles() {
  static const std::function<std::vector<Profile>()> f = [] { return std::vector<Profile>{}; };
  return f;
}

// One read-modify-write of the list under its lock; `change` may fail, and then nothing is written.
Result<std::vector<Profile>> change_profiles(const std::function<Result<bool>(std::vector<Profile>&)>& change) {
  auto path = profiles_path();
  if (!path) return std::unexpected(path.error());
  const SharedEncoder<std::vector<Profile>> encode = [](const std::vector<Profile>& list) {
    return profiles_to_json(ProfilesFile{list});
  };
  // Adapts `change` to the two-argument step that the shared update expects; the flag is not
  // needed here. Holding `change` by reference is fine because the step is used only within this
  // call.
  const std::function<Result<bool>(std::vector<Profile>&, bool)> step =
      [&change](std::vector<Profile>& list, bool) { return change(list); };
  auto done = update_shared_json<std::vector<Profile>>(*path, profiles_decoder(), encode, no_profiles(), step);
  // An error returned by `change` itself also comes out here, so a callback's NotFound reaches the
  // caller as it was.
  if (!done) return std::unexpected(locked_or(done.error()));
  return done;
}

}  // namespace

Profile new_profile(std::string_view name, std::string_view provider_id) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Profile p;
  p.id = fmt::format("s3-{}-{}", ns, profile_counter.fetch_add(1));
  p.name = std::string(name);
  p.provider_id = std::string(provider_id);
  return p;
}

bool provider_available(std::string_view provider_id) {
  // The Drive configuration is looked up only for google-drive; any other id, even an unknown one,
  // is available at once.
  return provider_id != "google-drive" || gdrive_client_config().has_value();
}

std::string profiles_to_json(const ProfilesFile& file) {
  std::string out;
  json::Writer w(out, {.indent = 2});
  w.begin_object().key("profiles").begin_array();
  for (const Profile& p : file.profiles) {
    w.begin_object();
    w.key("id").string(p.id);
    w.key("name").string(p.name);
    w.key("provider_id").string(p.provider_id);
    w.key("endpoint").string(p.endpoint);
    w.key("region").string(p.region);
    w.key("bucket").string(p.bucket);
    w.key("access_key").string(p.access_key);
    w.key("path_style").boolean(p.path_style);
    w.key("allow_http").boolean(p.allow_http);
    w.key("prefix").string(p.prefix);
    w.key("checksum").boolean(p.checksum);
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

// Unlike decode_profiles_keeping(), one bad profile fails the whole text, and so does a `profiles`
// that is no list. Only a missing `profiles` key reads as empty.
Result<ProfilesFile> profiles_from_json(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return fail(ErrorKind::Invalid, tree.error().text());
  const json::Object* top = tree->as_object();
  if (!top) return fail(ErrorKind::Invalid, invalid_type(*tree, "struct ProfilesFile"));
  ProfilesFile file;
  const json::Value* list = top->find("profiles");
  if (!list) return file;
  const json::Array* items = list->as_array();
  if (!items) return fail(ErrorKind::Invalid, invalid_type(*list, "a sequence"));
  for (const json::Value& item : *items) {
    auto p = profile_from(item);
    if (!p) return std::unexpected(p.error());
    file.profiles.push_back(std::move(*p));
  }
  return file;
}

Result<std::vector<Profile>> load_s3_profiles() {
  auto path = profiles_path();
  if (!path) return std::unexpected(path.error());
  auto read = read_shared_json<std::vector<Profile>>(*path, profiles_decoder(), no_profiles());
  if (!read) return std::unexpected(locked_or(read.error()));
  // Only the list goes on to the caller; the names of entries left out by the decoder are not
  // passed along.
  return std::move(read->value);
}

// The given list becomes the whole content of the file, with no merging. To change a single
// profile use the add, replace or remove functions, which start from the list on disk.
Result<void> save_s3_profiles(const std::vector<Profile>& profiles) {
  auto path = profiles_path();
  if (!path) return std::unexpected(path.error());
  auto written = write_sealed_file(*path, profiles_to_json(ProfilesFile{profiles}));
  if (!written) return std::unexpected(locked_or(written.error()));
  return {};
}

// Only one store is written per call. While the profile key is cached, an older entry in the OS
// store stays there, but read_s3_secret_key() looks in the sealed store first and so finds the new
// one.
Result<void> s3_secret_key(std::string_view id, std::string_view secret_key) {
  if (key_cached()) {
    auto stored = store_secret(secret_name(id), secret_key);
    if (!stored) return std::unexpected(locked_or(stored.error()));
    return {};
  }
  auto entry = CredentialEntry::open(S3_SERVICE, id);
  if (!entry) return std::unexpected(keychain_error(entry.error()));
  auto written = entry->write(secret_key);
  if (!written) return std::unexpected(keychain_error(written.error()));
  return {};
}

Result<std::string> read_s3_secret_key(std::string_view id) {
  if (key_cached()) {
    auto found = get_secret(secret_name(id));
    if (!found) return std::unexpected(locked_or(found.error()));
    // The outer Result says whether the lookup worked, the inner optional whether there is an
    // entry. With no entry the search goes on to the OS store, where a secret saved while no
    // profile key was cached lies; a failed lookup ends it above instead.
    if (*found) return std::move(**found);
  }
  auto entry = CredentialEntry::open(S3_SERVICE, id);
  if (!entry) return std::unexpected(keychain_error(entry.error()));
  auto value = entry->read();
  if (!value) return std::unexpected(keychain_error(value.error()));
  if (!*value) return fail(ErrorKind::NotFound, "OS keychain: no matching entry found in secure storage");
  return std::move(**value);
}

Result<std::vector<std::string>> s3_profile_ids() {
  auto profiles = load_s3_profiles();
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  std::vector<std::string> ids;
  for (const auto& p : *profiles) ids.push_back(p.id);
  return ids;
}

Result<std::string> add_s3_profile(const Profile& profile, std::string_view secret_key) {
  auto done = change_profiles([&](std::vector<Profile>& list) -> Result<bool> {
    // Storing the secret inside the callback puts it before the write of the list, so a failure
    // here cancels that write.
    if (auto stored = s3_secret_key(profile.id, secret_key); !stored) return std::unexpected(stored.error());
    list.push_back(profile);
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return profile.id;
}

Result<void> replace_s3_profile(const Profile& profile, std::string_view secret_key) {
  auto done = change_profiles([&](std::vector<Profile>& list) -> Result<bool> {
    // The search runs on the list just read from disk, so a profile deleted meanwhile by another
    // program gives NotFound and is not brought back.
    auto found = std::find_if(list.begin(), list.end(), [&](const Profile& p) { return p.id == profile.id; });
    if (found == list.end()) return fail(ErrorKind::NotFound, "no profile with id " + profile.id);
    if (!secret_key.empty()) {
      if (auto stored = s3_secret_key(profile.id, secret_key); !stored) return std::unexpected(stored.error());
    }
    *found = profile;
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<void> delete_s3_profile(std::string_view id) {
  // The list goes first: if it cannot be changed, the secret stays and the profile remains usable.
  // Each later step also stops at its first failure, unlike forget_s3_secret_key().
  if (auto removed = remove_s3_profile_entry(id); !removed) return removed;
  if (key_cached()) {
    if (auto removed = remove_secret(secret_name(id)); !removed) return std::unexpected(locked_or(removed.error()));
  }
  auto entry = CredentialEntry::open(S3_SERVICE, id);
  if (!entry) return std::unexpected(keychain_error(entry.error()));
  if (auto removed = entry->remove(); !removed) return std::unexpected(keychain_error(removed.error()));
  return {};
}

Result<void> remove_s3_profile_entry(std::string_view id) {
  auto done = change_profiles([&](std::vector<Profile>& list) -> Result<bool> {
    // Erases duplicates too, and an id that matches nothing is no failure, so a removal can be
    // repeated.
    std::erase_if(list, [&](const Profile& p) { return p.id == id; });
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<void> forget_s3_secret_key(std::string_view id) {
  Result<void> outcome;
  if (key_cached()) {
    if (auto removed = remove_secret(secret_name(id)); !removed) outcome = std::unexpected(locked_or(removed.error()));
  }
  auto entry = CredentialEntry::open(S3_SERVICE, id);
  // Folds a failed open and a failed removal into one result, so both get the same keychain
  // wording below.
  Result<void> removed = entry ? entry->remove() : Result<void>(std::unexpected(entry.error()));
  // The OS store's failure counts only if the sealed store gave none: when both fail, the caller
  // sees the sealed store's error.
  if (!removed && outcome) outcome = std::unexpected(keychain_error(removed.error()));
  return outcome;
}

}  // namespace quarn::s3

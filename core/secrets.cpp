/*
 * Keeps an account's named secrets as one JSON object that is read, changed in memory and written
 * back as a whole. Storing and removing go through change_secrets, which takes the process mutex,
 * then the lock file, then loads, edits and rewrites the map. Reading takes the mutex alone.
 * Loading and writing both refuse to run without a cached profile key, and that error passes
 * unchanged to the caller.
 */
#include "core/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/notices.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"

namespace quarn {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// With a 50 ms poll, a busy lock is tried roughly a hundred times before the 5 seconds run out.
constexpr auto LOCK_WAIT = 5s;
constexpr auto LOCK_STALE = 30s;
constexpr auto LOCK_POLL = 50ms;

std::mutex& secrets_mutex() {
  static std::mutex m;
  return m;
}

// Shared by every thread of the process. The path is set only while this process owns a lock file
// it created, so a run without the lock has nothing to delete.
struct LockState {
  std::mutex lock;
  int depth = 0;
  std::optional<fs::path> path;
};

LockState& lock_state() {
  static LockState s;
  return s;
}

// Removes a lock file whose holder stopped touching it long ago; false when it is fresh, unreadable
// or cannot be removed (then the caller waits instead of spinning).
bool break_stale_lock(const fs::path& path) {
  struct stat st;
  // A file that vanished since the failed open also ends here; the caller tries again after one
  // poll.
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (app_clock().wall_now() - modified <= LOCK_STALE) return false;
  // ENOENT means another process removed the file first, which serves the caller just as well.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

std::string secrets_to_json(const SecretsMap& secrets) {
  std::string out;
  json::Writer w(out, {.indent = 2, .bad_utf8 = json::BadUtf8::ReplaceSubpart});
  w.begin_object();
  for (const auto& [name, value] : secrets) w.key(name).string(value);
  w.end_object();
  return out;
}

Result<SecretsMap> secrets_from_json(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Invalid, fmt::format("secrets: {}", e.what()));
  }
  if (!doc.is_object())
    return fail(ErrorKind::Invalid, fmt::format("secrets: expected an object of strings, found {}", doc.type_name()));
  SecretsMap out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The message names the entry and the type found, not the value.
    if (!it.value().is_string())
      return fail(ErrorKind::Invalid, fmt::format("secrets: value of \"{}\" is {}, expected a string", it.key(),
                                                  it.value().type_name()));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Result<fs::path> secrets_file_path() {
  if (!active_account()) return std::unexpected(profile_locked_error());
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "secrets.json.enc";
}

Result<SecretsMap> load_secrets_map() {
  // Checked first because a missing file would otherwise read as an empty map even while the
  // profile is locked.
  if (!cached_profile_key()) return std::unexpected(profile_locked_error());
  auto path = secrets_file_path();
  if (!path) return std::unexpected(path.error());
  auto text = read_sealed_file(*path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return SecretsMap{};
  return secrets_from_json(**text);
}

Result<void> write_secrets_map(const SecretsMap& secrets) {
  // write_sealed_file seals only while a key is cached, so a missing key is refused before any
  // plaintext is built.
  if (!cached_profile_key()) return std::unexpected(profile_locked_error());
  // The file holds JSON text: a name or value that is not UTF-8 would come back altered, so it is
  // refused rather than stored.
  for (const auto& [name, value] : secrets)
    if (!is_valid_utf8(name) || !is_valid_utf8(value))
      return fail(ErrorKind::Invalid, "secrets: a name or value is not valid UTF-8");
  std::string text = secrets_to_json(secrets);
  auto path = secrets_file_path();
  if (!path) return std::unexpected(path.error());
  auto r = write_sealed_file(*path, text);
  // The plaintext is wiped whether or not the write succeeded.
  wipe_bytes(text.data(), text.size());
  return r;
}

Result<std::optional<std::string>> get_secret(std::string_view name) {
  std::lock_guard lk(secrets_mutex());
  auto map = load_secrets_map();
  if (!map) return std::unexpected(map.error());
  const auto it = map->find(std::string(name));
  // A missing name is a success holding none, distinct from a stored empty text and from an error.
  if (it == map->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

namespace {

template <class Change>
Result<void> change_secrets(Change&& change) {
  // The map is loaded after both locks are taken, so it includes what an earlier holder wrote.
  // When the change reports false, nothing is written and the result stays a success.
  std::lock_guard lk(secrets_mutex());
  const bool outermost = lock_secrets_file();
  Result<void> result;
  if (auto map = load_secrets_map(); !map) {
    result = std::unexpected(map.error());
  } else if (change(*map)) {
    result = write_secrets_map(*map);
  }
  unlock_secrets_file(outermost);
  return result;
}

}  // namespace

Result<void> store_secret(std::string_view name, std::string_view value) {
  return change_secrets([&](SecretsMap& map) {
    map[std::string(name)] = std::string(value);
    return true;
  });
}

Result<void> remove_secret(std::string_view name) {
  return change_secrets([&](SecretsMap& map) { return map.erase(std::string(name)) > 0; });
}

bool lock_secrets_file() {
  auto& st = lock_state();
  std::lock_guard lk(st.lock);
  // Nested calls only count: the outer call gets true at depth 1, an inner one false at depth 2.
  if (st.depth > 0) {
    ++st.depth;
    return false;
  }
  st.depth = 1;
  auto dir = user_config_dir();
  if (!dir) return true;
  const fs::path path = *dir / "secrets.lock";
  const auto deadline = app_clock().mono_now() + LOCK_WAIT;
  while (true) {
    // O_EXCL makes creation the test itself: of several processes, one creates the file and the
    // others get EEXIST.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      st.path = path;
      return true;
    }
    // Any other failure, such as a folder that cannot be written, would not go away by waiting.
    if (errno != EEXIST) return true;
    if (break_stale_lock(path)) continue;
    if (app_clock().mono_now() >= deadline) {
      write_notice("quarn: secrets lock busy — proceeding without it\n");
      return true;
    }
    app_clock().sleep_for(LOCK_POLL);
  }
}

void unlock_secrets_file(bool outermost) {
  auto& st = lock_state();
  std::lock_guard lk(st.lock);
  const int depth = st.depth;
  st.depth = std::max(0, st.depth - 1);
  // The outermost caller, back at depth 1, deletes the file; an inner release only lowers the
  // count.
  if (depth < 2 && outermost) {
    if (auto path = std::exchange(st.path, std::nullopt)) ::unlink(path->c_str());
  }
}

}  // namespace quarn

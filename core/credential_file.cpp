/*
 * Keeps secrets in one JSON file, grouped by service and then by entry. A read loads the whole
 * file into a map and looks the secret up. Writing and removing go through rewrite(), which takes
 * the lock, loads the map, lets a callback change it and replaces the file as a whole. Reads take
 * no lock: new content arrives by rename, so a reader opens either the old file or the new one.
 */
#include "core/credential_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/local_file.hpp"
#include "core/sealed.hpp"
#include "core/shared_file_lock.hpp"
#include "core/unique_fd.hpp"
#include "core/userdirs.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// service -> entry -> secret
using Entries = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Wipes the secrets it held when it goes.
struct Held {
  Entries entries;
  ~Held() {
    // Being a destructor, this also covers early returns and a load that failed halfway.
    for (auto& [service, items] : entries)
      for (auto& [entry, secret] : items) wipe_bytes(secret.data(), secret.size());
  }
};

std::unexpected<Error> os_failure(const fs::path& file, int err) {
  return fail(ErrorKind::Io, fmt::format("{}: {}", file.string(), std::strerror(err)));
}

// The file's text, none when it does not exist. A link in its place is refused, not followed.
Result<std::optional<std::string>> read_text(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    // Only a missing file counts as "none"; a refused link or denied access is an error, so it
    // cannot pass for an empty store and be overwritten.
    if (errno == ENOENT) return std::optional<std::string>();
    return os_failure(file, errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the calls that follow may change errno.
      const int err = errno;
      wipe_bytes(text.data(), text.size());
      return os_failure(file, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The buffer still holds the last block read.
  wipe_bytes(buf, sizeof buf);
  return std::optional<std::string>(std::move(text));
}

// Gives whether the file existed; a missing one leaves `out` as it was. On failure `out` may
// already hold part of the entries, so the caller must not use it.
Result<bool> load(const fs::path& file, Entries& out) {
  auto text = read_text(file);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return false;
  auto doc = json::parse(**text);
  // Wiped before the parse result is looked at, so a damaged file's text goes too.
  wipe_bytes((*text)->data(), (*text)->size());
  const auto damaged = [&](std::string_view why) {
    return fail(ErrorKind::Invalid, fmt::format("{}: not a credentials file ({})", file.string(), why));
  };
  if (!doc) return damaged(doc.error().text());
  const json::Object* services = doc->as_object();
  if (!services) return damaged("not an object");
  for (const auto& service : *services) {
    const json::Object* items = service.value.as_object();
    if (!items) return damaged("a service that is not an object");
    // Creates the service even when its object is empty; encode() leaves such a service out.
    auto& into = out[service.key];
    for (const auto& item : *items) {
      const std::string* secret = item.value.as_string();
      if (!secret) return damaged("a secret that is not a text");
      into[item.key] = *secret;
    }
  }
  return true;
}

std::string encode(const Entries& entries) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  for (const auto& [service, items] : entries) {
    // A service whose last entry was removed thus disappears from the file with that same write.
    if (items.empty()) continue;
    w.key(service).begin_object();
    for (const auto& [entry, secret] : items) w.key(entry).string(secret);
    w.end_object();
  }
  w.end_object();
  text += '\n';
  return text;
}

// A new file made with mode 0600 from the start, then renamed over the old one.
Result<void> replace(const fs::path& file, std::string text) {
  auto replaced = replace_file_atomically(file, as_bytes_span(text), file.filename().string(), ".tmp");
  // Comes before the error check so that the text is wiped on failure as well; `text` is taken by
  // value to make this possible.
  wipe_bytes(text.data(), text.size());
  // A failed rename is reported against the target, an earlier failure against the temporary file.
  if (!replaced) return os_failure(replaced.error().at_rename ? file : replaced.error().temp_path,
                                   replaced.error().error.value());
  return {};
}

// One read-modify-write under the file's lock; `change` says whether anything changed.
template <class F>
Result<bool> rewrite(const fs::path& file, F change) {
  // Taken before the load and kept to the end. Otherwise two writers could start from the same old
  // content, and the later rename would drop the other's change.
  auto lock = lock_shared_file_blocking(file);
  if (!lock) return std::unexpected(std::move(lock.error()));
  Held held;
  auto existed = load(file, held.entries);
  if (!existed) return std::unexpected(std::move(existed.error()));
  // Nothing changed, so the file is left untouched.
  if (!change(held.entries)) return false;
  if (auto written = replace(file, encode(held.entries)); !written) return std::unexpected(std::move(written.error()));
  // True means that this call created the file, not merely that it wrote to it.
  return !*existed;
}

}  // namespace

Result<fs::path> credential_file_path() {
  auto root = resolve_app_dirs();
  if (!root) return std::unexpected(std::move(root.error()));
  return *root / "credentials.json";
}

Result<std::optional<std::string>> credential_file_read(const fs::path& file, std::string_view service,
                                                        std::string_view entry) {
  Held held;
  auto existed = load(file, held.entries);
  if (!existed) return std::unexpected(std::move(existed.error()));
  const auto items = held.entries.find(service);
  if (items == held.entries.end()) return std::optional<std::string>();
  // The outer map's std::less<> accepts a string_view as it is; the inner map has the plain
  // comparator and needs a std::string.
  const auto item = items->second.find(std::string(entry));
  if (item == items->second.end()) return std::optional<std::string>();
  // This copy belongs to the caller; `held` wipes only its own.
  return std::optional<std::string>(item->second);
}

Result<bool> credential_file_write(const fs::path& file, std::string_view service, std::string_view entry,
                                   std::string_view secret) {
  return rewrite(file, [&](Entries& entries) {
    // Creates the service and the entry when they are missing, so adding and replacing take the
    // same path.
    std::string& slot = entries[std::string(service)][std::string(entry)];
    // The old secret is wiped before the assignment, which may move to new storage and free the
    // old bytes unwiped.
    wipe_bytes(slot.data(), slot.size());
    slot = secret;
    return true;
  });
}

Result<void> credential_file_remove(const fs::path& file, std::string_view service, std::string_view entry) {
  std::error_code ec;
  // With no file there is nothing to remove, and no lock is taken. symlink_status() looks at a
  // link itself, so a dangling one still goes on to load() and is refused there.
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  auto removed = rewrite(file, [&](Entries& entries) {
    const auto items = entries.find(service);
    if (items == entries.end()) return false;
    const auto item = items->second.find(std::string(entry));
    if (item == items->second.end()) return false;
    // Must come before erase(), which frees the string without clearing it.
    wipe_bytes(item->second.data(), item->second.size());
    items->second.erase(item);
    return true;
  });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

}  // namespace quarn

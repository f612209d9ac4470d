#pragma once
// Browsing a storage connection: one folder level listed, an object or a folder removed, an item
// renamed, a folder made, on an object store or on Google Drive. Both the command line and the
// daemon call these and only present the records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/storage_client.hpp"

namespace quarn::s3 {

// One item of a listed level. `key` is the full key (object stores) or the path below the Drive
// root; `modified` is Unix seconds, none for folders and unreadable times.
struct StorageEntry {
  std::string key;
  std::string name;
  std::uint64_t size = 0;
  bool folder = false;
  std::optional<std::int64_t> modified;
  // Drive's id of the item as the listing read it; empty on object stores. Two Drive items may
  // share a name, and a name may hold "/", so their paths do not tell them apart.
  std::string id;
};

// The parts split at "/", empty segments dropped, joined with single "/".
std::string storage_join_key(std::string_view a, std::string_view b = {}, std::string_view c = {});

// Kind Invalid "bad object key: <text>" when a "/"-separated segment of `text` is "." or "..".
Result<void> check_key_segments(std::string_view text);

// The name's Unicode simple lower-case form, code point by code point; bytes that are not UTF-8
// stay as they are.
std::string lower_cased_name(std::string_view text);

// Folders first, then by the lower-cased name byte by byte; ties keep their order.
void sort_storage_entries(std::vector<StorageEntry>& entries);

// An RFC 3339 date-time (fraction and offset allowed) as whole Unix seconds.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// The children of `folder` (a path joined to the connection's prefix already), sorted. Object
// stores hide ".keep" and the folder's own object; on Drive a missing folder or a file lists empty
// and every child's id is remembered.
boost::asio::awaitable<Result<std::vector<StorageEntry>>> storage_list_level(const StorageClient& client,
                                                                            std::string folder);

// One item at its full key (not joined to the prefix); on Drive a folder goes with what it holds.
// Drive's miss: "no such file in Drive: <path>".
boost::asio::awaitable<Result<void>> storage_remove(const StorageClient& client, std::string key);

// Everything below `sub` (relative to the connection's prefix), one object at a time on object
// stores, the first failure ending it; how many objects (Drive: files) there were. The Drive root
// is refused; an empty `sub` on an object store is the caller's to refuse or allow.
boost::asio::awaitable<Result<std::uint64_t>> storage_remove_folder(const StorageClient& client, std::string sub);

// The item at full key `from` moved to `to`. Equal keys send nothing. On Drive the parents change
// only when the parent paths differ, with missing folders of the new one made.
boost::asio::awaitable<Result<void>> storage_rename(const StorageClient& client, std::string from, std::string to);

// The listed Drive item of that id deleted for good, a folder with what it holds; `path` (below
// the Drive root) is where the listing showed it, for the miss "no such file in Drive: <path>" and
// the path cache. How many files went: those below a folder (0 for one already gone), 1 for a file.
boost::asio::awaitable<Result<std::uint64_t>> drive_remove_listed(const DriveClient& drive, std::string id,
                                                                  std::string path, bool folder);

// The listed Drive item of that id renamed where it is: its id and parents stay, and the path cache
// finds it at the new path. An item of the new name is the caller's to look for first.
boost::asio::awaitable<Result<void>> drive_rename_listed(const DriveClient& drive, std::string id, std::string path,
                                                         std::string new_name, bool folder);

// The folder `sub` below the connection's prefix: a ".keep" marker on object stores, real folders
// on Drive.
boost::asio::awaitable<Result<void>> storage_make_folder(const StorageClient& client, std::string sub);

}  // namespace quarn::s3

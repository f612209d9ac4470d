/*
 * Lists, deletes, renames and creates entries by path, on an object store or on Google Drive. The
 * storage_ operations refuse "." and ".." segments first, then branch on object_store(client). A
 * store takes the path as a key or key prefix, whereas Drive works on ids, so there the path is
 * first resolved to one. Those ids are remembered in `drive.ids`, which the listing fills and
 * which deletes and renames must correct once Drive has accepted the change. The drive_..._listed
 * functions start from an id the caller already has and use the path just for the cache and error
 * texts.
 */
#include "s3/storage_browse.hpp"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/percent_encode.hpp"
#include "core/text.hpp"
#include "s3/endpoint.hpp"
#include "s3/gdrive.hpp"
#include "s3/gdrive_endpoints.hpp"
#include "s3/gdrive_helpers.hpp"
#include "s3/gdrive_records.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view FOLDER_MIME = "application/vnd.google-apps.folder";

// The result is a view into the caller's text and must not outlive it. Text made of slashes alone
// becomes empty.
std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Surrounding slashes do not count: "a/b/" gives "b".
std::string last_segment(std::string_view key) {
  key = trim_slashes(key);
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// Doubles as the backend test: null sends the callers to the DriveClient alternative. The pointer
// is borrowed from the client, which must outlive its use.
ObjectStore* object_store(const StorageClient& client) {
  auto* s = std::get_if<std::shared_ptr<ObjectStore>>(&client.backend);
  return s ? s->get() : nullptr;
}

// "a/b/c" gives {"a/b", "c"} and "c" gives {"", "c"}, the empty parent standing for the top level.
// Callers trim slashes first, since a trailing one would leave the name empty.
std::pair<std::string, std::string> split_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Every object below `prefix`, in the store's order.
asio::awaitable<Result<std::vector<std::string>>> every_key(ObjectStore& s, std::string prefix) {
  // The keys are collected in full before returning, so a caller that deletes them does not change
  // the listing while it is being paged. If a page fails, the keys gathered so far are dropped.
  std::vector<std::string> out;
  auto pages = s.list_all(std::move(prefix));
  for (;;) {
    // Held in a named local before the await, so that no temporary awaitable lives inside the
    // co_await expression; the calls below keep the same form.
    auto paging = pages->next();
    auto page = co_await std::move(paging);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // An absent page ends the walk. A page that is present but has no objects adds nothing, and
    // the loop goes on.
    if (!*page) break;
    for (auto& o : **page) out.push_back(std::move(o.key));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<StorageEntry>>> store_level(ObjectStore& s, std::string folder) {
  std::string prefix = folder;
  // The slash keeps neighbours out: "photos/" does not match "photos2/a.jpg". The top level keeps
  // the empty prefix, because "/" would match only keys that begin with a slash.
  if (!prefix.empty()) prefix += '/';
  auto listing_op = s.list(std::move(prefix));
  auto listing = co_await std::move(listing_op);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  std::vector<StorageEntry> out;
  for (const std::string& f : listing->folders) {
    std::string key(f);
    while (key.ends_with('/')) key.pop_back();
    // A folder in a store is just a shared key prefix, so it has no size or time of its own.
    out.push_back({key, last_segment(key), 0, true, std::nullopt, {}});
  }
  for (const ObjectInfo& o : listing->objects) {
    // An object named like the folder itself, such as "photos/" when listing "photos", marks the
    // folder and is not one of its children.
    if (o.key == folder || trim_slashes(o.key) == folder) continue;
    std::string name = last_segment(o.key);
    // The placeholder that storage_make_folder writes stays hidden, so a new folder appears empty.
    if (name == ".keep") continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(o.modified.time_since_epoch()).count();
    out.push_back({o.key, std::move(name), o.size, false, static_cast<std::int64_t>(secs), {}});
  }
  co_return out;
}

asio::awaitable<Result<std::vector<StorageEntry>>> drive_level(const DriveClient& drive, std::string path) {
  auto finding = drive_folder_id(drive, path, false);
  auto id = co_await std::move(finding);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::vector<StorageEntry> out;
  // A folder that does not exist lists as empty and is not an error, as with a store prefix that
  // matches nothing.
  if (!*id) co_return out;
  auto listing = drive_list_folder(drive, std::move(**id));
  auto children = co_await std::move(listing);
  if (!children) co_return std::unexpected(std::move(children.error()));
  for (const FileMeta& m : *children) {
    StorageEntry e;
    e.key = path.empty() ? m.name : path + "/" + m.name;
    e.name = m.name;
    e.folder = m.mimeType && *m.mimeType == FOLDER_MIME;
    // Drive allows siblings with the same name, so two entries can have equal keys; the id is what
    // tells them apart.
    e.id = m.id;
    remember_drive_id(*drive.ids, e.key, m.id, e.folder);
    // A size that is absent or cannot be parsed is shown as 0.
    e.size = parse_drive_size(m.size ? std::optional<std::string_view>(*m.size) : std::nullopt).value_or(0);
    if (m.modifiedTime) e.modified = parse_rfc3339_seconds(*m.modifiedTime);
    out.push_back(std::move(e));
  }
  co_return out;
}

// The item's name and parents in one files.update; the parents only change when `parents` is set.
asio::awaitable<Result<void>> drive_update_item(const DriveClient& drive, const std::string& id, const std::string& name,
                                                std::optional<std::pair<std::string, std::string>> parents) {
  std::string url = fmt::format("{}/files/{}?fields=id", google_endpoints().drive, percent_encode_path(id));
  if (parents) {
    // The pair is {parent to add, parent to remove}; storage_rename fills it in that order, and
    // swapping the two would ask Drive for the reverse move.
    url += fmt::format("&addParents={}&removeParents={}", percent_encode_path(parents->first),
                       percent_encode_path(parents->second));
  }
  std::string body = "{\"name\":" + json::quote(name) + "}";
  // The recipe owns its URL and body and copies them into a new request on each call, so it can be
  // called again for the same update.
  DriveRecipe recipe = [url = std::move(url), body = std::move(body)] {
    http::StreamRequest r;
    r.method = "PATCH";
    r.url = url;
    r.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
    r.body = body;
    return r;
  };
  auto sending = drive_send(drive, std::move(recipe), "files.update (rename)", drive.call_timeout);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const unsigned status = answer->status;
  if (status >= 200 && status <= 299) co_return Result<void>{};
  // Reading the error text gets its own full call_timeout, counted from now and not from when the
  // request was sent.
  auto reading = read_drive_body(*answer, std::chrono::steady_clock::now() + drive.call_timeout);
  std::string text = co_await std::move(reading);
  co_return std::unexpected(drive_http_error("rename", status, text));
}

}  // namespace

// Empty segments disappear both inside and between the parts: "/a//b/", "" and "c" give "a/b/c".
// Parts that are empty or all slashes add nothing, so the result never starts or ends with a
// slash.
std::string storage_join_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  for (std::string_view p : {a, b, c}) {
    while (!p.empty()) {
      const auto slash = p.find('/');
      const std::string_view seg = p.substr(0, slash);
      if (!seg.empty()) {
        if (!out.empty()) out += '/';
        out += seg;
      }
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
  }
  return out;
}

// Only whole segments are compared: "a/../b" is refused, while "a..b" and "..." pass. Empty
// segments pass as well, so leading, trailing and doubled slashes are left to the callers.
Result<void> check_key_segments(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return fail(ErrorKind::Invalid, fmt::format("bad object key: {}", text));
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

std::string lower_cased_name(std::string_view text) {
  // A fixed UTF-8 locale makes the result independent of the locale the process runs in. It is
  // created once and kept; if it cannot be created, code points are copied with their case
  // unchanged.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const long cp = next_code_point(text, i);
    if (cp < 0) {
      // Undecodable bytes are copied as they are. Stepping over at least one byte keeps the loop
      // from standing still when the decoder did not advance.
      if (i == start) ++i;
      out.append(text.substr(start, i - start));
      continue;
    }
    const auto lower = utf8 ? ::towlower_l(static_cast<wint_t>(cp), utf8) : static_cast<wint_t>(cp);
    append_utf8(out, static_cast<std::uint32_t>(lower));
  }
  return out;
}

void sort_storage_entries(std::vector<StorageEntry>& entries) {
  std::vector<std::pair<std::string, StorageEntry>> keyed;
  keyed.reserve(entries.size());
  // The lowered name is computed once per entry, not at each comparison. Reading e.name beside
  // std::move(e) works because the move is just a cast until emplace_back builds the pair, after
  // both arguments are evaluated.
  for (StorageEntry& e : entries) keyed.emplace_back(lower_cased_name(e.name), std::move(e));
  // Folders come first, then names without regard to case. Being stable, the sort leaves names
  // that differ only in case in the order they were listed.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.folder != b.second.folder) return a.second.folder;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view t) {
  // Reads exactly `n` digits and gives nothing if one is missing or the text ends too early, so
  // its callers need no length check of their own.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
             s = digits(17, 2);
  // The digit tests must come first: `s` having a value proves at least 19 characters, which makes
  // the separator positions up to 16 readable.
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // Second 60 is accepted for leap seconds and counts as the start of the next minute: 23:59:60
  // gives the same value as 00:00:00 of the following day.
  if (*mo < 1 || *mo > 12 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Catches days the month does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    // The fraction is checked and then ignored, so the time is cut to the whole second; a dot
    // without digits is refused.
    ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= t.size() || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is local time minus UTC, hence the subtraction at the end:
    // 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0.
    offset = (t[i] == '+' ? 1 : -1) * (*oh * 3600LL + *om * 60LL);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + *h * 3600LL + *mi * 60LL + *s - offset;
}

// `folder` is a full path from the top of the storage. client.prefix is not added here, nor in
// storage_remove and storage_rename, whereas storage_remove_folder and storage_make_folder put it
// in front.
asio::awaitable<Result<std::vector<StorageEntry>>> storage_list_level(const StorageClient& client, std::string folder) {
  if (auto bad = check_key_segments(folder); !bad) co_return std::unexpected(std::move(bad.error()));
  const std::string path(trim_slashes(folder));
  Result<std::vector<StorageEntry>> entries;
  if (auto* s = object_store(client)) {
    auto listing = store_level(*s, path);
    entries = co_await std::move(listing);
  } else {
    auto listing = drive_level(std::get<DriveClient>(client.backend), path);
    entries = co_await std::move(listing);
  }
  if (entries) sort_storage_entries(*entries);
  co_return entries;
}

asio::awaitable<Result<void>> storage_remove(const StorageClient& client, std::string key) {
  if (auto bad = check_key_segments(key); !bad) co_return bad;
  if (auto* s = object_store(client)) {
    auto removing = s->remove(join_key_parts({key}));
    co_return co_await std::move(removing);
  }
  const auto& drive = std::get<DriveClient>(client.backend);
  const std::string path(trim_slashes(key));
  // Accepts a file or a folder, so a folder's path also resolves here and its id goes to the same
  // delete.
  auto resolving = drive_resolve_path(drive, path, ItemKind::Any);
  auto id = co_await std::move(resolving);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (!*id) co_return fail(ErrorKind::NotFound, fmt::format("no such file in Drive: {}", path));
  auto deleting = drive_delete(drive, **id);
  if (auto gone = co_await std::move(deleting); !gone) co_return gone;
  // Done after the delete has succeeded; a failed delete leaves the cached ids as they were,
  // matching what is still there.
  forget_drive_path(*drive.ids, path);
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> storage_remove_folder(const StorageClient& client, std::string sub) {
  if (auto bad = check_key_segments(sub); !bad) co_return std::unexpected(std::move(bad.error()));
  const std::string full = storage_join_key(client.prefix, sub);
  if (auto* s = object_store(client)) {
    // The closing slash limits the deletion to what lies inside the folder: "a/b/" leaves "a/bc"
    // alone.
    auto listing = every_key(*s, full.empty() ? std::string() : full + "/");
    auto keys = co_await std::move(listing);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    for (const std::string& k : *keys) {
      auto removing = s->remove(k);
      // The first failure ends the loop. Keys deleted before it stay deleted, and a repeated call
      // lists and removes those that remain.
      if (auto gone = co_await std::move(removing); !gone) co_return std::unexpected(std::move(gone.error()));
    }
    co_return keys->size();
  }
  const auto& drive = std::get<DriveClient>(client.backend);
  auto finding = drive_folder_id(drive, full, false);
  auto id = co_await std::move(finding);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // A folder that does not exist is a success with nothing removed, as it is for a store.
  if (!*id) co_return 0;
  if (**id == "root") co_return fail(ErrorKind::Invalid, "refusing to delete the Drive root");
  // The files are counted before the delete, because afterwards there is no tree left to walk. On
  // Drive one delete of the folder takes its contents along.
  auto walking = drive_list_tree(drive, full);
  auto files = co_await std::move(walking);
  if (!files) co_return std::unexpected(std::move(files.error()));
  auto deleting = drive_delete(drive, **id);
  if (auto gone = co_await std::move(deleting); !gone) co_return std::unexpected(std::move(gone.error()));
  forget_drive_path(*drive.ids, full);
  co_return files->size();
}

asio::awaitable<Result<void>> storage_rename(const StorageClient& client, std::string from, std::string to) {
  if (auto bad = check_key_segments(from); !bad) co_return bad;
  if (auto bad = check_key_segments(to); !bad) co_return bad;
  if (auto* s = object_store(client)) {
    std::string a = join_key_parts({from});
    std::string b = join_key_parts({to});
    // A copy onto itself followed by the delete of the source would lose the object.
    if (a == b) co_return Result<void>{};
    auto moving = s->rename(std::move(a), std::move(b));
    co_return co_await std::move(moving);
  }
  const auto& drive = std::get<DriveClient>(client.backend);
  const std::string old_path(trim_slashes(from));
  const std::string new_path(trim_slashes(to));
  if (old_path == new_path) co_return Result<void>{};
  auto resolving = drive_resolve_path(drive, old_path, ItemKind::Any);
  auto id = co_await std::move(resolving);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (!*id) co_return fail(ErrorKind::NotFound, fmt::format("no such file in Drive: {}", old_path));
  auto [from_parent, from_name] = split_parent(old_path);
  auto [to_parent, to_name] = split_parent(new_path);
  std::optional<std::pair<std::string, std::string>> parents;
  // Within the same parent a new name is enough, and both parent lookups are skipped.
  if (from_parent != to_parent) {
    auto finding_old = drive_folder_id(drive, from_parent, false);
    auto old_parent = co_await std::move(finding_old);
    if (!old_parent) co_return std::unexpected(std::move(old_parent.error()));
    // Passing true creates the missing folders of the destination, while the old parent above is
    // only looked up.
    auto making_new = drive_folder_id(drive, to_parent, true);
    auto new_parent = co_await std::move(making_new);
    if (!new_parent) co_return std::unexpected(std::move(new_parent.error()));
    if (!*new_parent) co_return fail(ErrorKind::Other, "could not create the destination folder");
    parents.emplace(std::move(**new_parent), old_parent->value_or("root"));
  }
  auto updating = drive_update_item(drive, **id, to_name, std::move(parents));
  if (auto done = co_await std::move(updating); !done) co_return done;
  // Asked before the old path is forgotten, since the cache is the source of the answer; the new
  // path is then remembered with the same kind.
  const bool was_folder = lookup_drive_id(*drive.ids, old_path, PathKind::Folder).has_value();
  forget_drive_path(*drive.ids, old_path);
  remember_drive_id(*drive.ids, new_path, **id, was_folder);
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> drive_remove_listed(const DriveClient& drive, std::string id, std::string path,
                                                           bool folder) {
  path = std::string(trim_slashes(path));
  if (id.empty() || id == "root") co_return fail(ErrorKind::Invalid, "refusing to delete the Drive root");
  // Replaces Drive's NotFound text with one that names the path, which means more to a user than
  // an id; other errors pass unchanged.
  auto missing = [&](const Error& e) -> Result<std::uint64_t> {
    if (e.kind == ErrorKind::NotFound) return fail(ErrorKind::NotFound, fmt::format("no such file in Drive: {}", path));
    return std::unexpected(e);
  };
  // A folder already gone holds nothing more to delete.
  auto folder_gone = [&]() -> Result<std::uint64_t> {
    forget_drive_path(*drive.ids, path);
    return 0;
  };
  // A file counts as one. For a folder this is replaced by the number of files the walk finds
  // below it.
  std::uint64_t count = 1;
  if (folder) {
    auto walking = drive_list_tree_of(drive, path, id);
    auto files = co_await std::move(walking);
    if (!files && files.error().kind == ErrorKind::NotFound) co_return folder_gone();
    if (!files) co_return std::unexpected(std::move(files.error()));
    count = files->size();
  }
  auto deleting = drive_delete(drive, id);
  if (auto gone = co_await std::move(deleting); !gone) {
    // The folder may vanish between the walk and the delete. The result is then 0, not the number
    // counted, because this call removed nothing.
    if (folder && gone.error().kind == ErrorKind::NotFound) co_return folder_gone();
    co_return missing(gone.error());
  }
  // The walk cached this folder's children under the path, whichever item of the name the cache
  // held before: the path and everything below it are looked up afresh.
  forget_drive_path(*drive.ids, path);
  co_return count;
}

// Changes the name within the same parent: `new_name` is a bare name and not a path, and no
// parents are passed to the update.
asio::awaitable<Result<void>> drive_rename_listed(const DriveClient& drive, std::string id, std::string path,
                                                  std::string new_name, bool folder) {
  path = std::string(trim_slashes(path));
  const std::string parent = split_parent(path).first;
  auto updating = drive_update_item(drive, id, new_name, std::nullopt);
  if (auto done = co_await std::move(updating); !done) {
    if (done.error().kind == ErrorKind::NotFound)
      co_return fail(ErrorKind::NotFound, fmt::format("no such file in Drive: {}", path));
    co_return done;
  }
  forget_drive_path(*drive.ids, path);
  // At the top level the parent is empty, and joining it would put a slash in front of the new
  // path.
  remember_drive_id(*drive.ids, parent.empty() ? new_name : parent + "/" + new_name, id, folder);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> storage_make_folder(const StorageClient& client, std::string sub) {
  if (auto bad = check_key_segments(sub); !bad) co_return bad;
  if (auto* s = object_store(client)) {
    // A store has no real folders, so an empty ".keep" object is written to give the prefix
    // something to list.
    auto putting = s->put(storage_join_key(client.prefix, sub, ".keep"), std::string());
    co_return co_await std::move(putting);
  }
  const auto& drive = std::get<DriveClient>(client.backend);
  // Passing true creates what is missing along the path, so an id is expected back; its absence is
  // reported as a failure.
  auto making = drive_folder_id(drive, storage_join_key(client.prefix, sub), true);
  auto id = co_await std::move(making);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (!*id) co_return fail(ErrorKind::Other, "could not create the folder");
  co_return Result<void>{};
}

}  // namespace quarn::s3

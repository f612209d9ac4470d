#include "cli/storage/object_verbs.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/storage/integrations.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "core/percent_encode.hpp"
#include "core/text.hpp"
#include "s3/endpoint.hpp"
#include "s3/gdrive.hpp"
#include "s3/gdrive_endpoints.hpp"
#include "s3/gdrive_helpers.hpp"
#include "s3/gdrive_records.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

namespace {

constexpr std::string_view FOLDER_MIME = "application/vnd.google-apps.folder";

CommandResult failed(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return std::unexpected(std::move(error));
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string last_segment(std::string_view key) {
  key = trim_slashes(key);
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// Unicode simple lower case, code point by code point; bytes that are not UTF-8 stay as they are.
std::string lower_cased(std::string_view text) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const long cp = next_code_point(text, i);
    if (cp < 0) {
      if (i == start) ++i;
      out.append(text.substr(start, i - start));
      continue;
    }
    const auto lower = utf8 ? ::towlower_l(static_cast<wint_t>(cp), utf8) : static_cast<wint_t>(cp);
    append_utf8(out, static_cast<std::uint32_t>(lower));
  }
  return out;
}

store::ObjectStore* object_store(store::StorageClient& client) {
  auto* s = std::get_if<std::shared_ptr<store::ObjectStore>>(&client.backend);
  return s ? s->get() : nullptr;
}

// Objects under `prefix` (all of the bucket when empty), in the store's order.
asio::awaitable<Result<std::vector<store::ObjectInfo>>> every_object(store::ObjectStore& s, std::string prefix) {
  std::vector<store::ObjectInfo> out;
  auto pages = s.list_all(std::move(prefix));
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!*page) break;
    for (auto& o : **page) out.push_back(std::move(o));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<ListEntry>>> store_entries(store::ObjectStore& s, const std::string& folder) {
  std::string prefix = folder;
  if (!prefix.empty()) prefix += '/';
  auto listing = co_await s.list(std::move(prefix));
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  std::vector<ListEntry> out;
  for (const std::string& f : listing->folders) out.push_back({last_segment(f), true, 0});
  for (const store::ObjectInfo& o : listing->objects) {
    if (trim_slashes(o.key) == folder) continue;
    const std::string name = last_segment(o.key);
    if (name == ".keep") continue;
    out.push_back({name, false, o.size});
  }
  co_return out;
}

asio::awaitable<Result<std::vector<ListEntry>>> drive_entries(const store::DriveClient& drive, std::string folder) {
  auto id = co_await store::drive_folder_id(drive, std::move(folder), false);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::vector<ListEntry> out;
  if (!*id) co_return out;
  auto children = co_await store::drive_list_folder(drive, std::move(**id));
  if (!children) co_return std::unexpected(std::move(children.error()));
  for (const store::FileMeta& m : *children) {
    const bool folder_item = m.mimeType && *m.mimeType == FOLDER_MIME;
    out.push_back({m.name, folder_item, folder_item ? 0 : store::drive_file_size(m).value_or(0)});
  }
  co_return out;
}

// The item's name and parents in one files.update; the parents only change when `parents` is set.
asio::awaitable<Result<void>> drive_update_item(const store::DriveClient& drive, const std::string& id,
                                                const std::string& name,
                                                std::optional<std::pair<std::string, std::string>> parents) {
  std::string url = fmt::format("{}/files/{}?fields=id", store::google_endpoints().drive, percent_encode_path(id));
  if (parents) {
    url += fmt::format("&addParents={}&removeParents={}", percent_encode_path(parents->first),
                       percent_encode_path(parents->second));
  }
  std::string body = "{\"name\":" + json::quote(name) + "}";
  store::DriveRecipe recipe = [url = std::move(url), body = std::move(body)] {
    http::StreamRequest r;
    r.method = "PATCH";
    r.url = url;
    r.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
    r.body = body;
    return r;
  };
  auto answer = co_await store::drive_send(drive, std::move(recipe), "files.update (rename)", drive.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const unsigned status = answer->status;
  std::string text = co_await store::read_drive_body(*answer, std::chrono::steady_clock::now() + drive.call_timeout);
  if (status < 200 || status > 299)
    co_return fail(store::drive_status_kind(status), fmt::format("rename: HTTP {} {}", status, text));
  co_return Result<void>{};
}

std::pair<std::string, std::string> split_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

asio::awaitable<Result<std::uint64_t>> delete_prefix(store::StorageClient& client, const std::string& key) {
  std::string_view typed = key;
  typed.remove_suffix(1);
  if (auto* s = object_store(client)) {
    std::string prefix = joined_key(client.prefix, typed);
    if (!prefix.empty()) prefix += '/';
    auto objects = co_await every_object(*s, std::move(prefix));
    if (!objects) co_return std::unexpected(std::move(objects.error()));
    for (const store::ObjectInfo& o : *objects)
      if (auto gone = co_await s->remove(o.key); !gone) co_return std::unexpected(std::move(gone.error()));
    co_return objects->size();
  }
  const auto& drive = std::get<store::DriveClient>(client.backend);
  const std::string path = joined_key(client.prefix, typed);
  auto id = co_await store::drive_folder_id(drive, path, false);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (!*id) co_return 0;
  if (**id == "root") co_return fail(ErrorKind::Invalid, "refusing to delete the Drive root");
  auto files = co_await store::drive_list_tree(drive, path);
  if (!files) co_return std::unexpected(std::move(files.error()));
  if (auto gone = co_await store::drive_delete(drive, **id); !gone) co_return std::unexpected(std::move(gone.error()));
  co_return files->size();
}

}  // namespace

std::string joined_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  for (std::string_view p : {a, b, c}) {
    p = trim_slashes(p);
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string object_path(std::string_view key) { return store::join_key_parts({std::string(key)}); }

void sort_entries(std::vector<ListEntry>& entries) {
  std::vector<std::pair<std::string, ListEntry>> keyed;
  keyed.reserve(entries.size());
  for (ListEntry& e : entries) keyed.emplace_back(lower_cased(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.folder != b.second.folder) return a.second.folder;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

std::string listing_text(const std::vector<ListEntry>& entries) {
  if (entries.empty()) return "(empty)\n";
  std::string out;
  for (const ListEntry& e : entries) {
    const std::string name = escape_unsafe_chars(e.name);
    if (e.folder)
      out += fmt::format("  {:>12}  {}/\n", "-", name);
    else
      out += fmt::format("  {:>12}  {}\n", format_byte_count(e.size), name);
  }
  return out;
}

asio::awaitable<CommandResult> run_list(s3::List verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  const std::string folder = joined_key(client.prefix, verb.prefix);
  Result<std::vector<ListEntry>> entries;
  if (auto* s = object_store(client))
    entries = co_await store_entries(*s, folder);
  else
    entries = co_await drive_entries(std::get<store::DriveClient>(client.backend), folder);
  if (!entries) co_return failed(std::move(entries.error()));
  sort_entries(*entries);
  write_stdout(listing_text(*entries));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_delete(s3::Delete verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  if (verb.key.ends_with('/')) {
    auto count = co_await delete_prefix(client, verb.key);
    if (!count) co_return failed(std::move(count.error()));
    write_stdout(fmt::format("Deleted {} object(s) under {}\n", *count, escape_unsafe_chars(verb.key)));
    co_return CommandResult{};
  }
  if (auto* s = object_store(client)) {
    if (auto gone = co_await s->remove(object_path(verb.key)); !gone)
      co_return failed(std::move(gone.error()));
  } else {
    const auto& drive = std::get<store::DriveClient>(client.backend);
    const std::string path(trim_slashes(verb.key));
    auto id = co_await store::drive_resolve_path(drive, path, store::ItemKind::Any);
    if (!id) co_return failed(std::move(id.error()));
    if (!*id) co_return failed(Error(ErrorKind::NotFound, fmt::format("no such file in Drive: {}", path)));
    if (auto gone = co_await store::drive_delete(drive, **id); !gone) co_return failed(std::move(gone.error()));
  }
  write_stdout(fmt::format("Deleted {}\n", escape_unsafe_chars(verb.key)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_mv(s3::Mv verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  if (auto* s = object_store(client)) {
    auto moved = co_await s->rename(object_path(verb.from), object_path(verb.to));
    if (!moved) co_return failed(std::move(moved.error()));
  } else {
    const auto& drive = std::get<store::DriveClient>(client.backend);
    const std::string from(trim_slashes(verb.from));
    const std::string to(trim_slashes(verb.to));
    auto [from_parent, from_name] = split_parent(from);
    auto [to_parent, to_name] = split_parent(to);
    auto id = co_await store::drive_resolve_path(drive, from, store::ItemKind::Any);
    if (!id) co_return failed(std::move(id.error()));
    if (!*id) co_return failed(Error(ErrorKind::NotFound, fmt::format("no such file in Drive: {}", from)));
    std::optional<std::pair<std::string, std::string>> parents;
    if (from_parent != to_parent) {
      auto old_parent = co_await store::drive_folder_id(drive, from_parent, false);
      if (!old_parent) co_return failed(std::move(old_parent.error()));
      auto new_parent = co_await store::drive_folder_id(drive, to_parent, true);
      if (!new_parent) co_return failed(std::move(new_parent.error()));
      if (!*new_parent) co_return failed(Error(ErrorKind::Other, "could not create the folder"));
      parents.emplace(std::move(**new_parent), old_parent->value_or("root"));
    }
    if (auto done = co_await drive_update_item(drive, **id, to_name, std::move(parents)); !done)
      co_return failed(std::move(done.error()));
    store::forget_drive_path(*drive.ids, from);
  }
  write_stdout(fmt::format("Moved {} -> {}\n", escape_unsafe_chars(verb.from), escape_unsafe_chars(verb.to)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_mkdir(s3::Mkdir verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  if (auto* s = object_store(client)) {
    if (auto put = co_await s->put(joined_key(client.prefix, verb.path, ".keep"), std::string()); !put)
      co_return failed(std::move(put.error()));
  } else {
    const auto& drive = std::get<store::DriveClient>(client.backend);
    auto id = co_await store::drive_folder_id(drive, joined_key(client.prefix, verb.path), true);
    if (!id) co_return failed(std::move(id.error()));
    if (!*id) co_return failed(Error(ErrorKind::Other, "could not create the folder"));
  }
  write_stdout(fmt::format("Created folder {}/\n", escape_unsafe_chars(verb.path)));
  co_return CommandResult{};
}

}  // namespace quarn::cli::storage

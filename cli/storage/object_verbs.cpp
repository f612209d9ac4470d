/*
 * Runs the list, delete, move and make-folder verbs on one saved integration. Each verb opens the
 * integration by name, calls into the storage layer, and writes its result to standard output only
 * once that call has succeeded; a failure leaves as an error value instead. Names and keys are
 * escaped when they are printed, while the storage layer gets them unescaped. The joining, sorting
 * and layout helpers do no I/O.
 */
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
#include "s3/storage_browse.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

namespace {

// The escape goes over the finished message, since a storage error may quote names or server text
// with control characters in it.
CommandResult failed(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return std::unexpected(std::move(error));
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string joined_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  for (std::string_view p : {a, b, c}) {
    p = trim_slashes(p);
    // Skipping an empty part keeps out a doubled or leading "/": "/a/", "" and "b//c/" give
    // "a/b//c". Only outer slashes go; inner ones stay as typed.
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
  // std::move is only a cast here; the entry moves when the pair is built, after its name has been
  // read for the sort key. Keying once also avoids lower-casing again in each comparison.
  for (ListEntry& e : entries) keyed.emplace_back(store::lower_cased_name(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // When just one of the two is a folder, that one sorts first; names count only within the same
    // group, so folder "z" comes before file "a".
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
      out += fmt::format("  {:>12}  {}\n", format_size(e.size), name);
  }
  return out;
}

asio::awaitable<CommandResult> run_list(s3::List verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  // client refers into opened, which stays in this coroutine's frame until the awaited call is
  // done. The typed prefix is taken relative to the integration's own: "data" and "logs/" list
  // "data/logs".
  auto listing = store::storage_list_level(client, joined_key(client.prefix, verb.prefix));
  auto entries = co_await std::move(listing);
  if (!entries) co_return failed(std::move(entries.error()));
  std::vector<ListEntry> lines;
  lines.reserve(entries->size());
  for (store::StorageEntry& e : *entries) lines.push_back({std::move(e.name), e.folder, e.size});
  write_stdout(listing_text(lines));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_delete(s3::Delete verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  // A trailing "/" selects the folder delete: "logs/" removes what is under "logs", while "logs"
  // removes one object. One slash is dropped for the call, and the message shows the key as typed.
  if (verb.key.ends_with('/')) {
    std::string_view typed = verb.key;
    typed.remove_suffix(1);
    auto removing = store::storage_remove_folder(client, std::string(typed));
    auto count = co_await std::move(removing);
    if (!count) co_return failed(std::move(count.error()));
    write_stdout(fmt::format("Deleted {} object(s) under {}\n", *count, escape_unsafe_chars(verb.key)));
    co_return CommandResult{};
  }
  auto removing = store::storage_remove(client, verb.key);
  if (auto gone = co_await std::move(removing); !gone) co_return failed(std::move(gone.error()));
  write_stdout(fmt::format("Deleted {}\n", escape_unsafe_chars(verb.key)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_mv(s3::Mv verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto moving = store::storage_rename(opened->storage, verb.from, verb.to);
  if (auto moved = co_await std::move(moving); !moved) co_return failed(std::move(moved.error()));
  write_stdout(fmt::format("Moved {} -> {}\n", escape_unsafe_chars(verb.from), escape_unsafe_chars(verb.to)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_mkdir(s3::Mkdir verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto making = store::storage_make_folder(opened->storage, verb.path);
  if (auto made = co_await std::move(making); !made) co_return failed(std::move(made.error()));
  write_stdout(fmt::format("Created folder {}/\n", escape_unsafe_chars(verb.path)));
  co_return CommandResult{};
}

}  // namespace quarn::cli::storage

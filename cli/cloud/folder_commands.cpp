// `quarn cloud ls`, `mkdir` and `rm`: one request each, the path passed as typed.
#include <string>

#include <fmt/core.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/shell/output.hpp"
#include "cloud/files.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "signal/records/listing.hpp"

namespace quarn::cli::cloudcmd {

namespace {

constexpr std::size_t SIZE_COLUMN = 10;

// The entry as the hub wrote it, with the listed folder and `modified` null for a folder.
json::Value entry_event(const quarn::cloud::Entry& e, const std::string& path) {
  json::Object o = records::entry_json(e);
  if (!e.modified) o.set("modified", nullptr);
  o.set("event", "entry");
  o.set("path", path);
  return o;
}

// The size column right-aligned in ten places (a longer size pushes the name right), two spaces,
// the name; a folder shows "-" and a trailing "/".
std::string entry_line(const quarn::cloud::Entry& e) {
  const std::string size = e.is_dir ? std::string("-") : format_size(e.size);
  const std::string pad(size.size() < SIZE_COLUMN ? SIZE_COLUMN - size.size() : 0, ' ');
  return fmt::format("{}{}  {}{}\n", pad, size, escape_unsafe_chars(e.name), e.is_dir ? "/" : "");
}

}  // namespace

asio::awaitable<CommandResult> run_ls(const CloudClient& client, const cli::cloud::Ls& verb, bool json) {
  // Named, not temporaries: g++ 12 destroys temporaries inside a co_await expression twice.
  auto listing = quarn::cloud::cloud_list(client, verb.path);
  auto entries = co_await std::move(listing);
  if (!entries) co_return failed(entries.error());
  if (entries->empty()) {
    if (!json) write_stdout("(empty)\n");
    co_return CommandResult{};
  }
  std::string out;
  for (const auto& e : *entries) {
    Output(json).event(entry_event(e, verb.path));
    if (!json) out += entry_line(e);
  }
  if (!json) write_stdout(out);
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_mkdir(const CloudClient& client, const cli::cloud::Mkdir& verb, bool json) {
  auto making = quarn::cloud::cloud_mkdir(client, verb.path);
  auto made = co_await std::move(making);
  if (!made) co_return failed(made.error());
  json::Object event;
  event.set("event", "created");
  event.set("path", verb.path);
  Output(json).event(event);
  if (!json) write_stdout(fmt::format("Created {}/\n", verb.path));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_rm(const CloudClient& client, const cli::cloud::Rm& verb, bool json) {
  auto deleting = quarn::cloud::cloud_delete(client, verb.path, verb.dir);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return failed(deleted.error());
  json::Object event;
  event.set("dir", verb.dir);
  event.set("event", "deleted");
  event.set("path", verb.path);
  Output(json).event(event);
  if (!json) write_stdout(fmt::format("Deleted {}\n", verb.path));
  co_return CommandResult{};
}

}  // namespace quarn::cli::cloudcmd

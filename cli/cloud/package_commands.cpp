// The packages senders delivered through the owner's portals: one portal's, or every portal's since
// a point in time for polling, and forgetting one package with (or without) its folder.
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/cloud/package_verbs.hpp"
#include "cli/shell/output.hpp"
#include "cloud/files.hpp"
#include "cloud/packages.hpp"
#include "cloud/request.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "signal/records/package.hpp"

namespace quarn::cli::cloudcmd {

namespace {

using quarn::cloud::Package;

// Lists received packages and deletes one of them. A listing comes either from one portal or from
// all portals since a point in time, and both paths fill the same vector, so one loop emits the
// events and collects the text. A deletion goes in a fixed order: check the id, look up the
// folder, remove the folder, then remove the record. A failed step ends the command, except that a
// folder that is already gone does not count as a failure.
constexpr unsigned FOLDER_GONE = 404;

// For refusals decided on this side: kind and message are kept, while the wire kind is set to
// Unknown.
CommandResult refused(Error e) { return std::unexpected(Error(e.kind, WireErrorKind::Unknown, std::move(e.message))); }

// The record as the hub wrote it, less the folder's last segment.
json::Value package_event(const Package& p) {
  json::Object o = records::package_json(p);
  o.erase("folder");
  o.set("event", "package");
  return o;
}

// The trimmed text when it is not blank.
std::optional<std::string_view> filled(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  // The result is a view into the caller's string, so that string must outlive it.
  const std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string package_lines(const Package& p) {
  // A blank name counts as missing, so a name of spaces with a filled e-mail field shows the
  // e-mail; with neither, the line says anonymous.
  auto sender = filled(p.sender_name);
  if (!sender) sender = filled(p.sender_email);
  const auto name = filled(p.package_name);
  std::string out = fmt::format("{}  {}  {}  {}  {}/{} file(s)  {}  @{}\n", escape_unsafe_chars(p.id),
                                quarn::cloud::package_status_word(p.status),
                                sender ? escape_unsafe_chars(*sender) : std::string("anonymous"),
                                name ? escape_unsafe_chars(*name) : std::string("-"), p.files, p.declared_files,
                                format_size(p.bytes), p.created_at);
  out += fmt::format("  {} \u2192 {}\n", escape_unsafe_chars(p.portal_name),
                     p.path ? escape_unsafe_chars(*p.path) : std::string("(no files yet)"));
  if (const auto tag = filled(p.tag)) out += fmt::format("  tag: {}\n", escape_unsafe_chars(*tag));
  if (const auto note = filled(p.message)) out += fmt::format("  note: {}\n", escape_unsafe_chars(*note));
  if (p.error && !p.error->empty()) out += fmt::format("  error: {}\n", escape_unsafe_chars(*p.error));
  return out;
}

}  // namespace

asio::awaitable<CommandResult> run_packages(const CloudClient& client, const cli::portal::Packages& verb, bool json) {
  std::vector<Package> packages;
  std::optional<std::int64_t> now;
  if (verb.token) {
    auto fetching = quarn::cloud::list_portal_packages(client, *verb.token);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return failed(fetched.error());
    packages = std::move(*fetched);
  } else {
    auto fetching = quarn::cloud::list_packages_since(client, verb.since.value_or(0));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return failed(fetched.error());
    packages = std::move(fetched->packages);
    // Set only on this path; after a single portal's listing it stays empty and no time is
    // reported.
    now = fetched->now;
  }
  std::string out;
  if (packages.empty() && !json) out += "(no packages)\n";
  for (const auto& p : packages) {
    Output(json).event(package_event(p));
    if (!json) out += package_lines(p);
  }
  // Also reached with an empty list, so a poll that found nothing still learns the time to pass
  // next.
  if (now) {
    json::Object event;
    event.set("event", "packagesNow");
    event.set("now", *now);
    Output(json).event(event);
    if (!json) out += fmt::format("(next time: --since {})\n", *now);
  }
  if (!json) write_stdout(out);
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_delete_package(const CloudClient& client, const cli::portal::DeletePackage& verb,
                                                  bool json) {
  // Checked before the listing: an id that cannot be a route segment never reaches the hub.
  if (auto segment = quarn::cloud::hub_segment(verb.id, "package id"); !segment)
    co_return refused(Error(ErrorKind::Invalid, segment.error().display()));
  // The command names the package by id alone, so the folder's path has to be found in the listing
  // from 0 on. An id that isn't listed leaves the folder unset, and the record's deletion is still
  // requested.
  auto fetching = quarn::cloud::list_packages_since(client, 0);
  auto listed = co_await std::move(fetching);
  if (!listed) co_return failed(listed.error());
  std::optional<std::string> folder;
  for (const auto& p : listed->packages)
    if (p.id == verb.id && p.path && !p.path->empty()) folder = p.path;
  // From here on an unset folder means no files are deleted, whether by request or because no path
  // was found.
  if (verb.keep_files) folder.reset();

  if (folder) {
    auto deleting = quarn::cloud::cloud_delete(client, *folder, true);
    auto deleted = co_await std::move(deleting);
    // A folder the owner already removed is no reason to keep the record; anything else is.
    if (!deleted && quarn::cloud::cloud_error_status(deleted.error()) != FOLDER_GONE) co_return failed(deleted.error());
  }
  // The record goes last: it holds the path, so if the folder's removal fails the command can be
  // run again and still find it.
  auto sending = quarn::cloud::delete_package_record(client, verb.id);
  auto done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  json::Object event;
  event.set("event", "packageDeleted");
  event.set("id", verb.id);
  Output(json).event(event);
  if (!json)
    write_stdout(folder ? fmt::format("Deleted package {} and its folder {}\n", escape_unsafe_chars(verb.id),
                                      escape_unsafe_chars(*folder))
                        : fmt::format("Deleted the record of package {}\n", escape_unsafe_chars(verb.id)));
  co_return CommandResult{};
}

}  // namespace quarn::cli::cloudcmd

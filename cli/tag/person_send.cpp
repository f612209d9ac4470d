// Sending to a person: the offered entries, the directory's key against the pin, the offer at the
// hub, the wait for the person's answer, and the transfer in the room the hub minted.

#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "cli/commands/send.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/shell/tag_args.hpp"
#include "cli/tag/identity_alarm.hpp"
#include "cli/tag/person_seams.hpp"
#include "cli/tag/tag_services.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"

namespace quarn::cli::tagcmd {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The last component a path names: trailing separators do not count, "." and ".." name nothing.
std::optional<std::string> last_component(const std::string& typed) {
  std::string_view p = typed;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  const std::string name = fs::path(p).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/" || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Prepares the offer's entries: one per path, in order, with a folder's size made of the files
// below it (links skipped, unreadable entries skipped).
Result<std::vector<TagFile>> offered_entries(const std::vector<std::string>& paths) {
  std::vector<TagFile> files;
  for (const std::string& typed : paths) {
    std::error_code ec;
    const fs::file_status status = fs::status(typed, ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("{}: {}", escape_unsafe_chars(typed), ec.message()));
    const auto name = last_component(typed);
    if (!name) return fail(ErrorKind::Invalid, fmt::format("cannot offer '{}': it has no file name", escape_unsafe_chars(typed)));
    TagFile entry{*name, 0};
    if (fs::is_directory(status)) {
      entry.size = folder_size(typed);
    } else {
      const std::uintmax_t size = fs::file_size(typed, ec);
      entry.size = ec ? 0 : static_cast<std::uint64_t>(size);
    }
    files.push_back(std::move(entry));
  }
  return files;
}

json::Object offer_event(const std::string& id, const std::string& to, std::int64_t expires_at, std::uint64_t total) {
  json::Object event;
  event.set("dir", "out");
  event.set("event", "offer");
  event.set("expiresAt", expires_at);
  event.set("id", id);
  event.set("state", "pending");
  event.set("to", to);
  event.set("totalBytes", total);
  return event;
}

// Clears the prompt context however the transfer ends.
struct PromptContext {
  PromptContext(const PromptContext&) = delete;
  PromptContext& operator=(const PromptContext&) = delete;
  PromptContext(std::string tag, std::string offer_id) { set_sas_prompt_context(std::move(tag), std::move(offer_id)); }
  ~PromptContext() { clear(); }
  void clear() {
    if (active) set_sas_prompt_context();
    active = false;
  }
  bool active = true;
};

}  // namespace

std::uint64_t folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Links are not followed, nor counted: the offer is of what lives inside the folder.
    const fs::file_status s = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(s) || !fs::is_regular_file(s)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total = saturating_add(total, static_cast<std::uint64_t>(size));
  }
  return total;
}

asio::awaitable<CommandResult> tag_send_to_person(const cli::tag::Send& verb, const quarn::tag::TagClient& c,
                                                  const std::string& signal_url, CommandContext& ctx) {
  const Output output = ctx.out();
  auto name = parse_tag_name_arg(verb.to);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto entries = offered_entries(verb.file);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::uint64_t total = 0;
  for (const TagFile& f : *entries) total = saturating_add(total, f.size);

  auto resolved = co_await quarn::tag::resolve_tag(c, *name);
  if (!resolved) {
    if (resolved.error().variant == quarn::tag::TagError::Variant::NotFound)
      co_return std::unexpected(Error(
          ErrorKind::NotFound, fmt::format("no @{} to send to (unknown, hidden, or without an identity key)", *name)));
    co_return failed(resolved.error());
  }
  const std::string handle = resolved->tag;
  // A key the directory holds now that differs from the one pinned here stops everything unsent.
  if (resolved->pubkey) {
    if (auto pin = quarn::tag::tag_pin(handle); pin && pin->pubkey != *resolved->pubkey)
      co_return std::unexpected(Error(ErrorKind::Auth, tag_identity_alarm(handle, true)));
  }
  if (auto installed = co_await install_identity_key(); !installed)
    co_return std::unexpected(std::move(installed.error()));

  auto created = co_await quarn::tag::create_tag_offer(c, handle, *entries, total);
  if (!created) co_return failed(created.error());
  const std::string offer_id = created->offer_id;
  output.event(offer_event(offer_id, handle, created->expires_at, total));
  if (!output.json())
    write_stderr(fmt::format("offered {} file(s) ({}) to @{} — waiting for them to accept…\n"
                             "(offer {}; Ctrl-C stops waiting and leaves it pending — `quarn tag offers cancel {}` "
                             "withdraws it)\n",
                             entries->size(), format_size(total), escape_unsafe_chars(handle),
                             escape_unsafe_chars(offer_id), escape_unsafe_chars(offer_id)));

  const PersonSeams seams = person_seams();
  std::optional<PersonInbox> inbox;
  {
    auto opening = seams.open_inbox(signal_url);
    auto opened = co_await std::move(opening);
    if (opened) {
      inbox = std::move(*opened);
    } else if (!output.json()) {
      write_stderr("note: no live inbox on this server — polling for the answer instead\n");
    }
  }
  auto waiting = wait_for_answer(c, offer_id, handle, std::move(inbox));
  Result<std::string> room = co_await std::move(waiting);
  if (!room) {
    // Whatever the hub makes of the withdrawal, the reason the wait ended is what the user reads.
    auto canceling = quarn::tag::cancel_tag_offer(c, offer_id);
    (void)co_await std::move(canceling);
    co_return std::unexpected(std::move(room.error()));
  }

  json::Object accepted;
  accepted.set("event", "offerAccepted");
  accepted.set("id", offer_id);
  accepted.set("to", handle);
  output.event(accepted);
  if (!output.json()) write_stderr(fmt::format("@{} accepted — connecting…\n", escape_unsafe_chars(handle)));

  PromptContext context(handle, offer_id);
  const TagConnectOptions options = tag_connect_options(*room, verb.conn, signal_url);
  auto driving = run_send_driver(ctx, options.conn, *room, verb.file, fmt::format("Sending to @{}", handle));
  SendDriverRun run = co_await std::move(driving);
  context.clear();
  // An identity alarm raised by the prompt outweighs whatever the driver made of the refusal.
  if (std::optional<std::string> alarm = take_sas_prompt_text()) co_return std::unexpected(Error(ErrorKind::Auth, std::move(*alarm)));
  if (!run.result) co_return std::unexpected(std::move(run.result.error()));

  auto closing = close_finished_offer(offer_id);
  co_await std::move(closing);

  const std::vector<std::string> notices = take_notices(*run.progress);
  json::Array notice_values;
  for (const std::string& notice : notices) {
    write_stderr(fmt::format("note: {}\n", escape_unsafe_chars(notice)));
    notice_values.emplace_back(notice);
  }
  const std::uint64_t moved = run.progress->done_bytes.load();
  const std::int64_t bytes = moved > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(moved);
  json::Object done;
  done.set("bytes", bytes);
  done.set("event", "done");
  done.set("notices", std::move(notice_values));
  done.set("paths", verb.file.size());
  done.set("peer", handle);
  done.set("role", "send");
  output.event(done);
  if (!output.json())
    write_stdout(fmt::format("sent to @{} ({})\n", escape_unsafe_chars(handle),
                             format_size(bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes))));
  co_return CommandResult{};
}

}  // namespace quarn::cli::tagcmd

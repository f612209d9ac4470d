// contacts: the listing, and the requests that add, accept, decline and remove a contact.

#include <optional>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/relative_time.hpp"
#include "cli/shell/tag_args.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"

namespace quarn::cli::tagcmd {

namespace {

// The contact states the listing knows. A new enumerator needs a case in contact_state,
// state_label and state_word alike, or its contacts are skipped or shown with an empty state.
enum class ContactState { Trusted, PendingOut, PendingIn };

// Both spellings, camel case and snake case, map to one value, and the comparison is exact. Any
// other text gives nullopt, which makes list leave the contact out instead of guessing a state.
std::optional<ContactState> contact_state(std::string_view state) {
  if (state == "trusted") return ContactState::Trusted;
  if (state == "pendingOut" || state == "pending_out") return ContactState::PendingOut;
  if (state == "pendingIn" || state == "pending_in") return ContactState::PendingIn;
  return std::nullopt;
}

std::string_view state_label(ContactState s) {
  switch (s) {
    case ContactState::Trusted: return "trusted";
    case ContactState::PendingOut: return "pending (you asked)";
    case ContactState::PendingIn: return "pending (they asked)";
  }
  // Reached only by a value that is no enumerator; without it control would run off the end of a
  // non-void function.
  return "";
}

// The word for JSON events, in one fixed spelling: a hub state of "pending_in" goes out as
// "pendingIn".
std::string_view state_word(ContactState s) {
  switch (s) {
    case ContactState::Trusted: return "trusted";
    case ContactState::PendingOut: return "pendingOut";
    case ContactState::PendingIn: return "pendingIn";
  }
  return "";
}

asio::awaitable<CommandResult> list(const quarn::tag::TagClient& c, Output output) {
  auto contacts = co_await quarn::tag::list_contacts(c);
  if (!contacts) co_return failed(contacts.error());
  std::string rows;
  bool any = false;
  for (const auto& w : *contacts) {
    const auto state = contact_state(w.state);
    // Skipped before `any` is set, so a reply holding nothing but unknown states still ends in the
    // "no contacts" line.
    if (!state) continue;
    any = true;
    const auto pin = quarn::tag::tag_pin(w.tag);
    // The hub publishing another key than the one pinned here is what a key swap looks like.
    const bool key_changed = pin && w.pubkey && *w.pubkey != pin->pubkey;
    json::Object event;
    event.set("event", "contact");
    event.set("keyChanged", key_changed);
    event.set("online", w.online);
    event.set("pinned", pin.has_value());
    event.set("since", w.since);
    event.set("state", state_word(*state));
    event.set("tag", w.tag);
    // This describes the stored pin alone: after a key change it can still be true, next to a true
    // `keyChanged`.
    event.set("verified", pin ? pin->verified : false);
    output.event(event);
    // The order matters: a changed key hides that the pin was verified, so the column shows
    // "changed" and not "verified".
    const std::string_view key = !pin ? "—" : key_changed ? "changed" : pin->verified ? "verified" : "pinned";
    // The tag is padded to 23 because the "@" in front takes one column, which lines it up with
    // the 24 of the TAG heading.
    rows += fmt::format("@{} {} {} {} {}\n", pad_right(escape_unsafe_chars(w.tag), 23), pad_right(state_label(*state), 20),
                        pad_right(w.online ? "yes" : "—", 8), pad_right(key, 10), format_relative_time(w.since));
  }
  if (output.json()) co_return CommandResult();
  if (!any) {
    write_stdout("(no contacts — ask for one with `quarn tag contacts add @name`)\n");
  } else {
    write_stdout(fmt::format("{} {} {} {} SINCE\n", pad_right("TAG", 24), pad_right("STATE", 20), pad_right("ONLINE", 8),
                             pad_right("KEY", 10)) +
                 rows);
  }
  co_return CommandResult();
}

}  // namespace

asio::awaitable<CommandResult> run_contacts_command(const quarn::tag::TagClient& c, const cli::tag::Contacts& verb,
                                                    Output output) {
  if (!verb.command) co_return co_await list(c, output);
  // Compiles only while every alternative of the command has a `tag` member.
  const std::string typed = std::visit([](const auto& v) { return v.tag; }, *verb.command);
  auto name = parse_tag_name_arg(typed);
  if (!name) co_return std::unexpected(std::move(name.error()));
  // From here on the parsed name is used for the request, the event and the text, not what was
  // typed.
  const std::string& t = *name;
  quarn::tag::TagResult<void> done;
  // `line` is written before the outcome is known, but printed only after `done` has been checked.
  std::string op, line;
  // The last branch takes whatever is not Add, Accept or Decline, so a further alternative without
  // its own test would remove the contact.
  if (std::holds_alternative<contacts::Add>(*verb.command)) {
    done = co_await quarn::tag::request_contact(c, t);
    op = "add";
    line = fmt::format("asked @{} to become a contact\n", t);
  } else if (std::holds_alternative<contacts::Accept>(*verb.command)) {
    done = co_await quarn::tag::accept_contact(c, t);
    op = "accept";
    line = fmt::format("@{} is now a trusted contact\n", t);
  } else if (std::holds_alternative<contacts::Decline>(*verb.command)) {
    done = co_await quarn::tag::decline_contact(c, t);
    op = "decline";
    line = fmt::format("declined @{}\n", t);
  } else {
    // The pin stays: removing a contact says nothing about whose key it was.
    done = co_await quarn::tag::remove_contact(c, t);
    op = "remove";
    line = fmt::format("removed @{} (their pinned key is kept — `quarn tag pins forget @{}` drops it)\n", t, t);
  }
  if (!done) co_return failed(done.error());
  json::Object event;
  event.set("event", "contactOp");
  event.set("op", op);
  event.set("tag", t);
  output.event(event);
  if (!output.json()) write_stdout(line);
  co_return CommandResult();
}

}  // namespace quarn::cli::tagcmd

// `quarn cloud portal create|list|edit|enable|disable|delete|duplicate`: the owner's side of the
// upload portals, one hub request each; the portal's page and the uploads through it are the hub's.
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/cloud/package_verbs.hpp"
#include "cli/cloud/sharing_verbs.hpp"
#include "cli/shell/name_limit.hpp"
#include "cli/shell/output.hpp"
#include "cloud/portals.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "signal/records/portal.hpp"

namespace quarn::cli::cloudcmd {

namespace {

namespace p = cli::portal;
using quarn::cloud::PortalPatch;

// Runs the portal verbs: run_portal picks the coroutine for the variant's current alternative,
// which sends its request and reports an event, plus text outside JSON mode. Creation and editing
// both fill a PortalPatch but by different rules: creation leaves a blank message unset, while an
// edit must tell a member that is left alone from one that is emptied. Errors found here go
// through refused, those from the hub through failed. The two builders near the end need no
// client, so they can be called without sending anything.
constexpr std::size_t NAME_LIMIT = 100;
constexpr std::size_t TEXT_LIMIT = 1000;
constexpr std::uint64_t SECS_PER_DAY = 86400;

// Keeps the kind and the text of a local error and sets its wire kind to Unknown, since no hub
// answer stands behind it.
CommandResult refused(Error e) { return std::unexpected(Error(e.kind, WireErrorKind::Unknown, std::move(e.message))); }

// Trimmed of white space, then of every "/" at either end; none when nothing is left.
std::optional<std::string> destination(const std::optional<std::string>& dest) {
  if (!dest) return std::nullopt;
  // The order matters: " /in/box/ " becomes "in/box", but "/ in" keeps the space that stood behind
  // the slash.
  std::string_view d = trim_white_space(*dest);
  while (!d.empty() && d.front() == '/') d.remove_prefix(1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  // A lone "/" ends up here, so it reads the same as no destination at all.
  if (d.empty()) return std::nullopt;
  return std::string(d);
}

// Days as seconds; a product that wrapped around would give a portal that closes far too soon.
Result<std::uint64_t> expiry_secs(std::uint64_t days) {
  // The division keeps the test itself from overflowing: 213503982334601 days is the largest value
  // let through, and 2 days give 172800 seconds.
  if (days > std::numeric_limits<std::uint64_t>::max() / SECS_PER_DAY)
    return fail(ErrorKind::Invalid, fmt::format("--expires-days {} is too large", days));
  return days * SECS_PER_DAY;
}

using PortalInfo = records::Portal;

json::Value portal_event(const PortalInfo& s) {
  json::Object o = records::portal_json(s);
  o.set("event", "portal");
  return o;
}

// The first match wins, so a revoked portal that is also disabled shows as REVOKED. The expiry
// second itself already counts as expired: with expires_at 1000, an enabled portal is open at 999
// and expired at 1000.
std::string_view state_word(const PortalInfo& s, std::int64_t now) {
  if (s.revoked) return "REVOKED";
  if (!s.enabled) return "disabled";
  if (s.expires_at && now >= *s.expires_at) return "expired";
  return "open";
}

std::string portal_lines(const PortalInfo& s, std::int64_t now) {
  std::vector<std::string> tags;
  tags.emplace_back(state_word(s, now));
  if (s.has_password) tags.emplace_back("password");
  // Only the exception is tagged; a portal that demands an e-mail shows nothing about it.
  if (!s.require_email) tags.emplace_back("e-mail optional");
  if (s.expires_at) tags.push_back(fmt::format("expires @{}", *s.expires_at));
  tags.push_back("max package " + format_size(s.max_package_bytes));
  tags.push_back(format_size(s.max_daily_bytes) + "/day");
  std::string out = fmt::format("{}  {}  [{}]\n", escape_unsafe_chars(s.token), escape_unsafe_chars(s.name),
                                fmt::join(tags, ", "));
  out += fmt::format("  \u2192 {}  \u00b7  {} package(s), {}\n", escape_unsafe_chars(s.dest_path), s.packages,
                     format_size(s.bytes));
  const std::string_view notify = trim_white_space(s.notify_emails);
  if (!notify.empty()) out += fmt::format("  notify: {}\n", escape_unsafe_chars(notify));
  out += fmt::format("  {}\n", escape_unsafe_chars(s.url));
  return out;
}

// The creation's settings, checked: a name is required, the texts within their limits.
Result<PortalPatch> portal_create_settings(const p::Create& verb) {
  // The result has two layers: an error means the text was refused, an empty optional means there
  // was no text. Both have to be tested before the name is used.
  auto name = limit_text_chars("portal name", verb.name, NAME_LIMIT);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name) return fail(ErrorKind::Invalid, "portal name is required");
  auto message = limit_text_chars("message", verb.message, TEXT_LIMIT);
  if (!message) return std::unexpected(std::move(message.error()));
  auto notify = limit_text_chars("recipients", verb.notify, TEXT_LIMIT);
  if (!notify) return std::unexpected(std::move(notify.error()));
  PortalPatch body;
  body.name = std::move(*name);
  body.dest_path = destination(verb.dest);
  body.message = std::move(*message);
  // Left unset unless the switch is given, so by default the request says nothing about the e-mail
  // rule.
  if (verb.optional_email) body.require_email = false;
  body.password = verb.password;
  body.max_package_bytes = verb.max_package;
  body.max_daily_bytes = verb.max_daily;
  body.notify_emails = std::move(*notify);
  // Zero days is taken as no expiry and leaves the member unset; an edit, by contrast, passes a
  // zero on.
  if (verb.expires_days && *verb.expires_days > 0) {
    auto secs = expiry_secs(*verb.expires_days);
    if (!secs) return std::unexpected(std::move(secs.error()));
    body.expires_secs = *secs;
  }
  return body;
}

asio::awaitable<CommandResult> run_create(const CloudClient& client, const p::Create& verb, bool json) {
  auto settings = portal_create_settings(verb);
  if (!settings) co_return refused(std::move(settings.error()));
  // The settings are moved away here, which is why the event below works the destination and the
  // name out again from the verb.
  auto sending = quarn::cloud::create_portal(client, std::move(*settings));
  auto created = co_await std::move(sending);
  if (!created) co_return failed(created.error());
  const auto dest = destination(verb.dest);
  json::Object event;
  event.set("destPath", dest ? json::Value(*dest) : json::Value(nullptr));
  event.set("event", "portalCreated");
  event.set("name", std::string(trim_white_space(verb.name)));
  event.set("token", created->token);
  event.set("url", created->url);
  Output(json).event(event);
  if (!json)
    write_stdout(fmt::format("{}\ntoken {}  (for `quarn cloud portal edit|disable|enable|delete|packages`)\n",
                             escape_unsafe_chars(created->url), escape_unsafe_chars(created->token)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_list(const CloudClient& client, const p::List& verb, bool json) {
  auto sending = quarn::cloud::list_portals(client);
  auto portals = co_await std::move(sending);
  if (!portals) co_return failed(portals.error());
  // Filtering comes before the empty test, so an account with nothing but revoked portals gets the
  // hint about --all.
  std::erase_if(*portals, [&](const PortalInfo& s) { return s.revoked && !verb.all; });
  if (portals->empty()) {
    if (!json) write_stdout(verb.all ? "(no portals)\n" : "(no portals \u2014 `--all` includes deleted ones)\n");
    co_return CommandResult{};
  }
  // Read once, so every portal in the listing is judged against the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::string out;
  for (const auto& s : *portals) {
    Output(json).event(portal_event(s));
    if (!json) out += portal_lines(s, now);
  }
  if (!json) write_stdout(out);
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_edit(const CloudClient& client, const p::Edit& verb, bool json) {
  // The patch is built and checked before the request, so an over-long text or an edit without
  // changes never reaches the hub.
  auto patch = portal_edit_patch(verb);
  if (!patch) co_return refused(std::move(patch.error()));
  auto sending = quarn::cloud::update_portal(client, verb.token, std::move(*patch));
  auto done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  json::Object event;
  event.set("event", "portalUpdated");
  event.set("token", verb.token);
  Output(json).event(event);
  if (!json) write_stdout("portal updated\n");
  co_return CommandResult{};
}

// Serves both enable and disable; the flag goes into the request and the event and picks the
// sentence shown.
asio::awaitable<CommandResult> run_enable(const CloudClient& client, const std::string& token, bool enabled, bool json) {
  auto sending = quarn::cloud::enable_portal(client, token, enabled);
  auto done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  json::Object event;
  event.set("enabled", enabled);
  event.set("event", "portalEnabled");
  event.set("token", token);
  Output(json).event(event);
  if (!json)
    write_stdout(enabled ? "Portal enabled \u2014 senders can upload again.\n"
                         : "Portal disabled \u2014 its page answers \"closed\" until you enable it.\n");
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_delete(const CloudClient& client, const p::Delete& verb, bool json) {
  auto sending = quarn::cloud::delete_portal(client, verb.token);
  auto done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  json::Object event;
  event.set("event", "portalDeleted");
  event.set("token", verb.token);
  Output(json).event(event);
  if (!json)
    write_stdout(fmt::format("Deleted portal {} \u2014 its link is gone for good; packages already received stay in "
                             "your cloud.\n",
                             escape_unsafe_chars(verb.token)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_duplicate(const CloudClient& client, const p::Duplicate& verb, bool json) {
  auto sending = quarn::cloud::duplicate_portal(client, verb.token);
  auto created = co_await std::move(sending);
  if (!created) co_return failed(created.error());
  json::Object event;
  // The event has the same name as for a plain creation; this key is what sets the two apart.
  event.set("duplicatedFrom", verb.token);
  event.set("event", "portalCreated");
  event.set("token", created->token);
  event.set("url", created->url);
  Output(json).event(event);
  if (!json)
    write_stdout(fmt::format("{}\ntoken {}\n", escape_unsafe_chars(created->url), escape_unsafe_chars(created->token)));
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_portal(const CloudClient& client, const PortalCommand& command, bool json) {
  if (const auto* v = std::get_if<p::Create>(&command)) co_return co_await run_create(client, *v, json);
  if (const auto* v = std::get_if<p::List>(&command)) co_return co_await run_list(client, *v, json);
  if (const auto* v = std::get_if<p::Edit>(&command)) co_return co_await run_edit(client, *v, json);
  if (const auto* v = std::get_if<p::Enable>(&command)) co_return co_await run_enable(client, v->token, true, json);
  if (const auto* v = std::get_if<p::Disable>(&command)) co_return co_await run_enable(client, v->token, false, json);
  if (const auto* v = std::get_if<p::Delete>(&command)) co_return co_await run_delete(client, *v, json);
  if (const auto* v = std::get_if<p::Duplicate>(&command)) co_return co_await run_duplicate(client, *v, json);
  if (const auto* v = std::get_if<p::DeletePackage>(&command)) co_return co_await run_delete_package(client, *v, json);
  // The last alternative is taken without a test. An alternative added to the variant without a
  // branch above would land here and make std::get throw std::bad_variant_access.
  co_return co_await run_packages(client, std::get<p::Packages>(command), json);
}

}  // namespace

Result<std::string> portal_create_request(const p::Create& verb) {
  // Starts from the same checked settings as run_create, so a verb that is refused there is
  // refused here with the same message.
  auto settings = portal_create_settings(verb);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return quarn::cloud::encode_portal_patch(*settings);
}

Result<PortalPatch> portal_edit_patch(const p::Edit& verb) {
  PortalPatch patch;
  // An absent name means no change, but a blank one is an error: a portal can be renamed, not left
  // nameless.
  if (verb.name) {
    auto name = limit_text_chars("portal name", verb.name, NAME_LIMIT);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!*name) return fail(ErrorKind::Invalid, "portal name cannot be empty");
    patch.name = std::move(*name);
  }
  if (verb.notify) {
    auto notify = limit_text_chars("recipients", verb.notify, TEXT_LIMIT);
    if (!notify) return std::unexpected(std::move(notify.error()));
    // A blank value becomes the empty text, not an unset member, so it counts as a change: it asks
    // for the recipients to be emptied.
    patch.notify_emails = notify->value_or(std::string());
  }
  // A destination of white space or slashes alone stays unset, so it changes nothing.
  patch.dest_path = destination(verb.dest);
  if (verb.clear_message) {
    patch.message = std::string();
  } else if (verb.message) {
    auto message = limit_text_chars("message", verb.message, TEXT_LIMIT);
    if (!message) return std::unexpected(std::move(message.error()));
    patch.message = message->value_or(std::string());
  }
  // The empty text stands for removing the password; an unset member leaves it as it is. The
  // switch wins over a value.
  patch.password = verb.clear_password ? std::optional<std::string>(std::string()) : verb.password;
  // Three outcomes: true, false or unset. If both switches are set, requiring wins.
  if (verb.require_email) patch.require_email = true;
  else if (verb.optional_email) patch.require_email = false;
  patch.max_package_bytes = verb.max_package;
  patch.max_daily_bytes = verb.max_daily;
  if (verb.expires_days) {
    auto secs = expiry_secs(*verb.expires_days);
    if (!secs) return std::unexpected(std::move(secs.error()));
    patch.expires_secs = *secs;
  }
  // Tested on the built patch rather than on the switches, so --dest / alone also ends here. A new
  // member of the patch has to be added to this condition, or an edit of that member alone would
  // be refused.
  if (!patch.name && !patch.dest_path && !patch.message && !patch.require_email && !patch.password &&
      !patch.max_package_bytes && !patch.max_daily_bytes && !patch.notify_emails && !patch.expires_secs)
    return fail(ErrorKind::Invalid,
                "nothing to change \u2014 pass --name / --dest / --message / --clear-message / --require-email / "
                "--optional-email / --password / --clear-password / --max-package / --max-daily / --notify / "
                "--expires-days");
  return patch;
}

void install_portal_verbs() {
  register_cloud_verb<cli::cloud::Portal>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    // run_portal keeps references, so both the command and the client must outlive the awaitable
    // returned here.
    return run_portal(c, std::get<cli::cloud::Portal>(cmd).command, json);
  });
}

}  // namespace quarn::cli::cloudcmd

// `quarn cloud share`, `shares`, `edit-share` and `unshare`: one request each to the hub's share
// routes, nothing printed before the hub has answered.
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/cloud/sharing_verbs.hpp"
#include "cli/shell/name_limit.hpp"
#include "cli/shell/output.hpp"
#include "cloud/shares.hpp"
#include "core/display_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "signal/records/share.hpp"

namespace quarn::cli::cloudcmd {

namespace {

// Creates, lists, edits and revokes share links. Each verb's coroutine sends its request and, once
// that has succeeded, emits events and, outside JSON mode, writes text. Creation and edit first go
// through a builder that does no I/O and checks the input; share_request and edit_share_request
// make that work available without sending anything. In an edit, an unset member means unchanged
// and an empty text means cleared, and the helpers keep these two apart.
constexpr std::size_t NAME_LIMIT = 100;
constexpr std::size_t MESSAGE_LIMIT = 255;
constexpr std::uint64_t SECS_PER_HOUR = 3600;

// Wraps an error found before sending: its kind and message survive, its wire kind becomes
// Unknown.
CommandResult refused(Error e) {
  return std::unexpected(Error(e.kind, WireErrorKind::Unknown, std::move(e.message)));
}

// Keeps the key in the event even when there is no value, as null rather than left out.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

using records::ShareInfo;

json::Value share_event(const ShareInfo& s) {
  json::Object o = records::share_info_json(s);
  o.set("event", "share");
  return o;
}

// The name when it is not blank, else the path's last component.
std::string share_headline(const ShareInfo& s) {
  if (s.name) {
    const std::string_view name = trim_white_space(*s.name);
    if (!name.empty()) return std::string(name);
  }
  // Trailing slashes go first, otherwise the last component would be empty: "docs/a/" gives "a",
  // "docs" gives "docs", and "/" gives the empty text.
  std::string_view path = s.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string share_lines(const ShareInfo& s) {
  std::vector<std::string> tags;
  if (s.has_password) tags.emplace_back("password");
  if (s.expires_at) tags.push_back(fmt::format("expires @{}", *s.expires_at));
  // With a limit of 10 and 3 downloads so far this reads "3/10 downloads", without a limit "3
  // downloads".
  tags.push_back(s.max_downloads ? fmt::format("{}/{} downloads", s.downloads, *s.max_downloads)
                                 : fmt::format("{} downloads", s.downloads));
  if (s.revoked) tags.emplace_back("REVOKED");
  std::string out = fmt::format("{}  {}  [{}]\n  {}\n  {}\n", escape_unsafe_chars(s.token),
                                escape_unsafe_chars(share_headline(s)), fmt::join(tags, ", "),
                                escape_unsafe_chars(s.path), escape_unsafe_chars(s.url));
  if (s.message) {
    // A note of white space alone gets no line.
    const std::string_view note = trim_white_space(*s.message);
    if (!note.empty()) out += fmt::format("  note: {}\n", escape_unsafe_chars(note));
  }
  return out;
}

// A clearing switch gives the empty text; otherwise the value through the text limit, blank as
// the empty text.
Result<std::optional<std::string>> cleared_or_limited(bool clear, const std::optional<std::string>& value,
                                                      std::string_view label, std::size_t limit) {
  if (clear) return std::optional<std::string>(std::string());
  // Unset, not empty: an edit then leaves the member as it is.
  if (!value) return std::optional<std::string>();
  auto checked = limit_text_chars(label, value, limit);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // A blank value turns into the empty text, so it has the same effect as the clearing switch.
  return std::optional<std::string>(checked->value_or(std::string()));
}

// The creation's members, checked; the link's texts go as given, within their limits.
Result<quarn::cloud::ShareCreate> share_create(const cli::cloud::Share& verb) {
  quarn::cloud::ShareCreate create;
  create.path = verb.path;
  create.dir = verb.dir;
  // An empty password is no password; a given one goes as typed.
  if (verb.password && !verb.password->empty()) create.password = verb.password;
  // The largest value that passes is 5124095576030431 hours; 24 hours give 86400 seconds. Without
  // the switch the expiry stays unset.
  if (verb.expires_hours) {
    // A product that wrapped around would give a link that expires far too soon.
    if (*verb.expires_hours > std::numeric_limits<std::uint64_t>::max() / SECS_PER_HOUR)
      return fail(ErrorKind::Invalid, fmt::format("--expires-hours {} is too large", *verb.expires_hours));
    create.expires_secs = *verb.expires_hours * SECS_PER_HOUR;
  }
  create.max_downloads = verb.max_downloads;
  // An error means the text was refused, an empty optional means no name. Only the error stops the
  // creation, since a link may go without a name.
  auto name = limit_text_chars("package name", verb.name, NAME_LIMIT);
  if (!name) return std::unexpected(std::move(name.error()));
  create.name = std::move(*name);
  auto message = limit_text_chars("message", verb.message, MESSAGE_LIMIT);
  if (!message) return std::unexpected(std::move(message.error()));
  create.message = std::move(*message);
  return create;
}

asio::awaitable<CommandResult> run_share(const CloudClient& client, const cli::cloud::Share& verb, bool json) {
  auto create = share_create(verb);
  if (!create) co_return refused(std::move(create.error()));
  // Copied before the request takes the contents of create, because the event below still reports
  // both.
  const auto name = create->name;
  const auto message = create->message;
  auto sending = quarn::cloud::create_share(client, std::move(*create));
  auto created = co_await std::move(sending);
  if (!created) co_return failed(created.error());
  json::Object event;
  event.set("event", "shared");
  event.set("isDir", verb.dir);
  event.set("message", optional_text(message));
  event.set("name", optional_text(name));
  event.set("path", verb.path);
  event.set("token", created->token);
  event.set("url", created->url);
  Output(json).event(event);
  // Text mode prints the bare link and nothing around it; the token is only in the event.
  if (!json) write_stdout(escape_unsafe_chars(created->url) + "\n");
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_shares(const CloudClient& client, bool json) {
  auto sending = quarn::cloud::list_shares(client);
  auto shares = co_await std::move(sending);
  if (!shares) co_return failed(shares.error());
  // With no links, JSON mode emits no event, so a reader has to take a success without events as
  // an empty list.
  if (shares->empty()) {
    if (!json) write_stdout("(no share links)\n");
    co_return CommandResult{};
  }
  std::string out;
  for (const auto& s : *shares) {
    Output(json).event(share_event(s));
    if (!json) out += share_lines(s);
  }
  if (!json) write_stdout(out);
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_edit_share(const CloudClient& client, const cli::cloud::EditShare& verb, bool json) {
  // Checked here so that an edit without a change, or with a text over its limit, fails without a
  // request.
  auto edit = edit_share_request(verb);
  if (!edit) co_return refused(std::move(edit.error()));
  auto sending = quarn::cloud::update_share(client, verb.token, std::move(*edit));
  auto done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  json::Object event;
  event.set("event", "shareUpdated");
  event.set("token", verb.token);
  Output(json).event(event);
  if (!json) write_stdout("share updated\n");
  co_return CommandResult{};
}

asio::awaitable<CommandResult> run_unshare(const CloudClient& client, const cli::cloud::Unshare& verb, bool json) {
  // The token gets no check in this function; the result of the call alone decides the outcome.
  auto sending = quarn::cloud::revoke_share(client, verb.token);
  auto done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  json::Object event;
  event.set("event", "revoked");
  event.set("token", verb.token);
  Output(json).event(event);
  if (!json) write_stdout(fmt::format("Revoked {}\n", escape_unsafe_chars(verb.token)));
  co_return CommandResult{};
}

}  // namespace

Result<std::string> share_request(const cli::cloud::Share& verb) {
  // Uses run_share's own builder, so the encoded body comes from the same checked members.
  auto create = share_create(verb);
  if (!create) return std::unexpected(std::move(create.error()));
  return quarn::cloud::encode_share_create(*create);
}

Result<ShareEdit> edit_share_request(const cli::cloud::EditShare& verb) {
  ShareEdit edit;
  // No limit is applied to a password. An empty value given by the user equals the clearing switch
  // here, while in a creation it is dropped.
  if (verb.clear_password) edit.password = std::string();
  else edit.password = verb.password;
  auto name = cleared_or_limited(verb.clear_name, verb.name, "package name", NAME_LIMIT);
  if (!name) return std::unexpected(std::move(name.error()));
  edit.name = std::move(*name);
  auto message = cleared_or_limited(verb.clear_message, verb.message, "message", MESSAGE_LIMIT);
  if (!message) return std::unexpected(std::move(message.error()));
  edit.message = std::move(*message);
  // Already in seconds, unlike the hours of a creation, so there is no product to guard.
  edit.expires_secs = verb.expires_secs;
  edit.max_downloads = verb.max_downloads;
  // Presence is tested, not value, so --max-downloads 0 counts as a change. A member added to
  // ShareEdit must join this test, or setting it alone would be refused.
  if (!edit.expires_secs && !edit.max_downloads && !edit.password && !edit.name && !edit.message)
    return fail(ErrorKind::Invalid,
                "nothing to change \u2014 pass --expires-secs / --max-downloads / --password / --clear-password / "
                "--name / --clear-name / --message / --clear-message");
  return edit;
}

std::string encode_share_edit(const ShareEdit& e) { return quarn::cloud::encode_share_update(e); }

void install_share_verbs() {
  namespace v = cli::cloud;
  register_cloud_verb<v::Share>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    return run_share(c, std::get<v::Share>(cmd), json);
  });
  // The listing takes nothing from the command, so that parameter is left unnamed.
  register_cloud_verb<v::Shares>([](const CloudCommand&, const CloudClient& c, bool json) { return run_shares(c, json); });
  register_cloud_verb<v::EditShare>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    return run_edit_share(c, std::get<v::EditShare>(cmd), json);
  });
  register_cloud_verb<v::Unshare>([](const CloudCommand& cmd, const CloudClient& c, bool json) {
    return run_unshare(c, std::get<v::Unshare>(cmd), json);
  });
}

}  // namespace quarn::cli::cloudcmd

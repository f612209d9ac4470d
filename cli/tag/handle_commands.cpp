// me, suggest, check, claim, enable and disable: the account's own handle at the tag service.

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "cli/commands/config.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/tag_args.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "signal/records/tag.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"

namespace quarn::cli::tagcmd {

namespace {

// Keeps the order and any duplicates; no items give an empty array, not null.
json::Value text_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// The public half of the account's seed, minted on first use. The seed's store is blocking work.
asio::awaitable<Result<std::string>> identity_public_key() {
  // The closure and this coroutine share the slot, so it lives as long as either needs it. The
  // outer optional stays empty if the work never stored an answer, which keeps that case apart
  // from a seed error stored inside it.
  auto out = std::make_shared<std::optional<Result<std::string>>>();
  std::function<void()> work = [out] {
    auto seed = quarn::tag::ensure_tag_seed();
    if (!seed) {
      out->emplace(std::unexpected(std::move(seed.error())));
      return;
    }
    // The public text has to be derived before the wipe below, as it is computed from the seed
    // bytes. Only that text leaves the closure.
    out->emplace(quarn::tag::tag_public_key_text(*seed));
    wipe_bytes(seed->data(), seed->size());
  };
  auto ran = co_await run_blocking(std::move(work));
  if (!ran || !out->has_value())
    co_return fail(ErrorKind::Other, fmt::format("identity key: {}", missing_result_text(ran)));
  // The first dereference is the shared pointer, the second the optional; the check above makes
  // the second one valid.
  auto key = std::move(**out);
  if (!key) co_return fail(key.error().kind, fmt::format("identity key unavailable: {}", key.error().message));
  co_return key;
}

}  // namespace

// The event is built for both kinds of output, and the text after it only without JSON. An account
// without a tag is a normal answer here, not an error.
asio::awaitable<CommandResult> run_me(const quarn::tag::TagClient& c, Output output) {
  auto profile = co_await quarn::tag::fetch_tag_profile(c);
  if (!profile) co_return failed(profile.error());
  // A hub that has no tag for the account may send an empty one.
  const bool has_tag = profile->tag && !profile->tag->empty();
  // A copy, so that an empty tag can be turned into a missing one for the event while `profile`
  // stays as the hub sent it.
  records::TagProfile shown = *profile;
  if (!has_tag) shown.tag.reset();
  json::Object event = records::tag_profile_json(shown);
  event.set("event", "me");
  output.event(event);
  if (output.json()) co_return CommandResult();
  std::string out = has_tag ? fmt::format("@{}\n", escape_unsafe_chars(*profile->tag))
                            : std::string("(no @tag yet — claim one with `quarn tag claim <name>`)\n");
  // Discoverability and key state are told only for a claimed tag; otherwise the output ends after
  // the first line.
  if (profile->claimed) {
    out += fmt::format("discoverable: {}\n",
                       profile->enabled ? "yes" : "no — nobody can send to you (`quarn tag enable`)");
    // enable sends no key; claim of the account's own tag registers a missing one.
    out += profile->has_key ? std::string("identity key: registered\n")
                            : fmt::format("identity key: NOT registered — peers cannot verify you (`quarn tag claim {}` "
                                          "re-registers it)\n",
                                          has_tag ? escape_unsafe_chars(*profile->tag) : std::string("<name>"));
  }
  write_stdout(out);
  co_return CommandResult();
}

asio::awaitable<CommandResult> run_suggest(const quarn::tag::TagClient& c, const cli::tag::Suggest& verb,
                                           Output output) {
  std::optional<std::string> base;
  // An empty base counts as none given, so the request then carries nullopt and not an empty
  // string.
  if (verb.base && !verb.base->empty()) base = *verb.base;
  auto list = co_await quarn::tag::suggest_tags(c, base);
  if (!list) co_return failed(list.error());
  std::string out;
  if (list->empty()) out = "(no suggestions — try `quarn tag check <name>`)\n";
  // One event per suggestion, so an empty list gives no event at all and only the text output says
  // that nothing was found.
  for (const auto& s : *list) {
    json::Object event;
    event.set("event", "suggestion");
    event.set("tag", s);
    output.event(event);
    out += fmt::format("@{}\n", escape_unsafe_chars(s));
  }
  if (!output.json()) write_stdout(out);
  co_return CommandResult();
}

asio::awaitable<CommandResult> run_check(const quarn::tag::TagClient& c, const cli::tag::Check& verb, Output output) {
  // The name is parsed before the hub is asked, so one that does not parse costs no request. The
  // parsed form is what the request, the event and the hints use.
  auto name = parse_tag_name_arg(verb.name);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto answer = co_await quarn::tag::check_tag(c, *name);
  if (!answer) co_return failed(answer.error());
  json::Object event;
  event.set("event", "check");
  event.set("available", answer->available);
  event.set("suggestions", text_list(answer->suggestions));
  event.set("tag", *name);
  output.event(event);
  if (output.json()) co_return CommandResult();
  std::string out;
  if (answer->available) {
    out = fmt::format("@{} is free — claim it with `quarn tag claim {}`\n", *name, *name);
  } else {
    out = fmt::format("@{} is taken\n", *name);
    // Without suggestions the "free instead" line is dropped whole.
    if (!answer->suggestions.empty()) {
      std::string joined;
      for (const auto& s : answer->suggestions) {
        // The separator goes in front of each name but the first: suggestions "ann" and "bo"
        // become "@ann, @bo".
        if (!joined.empty()) joined += ", ";
        joined += "@" + escape_unsafe_chars(s);
      }
      out += fmt::format("free instead: {}\n", joined);
    }
  }
  write_stdout(out);
  co_return CommandResult();
}

// The steps run from local to remote: the name is parsed, then the key is fetched, and only then
// is the tag claimed. A bad name therefore never touches the seed store, and a failing store
// leaves the tag unclaimed.
asio::awaitable<CommandResult> run_claim(const quarn::tag::TagClient& c, const cli::tag::Claim& verb, Output output) {
  auto name = parse_tag_name_arg(verb.name);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto key = co_await identity_public_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto profile = co_await quarn::tag::claim_tag(c, *name, *key);
  if (!profile) co_return failed(profile.error());
  json::Object event;
  event.set("event", "claimed");
  event.set("enabled", profile->enabled);
  event.set("hasKey", profile->has_key);
  // The event names the tag from the hub's reply, or null if the reply has none, while the text
  // line below uses the name that was asked for.
  event.set("tag", profile->tag ? json::Value(*profile->tag) : json::Value(nullptr));
  output.event(event);
  if (!output.json()) write_stdout(fmt::format("claimed @{} — people can send to you by name now.\n", *name));
  co_return CommandResult();
}

// The hub is asked first and its reply, not the `enabled` argument, is what gets stored and
// reported. If the hub refuses, the settings file is left untouched.
asio::awaitable<CommandResult> run_set_enabled(const quarn::tag::TagClient& c, bool enabled, Output output) {
  auto reply = co_await quarn::tag::set_tag_enabled(c, enabled);
  if (!reply) co_return failed(reply.error());
  // The hub holds the new value already; the shared settings file follows it.
  if (auto saved = change_stored_setting("tag_enabled", json::Value(reply->enabled)); !saved)
    co_return std::unexpected(std::move(saved.error()));
  // Reached only when both the hub's change and the local save succeeded, so the event stands for
  // both.
  json::Object event;
  event.set("event", "enabled");
  event.set("enabled", reply->enabled);
  output.event(event);
  if (!output.json())
    write_stdout(fmt::format("quarntag is {} (this rewrote the shared settings file — see `quarn config`)\n",
                             reply->enabled ? "ON" : "OFF"));
  co_return CommandResult();
}

}  // namespace quarn::cli::tagcmd

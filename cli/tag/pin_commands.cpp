// pins and pins forget: the local store of confirmed identity keys; neither contacts the hub.

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/relative_time.hpp"
#include "cli/shell/tag_args.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"
#include "tag/pins.hpp"

namespace quarn::cli::tagcmd {

namespace {

// The first 16 characters of the key and an ellipsis, however short the key is.
std::string key_prefix(std::string_view key) {
  std::size_t i = 0;
  for (int chars = 0; chars < 16 && i < key.size(); ++chars)
    if (next_code_point(key, i) < 0) ++i;
  return escape_unsafe_chars(key.substr(0, i)) + "…";
}

CommandResult list_pins(Output output) {
  const auto pins = quarn::tag::list_tag_pins();
  std::string out;
  if (pins.empty()) {
    out = "(no pinned identity keys yet)\n";
  } else {
    out = fmt::format("{} {} {} KEY\n", pad_right("TAG", 24), pad_right("STATE", 10), pad_right("VERIFIED", 14));
  }
  for (const auto& [tag, pin] : pins) {
    json::Object event;
    event.set("event", "pin");
    event.set("firstSeen", pin.first_seen);
    event.set("lastVerified", pin.last_verified);
    event.set("pubkey", pin.pubkey);
    event.set("tag", tag);
    event.set("verified", pin.verified);
    output.event(event);
    const std::string when = pin.verified ? format_relative_time(pin.last_verified) : std::string("—");
    out += fmt::format("@{} {} {} {}\n", pad_right(escape_unsafe_chars(tag), 23),
                       pad_right(pin.verified ? "verified" : "seen", 10), pad_right(when, 14), key_prefix(pin.pubkey));
  }
  if (!output.json()) write_stdout(out);
  return CommandResult();
}

CommandResult forget_pin(const cli::pins::Forget& verb, Output output) {
  auto tag = parse_tag_name_arg(verb.tag);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // A rewrite that failed leaves the pin in force: the user must hear of it.
  if (auto forgotten = quarn::tag::forget_pin(*tag); !forgotten) return std::unexpected(std::move(forgotten.error()));
  json::Object event;
  event.set("event", "pinForgotten");
  event.set("tag", *tag);
  output.event(event);
  if (!output.json())
    write_stdout(fmt::format(
        "forgot the pinned key for @{} — the next transfer with them stops for the code check again.\n", *tag));
  return CommandResult();
}

}  // namespace

CommandResult run_pins(const cli::tag::Pins& verb, Output output) {
  if (!verb.command) return list_pins(output);
  return forget_pin(std::get<cli::pins::Forget>(*verb.command), output);
}

}  // namespace quarn::cli::tagcmd

#include "cli/tag/tag_command.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "cli/tag/tag_services.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"

namespace quarn::cli {

namespace tagcmd {

Error tag_failure(const quarn::tag::TagError& error) {
  TagClientError::Kind kind = TagClientError::Kind::Other;
  if (error.variant == quarn::tag::TagError::Variant::NotSignedIn) kind = TagClientError::Kind::NotSignedIn;
  if (error.variant == quarn::tag::TagError::Variant::Unsupported) kind = TagClientError::Kind::NoDirectory;
  return Error(error.kind, tag_directory_missing(TagClientError{kind, error.display()}));
}

namespace {

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (next_code_point(text, i) < 0) ++i;
    ++chars;
  }
  return chars;
}

}  // namespace

std::string pad_right(std::string_view text, std::size_t width) {
  const std::size_t chars = char_count(text);
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t chars = char_count(text);
  std::string out(chars < width ? width - chars : 0, ' ');
  out += text;
  return out;
}

std::vector<std::string> body_lines(std::string_view body) {
  std::vector<std::string> lines;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(body);
      break;
    }
    std::string_view line = body.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    body.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace tagcmd

namespace {

namespace asio = boost::asio;
using quarn::tag::TagClient;

// Every request of a command asks the dispatcher's token source, so the sign-in client (or a
// test's source) decides which account speaks.
TagClient command_client(std::string_view signal_url) {
  TagClient c = quarn::tag::tag_client(signal_url);
  c.token = []() { return dispatch_services().access_token(); };
  return c;
}

std::optional<TagPin> pin_for_transfers(std::string_view tag) {
  auto pin = quarn::tag::tag_pin(tag);
  if (!pin) return std::nullopt;
  TagPin out;
  out.key = pin->pubkey;
  out.verified = pin->verified;
  out.first_seen = pin->first_seen > 0 ? static_cast<std::uint64_t>(pin->first_seen) : 0;
  if (pin->last_verified > 0) out.last_verified = static_cast<std::uint64_t>(pin->last_verified);
  return out;
}

// The services the transfer commands use, completing offers at the hub of `signal_url`, or without
// one at the hub the profile belongs to, looked up when an offer completes.
void install_services(std::optional<std::string> signal_url) {
  TagServices services;
  services.tag_pin = pin_for_transfers;
  services.record_tag_pin = [](std::string_view tag, std::string_view key, bool verified) {
    // The recorder reports nothing: an unrecordable pin only means the next transfer asks again.
    (void)quarn::tag::record_tag_pin(tag, key, verified);
  };
  services.complete_offer = [signal_url](std::string offer_id) -> asio::awaitable<std::expected<void, TagClientError>> {
    const TagClient c = command_client(signal_url ? *signal_url : profile_signal_url());
    auto done = co_await quarn::tag::complete_offer(c, offer_id);
    if (done) co_return std::expected<void, TagClientError>();
    TagClientError::Kind kind = TagClientError::Kind::Other;
    if (done.error().variant == quarn::tag::TagError::Variant::NotSignedIn) kind = TagClientError::Kind::NotSignedIn;
    if (done.error().variant == quarn::tag::TagError::Variant::Unsupported) kind = TagClientError::Kind::NoDirectory;
    if (quarn::tag::offer_not_open(done.error())) kind = TagClientError::Kind::NotOpen;
    co_return std::unexpected(TagClientError{kind, done.error().display()});
  };
  set_tag_services(std::move(services));
}

}  // namespace

asio::awaitable<CommandResult> run_tag_command(TagCommand command, std::string signal_url, CommandContext& ctx) {
  install_services(signal_url);
  const TagClient c = command_client(signal_url);
  using namespace tagcmd;
  const Output out = ctx.out();
  if (std::holds_alternative<tag::Me>(command)) co_return co_await run_me(c, out);
  if (auto* v = std::get_if<tag::Suggest>(&command)) co_return co_await run_suggest(c, *v, out);
  if (auto* v = std::get_if<tag::Check>(&command)) co_return co_await run_check(c, *v, out);
  if (auto* v = std::get_if<tag::Claim>(&command)) co_return co_await run_claim(c, *v, out);
  if (std::holds_alternative<tag::Enable>(command)) co_return co_await run_set_enabled(c, true, out);
  if (std::holds_alternative<tag::Disable>(command)) co_return co_await run_set_enabled(c, false, out);
  if (auto* v = std::get_if<tag::Contacts>(&command)) co_return co_await run_contacts_command(c, *v, out);
  if (auto* v = std::get_if<tag::Msg>(&command)) co_return co_await run_msg(c, *v, out);
  if (auto* v = std::get_if<tag::Log>(&command)) co_return co_await run_log(c, *v, out);
  if (auto* v = std::get_if<tag::Pins>(&command)) co_return run_pins(*v, out);
  if (auto* v = std::get_if<tag::Offers>(&command)) co_return co_await run_offers_command(c, *v, signal_url, ctx);
  if (auto* v = std::get_if<tag::Send>(&command)) co_return co_await tag_send_to_person(*v, c, signal_url, ctx);
  co_return co_await run_listen(c, std::get<tag::Listen>(command), signal_url, ctx);
}

void install_tag_command_arm() {
  register_command_arm<Tag>([](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    Tag& t = std::get<Tag>(ctx.cli.command);
    TagCommand command = t.command;
    std::string signal_url = t.signal;
    co_return co_await run_tag_command(std::move(command), std::move(signal_url), ctx);
  });
  set_profile_key_fetch([](std::string signal_url) { return fetch_profile_key(std::move(signal_url)); });
  install_services(std::nullopt);
}

}  // namespace quarn::cli

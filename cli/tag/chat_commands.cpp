// msg and log: short messages with one person.

#include <algorithm>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/relative_time.hpp"
#include "cli/shell/tag_args.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"
#include "signal/records/tag.hpp"
#include "tag/operations.hpp"

namespace quarn::cli::tagcmd {

asio::awaitable<CommandResult> run_msg(const quarn::tag::TagClient& c, const cli::tag::Msg& verb, Output output) {
  auto to = parse_tag_name_arg(verb.to);
  if (!to) co_return std::unexpected(std::move(to.error()));
  std::string joined;
  for (std::size_t i = 0; i < verb.text.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += verb.text[i];
  }
  const std::string body(trim_white_space(joined));
  if (body.empty()) co_return fail(ErrorKind::Invalid, "nothing to send — the message is empty");
  auto sent = co_await quarn::tag::send_message(c, *to, body);
  if (!sent) co_return failed(sent.error());
  json::Object event;
  event.set("event", "messageSent");
  event.set("id", sent->id);
  event.set("to", *to);
  event.set("ts", sent->ts);
  output.event(event);
  if (!output.json()) write_stdout(fmt::format("sent to @{}\n", *to));
  co_return CommandResult();
}

asio::awaitable<CommandResult> run_log(const quarn::tag::TagClient& c, const cli::tag::Log& verb, Output output) {
  auto peer = parse_tag_name_arg(verb.peer);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  const auto limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(verb.limit, 1, 200));
  auto messages = co_await quarn::tag::list_messages(c, *peer, std::nullopt, limit);
  if (!messages) co_return failed(messages.error());
  // The hub sends the newest first; a conversation reads oldest first.
  std::reverse(messages->begin(), messages->end());
  std::string out;
  if (messages->empty()) out = fmt::format("(no messages with @{})\n", *peer);
  for (const auto& m : *messages) {
    // The message as the hub wrote it, its sequence number left out and the peer named.
    json::Object event = records::chat_message_json(m);
    event.erase("seq");
    event.set("event", "message");
    event.set("peer", *peer);
    output.event(event);
    const std::string who = m.outgoing ? std::string("you") : "@" + *peer;
    out += fmt::format("{}  {}:\n", pad_left(format_relative_time(m.ts), 12), who);
    // Each line is escaped on its own, so a forged line stays indented as body text.
    for (const auto& line : body_lines(m.body)) out += fmt::format("      {}\n", escape_unsafe_chars(line));
  }
  if (!output.json()) write_stdout(out);
  co_return CommandResult();
}

}  // namespace quarn::cli::tagcmd

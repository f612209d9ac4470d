// offers: the listing of pending offers in both directions, and the answers to one of them.

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/shell/relative_time.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "tag/operations.hpp"

namespace quarn::cli::tagcmd {

// Serves both the offers listing and the listener, which is why it stands outside the unnamed
// namespace. The event carries every file, while the text shortens the list.
void print_incoming_offer(const quarn::tag::IncomingOffer& offer, Output output) {
  json::Array files;
  for (const auto& f : offer.files) {
    json::Object entry;
    entry.set("bytes", f.size);
    entry.set("name", f.name);
    files.emplace_back(std::move(entry));
  }
  json::Object event;
  event.set("dir", "in");
  event.set("event", "offer");
  event.set("expiresAt", offer.expires_at);
  event.set("files", std::move(files));
  event.set("from", offer.from);
  event.set("id", offer.id);
  event.set("isContact", offer.is_contact);
  event.set("totalBytes", offer.total_bytes);
  output.event(event);
  if (output.json()) return;

  std::string names;
  // At most four names are printed. With six files the text shows four, then ", +2 more", while
  // the count before them still says 6. With exactly four nothing is added.
  for (std::size_t i = 0; i < offer.files.size() && i < 4; ++i) {
    if (i > 0) names += ", ";
    names += escape_unsafe_chars(offer.files[i].name);
  }
  if (offer.files.size() > 4) names += fmt::format(", +{} more", offer.files.size() - 4);
  std::string out = fmt::format("in   {}  ← @{}{}  {} in {} file(s): {}\n", escape_unsafe_chars(offer.id),
                                escape_unsafe_chars(offer.from), offer.is_contact ? "" : "  (STRANGER)",
                                format_size(offer.total_bytes), offer.files.size(), names);
  // A missing or zero expiry is no expiry worth showing.
  if (offer.expires_at > 0) out += fmt::format("     expires {}\n", format_relative_time(offer.expires_at));
  write_stdout(out);
}

namespace {

// Incoming offers come first, then outgoing ones, each as its own event. An empty list gives no
// event, and the "no pending offers" line appears only in text output.
asio::awaitable<CommandResult> list_offers(const quarn::tag::TagClient& c, Output output) {
  auto offers = co_await quarn::tag::list_tag_offers(c);
  if (!offers) co_return failed(offers.error());
  if (offers->incoming.empty() && offers->outgoing.empty() && !output.json()) write_stdout("(no pending offers)\n");
  for (const auto& offer : offers->incoming) print_incoming_offer(offer, output);
  for (const auto& offer : offers->outgoing) {
    json::Object event;
    event.set("dir", "out");
    event.set("event", "offer");
    event.set("expiresAt", offer.expires_at);
    event.set("id", offer.id);
    event.set("state", offer.state);
    event.set("to", offer.to);
    event.set("totalBytes", offer.total_bytes);
    output.event(event);
    if (!output.json())
      write_stdout(fmt::format("out  {}  → @{}  {}  [{}]\n", escape_unsafe_chars(offer.id), escape_unsafe_chars(offer.to),
                               format_size(offer.total_bytes), escape_unsafe_chars(offer.state)));
  }
  co_return CommandResult();
}

// Only an incoming offer the hub lists can be accepted: one's own outgoing id is no such offer.
asio::awaitable<CommandResult> accept_offer(const quarn::tag::TagClient& c, const cli::offers::Accept& verb,
                                            const std::string& signal_url, CommandContext& ctx) {
  // The list is fetched again because the command line gives only an id, while accepting also
  // needs the sender and the key the hub holds for them.
  auto offers = co_await quarn::tag::list_tag_offers(c);
  if (!offers) co_return failed(offers.error());
  // Points into `offers`, which has to stay alive and unchanged until the accept below has
  // finished; as a local of this coroutine it does.
  const quarn::tag::IncomingOffer* found = nullptr;
  for (const auto& offer : offers->incoming)
    if (offer.id == verb.id) found = &offer;
  if (!found) co_return std::unexpected(Error(ErrorKind::NotFound, "no such pending offer (see `quarn tag offers`)"));
  // Left empty without an output option, and accept_tag_offer then falls back to the default
  // download directory.
  std::optional<std::filesystem::path> out;
  if (verb.out) out = std::filesystem::path(*verb.out);
  PersonTransferEnd received = co_await accept_tag_offer(*found, std::move(out), verb.conn, c, signal_url, ctx);
  // Only the result is passed on. The `identity_alarm` mark matters to a listener that would
  // otherwise carry on; this command ends either way, and the alarm's text is already the error's
  // message.
  co_return std::move(received.result);
}

// Serves two opposite directions: with `decline` true it refuses an offer from someone else,
// otherwise it withdraws one's own. The id goes to the hub without a look at the offer list, so an
// unknown one has to be refused there.
asio::awaitable<CommandResult> answer_offer(const quarn::tag::TagClient& c, const std::string& id, bool decline,
                                            Output output) {
  // Two statements, not a conditional over two co_awaits: g++ 12 frees the chosen result too early there.
  quarn::tag::TagResult<void> done;
  if (decline)
    done = co_await quarn::tag::decline_tag_offer(c, id);
  else
    done = co_await quarn::tag::cancel_tag_offer(c, id);
  // Exactly one branch has filled `done`, and a failure returns before the event, so an "offerOp"
  // event always means that the hub agreed.
  if (!done) co_return failed(done.error());
  json::Object event;
  event.set("event", "offerOp");
  event.set("id", id);
  event.set("op", decline ? "decline" : "cancel");
  output.event(event);
  if (!output.json())
    write_stdout(fmt::format("{} {}\n", decline ? "declined" : "canceled", escape_unsafe_chars(id)));
  co_return CommandResult();
}

}  // namespace

// No subcommand means the listing. Accept alone needs the signal address and the whole context,
// since it goes on to receive the files; the other two send a single request.
asio::awaitable<CommandResult> run_offers_command(const quarn::tag::TagClient& c, const cli::tag::Offers& verb,
                                                 const std::string& signal_url, CommandContext& ctx) {
  const Output output = ctx.out();
  if (!verb.command) co_return co_await list_offers(c, output);
  // get_if returns null for another alternative, so the tests fall through in turn. The last line
  // takes Cancel for granted: std::get throws std::bad_variant_access for anything else, so a
  // further alternative needs its own test before it.
  if (auto* v = std::get_if<cli::offers::Accept>(&*verb.command)) co_return co_await accept_offer(c, *v, signal_url, ctx);
  if (auto* v = std::get_if<cli::offers::Decline>(&*verb.command))
    co_return co_await answer_offer(c, v->id, true, output);
  co_return co_await answer_offer(c, std::get<cli::offers::Cancel>(*verb.command).id, false, output);
}

}  // namespace quarn::cli::tagcmd

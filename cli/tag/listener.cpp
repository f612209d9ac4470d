// `quarn tag listen`: the headless receiver. It lists what is pending, then follows the account's
// inbox, printing one line per event and receiving offers from trusted contacts when asked to;
// a lost inbox is opened again after a growing pause.

#include <array>
#include <system_error>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/sas_prompt.hpp"
#include "cli/tag/identity_alarm.hpp"
#include "cli/tag/person_seams.hpp"
#include "cli/tag/tag_services.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "tag/operations.hpp"

namespace quarn::cli::tagcmd {

namespace fs = std::filesystem;

namespace {

// Indexed by the attempt counter without a bounds check; next_delay keeps that counter inside the
// table.
constexpr std::array<std::chrono::milliseconds, 5> RECONNECT_DELAYS = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30)};

// The pause before the next opening; the attempt counter then goes up, to the last delay at most.
std::chrono::milliseconds next_delay(std::size_t& attempt) {
  const std::chrono::milliseconds delay = RECONNECT_DELAYS[attempt];
  // Starting from 0 the pauses are 1, 2, 5, 15 and 30 seconds. At index 4 the minimum of 5 and 4
  // is 4 again, so each later pause stays at 30.
  attempt = std::min(attempt + 1, RECONNECT_DELAYS.size() - 1);
  return delay;
}

// Nobody can answer a prompt on an input that is not a terminal, unless --yes answers it.
bool unattended(const ListenerOffer& l) { return !l.assume_yes && !person_seams().input_is_terminal(); }

// `why` is set directly behind "automatically", so it is either empty or starts with its own
// space.
void print_not_accepted(Output output, const quarn::tag::IncomingOffer& offer, std::string_view why) {
  if (!output.json())
    write_stdout(fmt::format("     not accepted automatically{} — `quarn tag offers accept {}`\n", why,
                             escape_unsafe_chars(offer.id)));
}

void print_event(Output output, const TagEvent& e) {
  json::Object event;
  event.set("event", "tagEvent");
  event.set("from", e.from);
  event.set("id", e.id);
  event.set("kind", e.kind);
  event.set("replay", e.replay);
  event.set("ts", e.ts);
  output.event(event);
  if (output.json()) return;
  const std::string from = escape_unsafe_chars(e.from);
  const std::string id = escape_unsafe_chars(e.id);
  // Stays empty for a kind without a text below, and then nothing is printed. An offer is such a
  // kind: handle_listener_offer prints its details.
  std::string line;
  if (e.kind == TAG_MESSAGE) line = fmt::format("@{}: {}", from, escape_unsafe_chars(e.body));
  if (e.kind == TAG_OFFER_DECLINED) line = fmt::format("@{} declined offer {}", from, id);
  if (e.kind == TAG_OFFER_CANCELED) line = fmt::format("@{} canceled offer {}", from, id);
  if (e.kind == TAG_CONTACT_REQUEST)
    line = fmt::format("@{} wants to be a contact — `quarn tag contacts accept @{}`", from, from);
  if (e.kind == TAG_MESSAGE_DELETED) line = fmt::format("@{} deleted a message", from);
  if (e.kind == TAG_CONTACT_ACCEPTED) line = fmt::format("@{} accepted your contact request", from);
  if (!line.empty()) write_stdout(line + "\n");
}

// An "offer" event: the offer as the hub lists it now, handled once.
asio::awaitable<Result<void>> on_offer_event(const TagEvent& e, const ListenerOffer& l) {
  const Output output = l.ctx->out();
  auto offers = co_await quarn::tag::list_tag_offers(*l.client);
  // A list that cannot be read is reported and counted as handled, because an error returned from
  // here would end the listener.
  if (!offers) {
    write_stderr(fmt::format("could not read the offer list: {}\n", tag_failure(offers.error()).message));
    co_return Result<void>();
  }
  for (const auto& offer : offers->incoming) {
    // The event supplies only the id; sender, files and key come from the fresh list, so the
    // decision rests on what the hub holds now.
    if (offer.id != e.id) continue;
    auto handling = handle_listener_offer(offer, l);
    co_return co_await std::move(handling);
  }
  // An offer this run has already dealt with may well be gone from the list, so the notice is kept
  // for ids not in `finished`.
  if (!l.finished->contains(e.id) && !output.json())
    write_stdout(fmt::format("offer {} is no longer pending\n", escape_unsafe_chars(e.id)));
  co_return Result<void>();
}

}  // namespace

// Shared by the pending list at the start and the live events. Its errors are identity alarms
// only, and each ends the listener; every other outcome returns success so that listening goes on.
asio::awaitable<Result<void>> handle_listener_offer(const quarn::tag::IncomingOffer& offer, const ListenerOffer& l) {
  // Stands before the printing, so an offer seen in the first list and again as an event is shown
  // and handled once.
  if (l.finished->contains(offer.id)) co_return Result<void>();
  const Output output = l.ctx->out();
  print_incoming_offer(offer, output);
  // A stranger's offer is never accepted here, even with auto-accept on. The reason is added only
  // for strangers; with auto-accept off, a contact's offer gets the bare hint.
  if (!l.auto_accept || !offer.is_contact) {
    l.finished->insert(offer.id);
    print_not_accepted(output, offer, offer.is_contact ? "" : " (not a trusted contact)");
    co_return Result<void>();
  }
  if (unattended(l)) {
    // Only a person verified before may pass without anybody at the keyboard.
    const bool required = sas_verification_required(l.ctx->security, false);
    const SasVerdict verdict = sas_verdict(quarn::cli::tag_pin(offer.from), offer.from_key, required);
    // A changed key is tested first and ends the listener. Any other verdict short of
    // VerifiedByPin merely leaves this offer to be accepted by hand.
    if (verdict == SasVerdict::KeyChanged)
      co_return std::unexpected(Error(ErrorKind::Auth, tag_identity_alarm(offer.from, true)));
    if (verdict != SasVerdict::VerifiedByPin) {
      l.finished->insert(offer.id);
      print_not_accepted(output, offer, " (identity not verified yet)");
      co_return Result<void>();
    }
  }
  auto accepting = accept_tag_offer(offer, l.out, l.conn, *l.client, l.signal_url, *l.ctx);
  PersonTransferEnd received = co_await std::move(accepting);
  // Only a completed transfer marks the id. After an ordinary failure it stays unmarked, so a
  // later event for the same offer tries again if the hub still lists it.
  if (received.result) {
    l.finished->insert(offer.id);
    co_return Result<void>();
  }
  if (received.identity_alarm) co_return std::unexpected(std::move(received.result.error()));
  write_stderr(fmt::format("transfer from @{} failed: {}\n", escape_unsafe_chars(offer.from),
                           received.result.error().message));
  co_return Result<void>();
}

// Checks everything that could spoil a later transfer first: a claimed tag, the output directory
// and the identity key. Then it works through the pending offers, and only after that opens the
// inbox. A hidden tag draws a warning but does not stop it.
asio::awaitable<CommandResult> run_listen(const quarn::tag::TagClient& c, const cli::tag::Listen& verb,
                                          const std::string& signal_url, CommandContext& ctx) {
  const Output output = ctx.out();
  auto profile = co_await quarn::tag::fetch_tag_profile(c);
  if (!profile) co_return failed(profile.error());
  if (!profile->claimed || !profile->tag)
    co_return std::unexpected(Error(ErrorKind::NotFound, "no @tag claimed — run `quarn tag claim <name>` first"));
  const std::string tag = *profile->tag;
  if (!profile->enabled)
    write_stderr(fmt::format("warning: @{} is hidden — nobody can offer you files (`quarn tag enable`)\n",
                             escape_unsafe_chars(tag)));
  std::error_code ec;
  // A directory that already exists sets no error here.
  fs::create_directories(verb.out, ec);
  if (ec) co_return std::unexpected(Error(ErrorKind::Io, fmt::format("--out {}: {}", escape_unsafe_chars(verb.out), ec.message())));
  if (auto installed = co_await install_identity_key(); !installed)
    co_return std::unexpected(std::move(installed.error()));

  json::Object listening;
  listening.set("autoAccept", verb.auto_accept_contacts);
  listening.set("event", "listening");
  listening.set("out", verb.out);
  listening.set("tag", tag);
  output.event(listening);
  if (!output.json())
    write_stderr(fmt::format("listening as @{} — saving into {}{}\n", escape_unsafe_chars(tag),
                             escape_unsafe_chars(verb.out),
                             verb.auto_accept_contacts ? ", auto-accepting offers from trusted contacts" : ""));

  ListenerOffer l;
  // One set for the whole run, shared through the pointer, so ids finished in the first pass are
  // still known after any number of reconnects.
  l.finished = std::make_shared<std::set<std::string>>();
  l.auto_accept = verb.auto_accept_contacts;
  l.assume_yes = ctx.cli.assume_yes;
  l.out = fs::path(verb.out);
  l.conn = verb.conn;
  // Plain pointers to the caller's objects, here and for `ctx` below: both must outlive this
  // coroutine.
  l.client = &c;
  l.signal_url = signal_url;
  l.ctx = &ctx;

  auto pending = co_await quarn::tag::list_tag_offers(c);
  if (!pending) co_return failed(pending.error());
  for (const auto& offer : pending->incoming) {
    auto handling = handle_listener_offer(offer, l);
    // An alarm raised by a pending offer ends the command before the inbox is ever opened.
    if (auto handled = co_await std::move(handling); !handled) co_return std::unexpected(std::move(handled.error()));
  }

  const PersonSeams seams = person_seams();
  std::size_t attempt = 0;
  // There is no normal way out of this loop: it ends with the error of a failed pause or of an
  // identity alarm.
  for (;;) {
    auto opening = seams.open_inbox(signal_url);
    auto opened = co_await std::move(opening);
    if (!opened) {
      write_stderr(fmt::format("inbox: {}\n", escape_unsafe_chars(opened.error().message)));
      auto sleeping = seams.sleep(next_delay(attempt));
      if (auto slept = co_await std::move(sleeping); !slept) co_return std::unexpected(std::move(slept.error()));
      continue;
    }
    // A successful opening starts the pauses over: after a connection is lost the first wait is 1
    // second, and if the next opening fails the wait is 2.
    attempt = 0;
    if (!output.json()) write_stderr("inbox connected\n");
    for (;;) {
      auto next = opened->next();
      std::optional<TagEvent> event = co_await std::move(next);
      // No event means that the inbox is lost; the outer loop then pauses and opens a new one.
      if (!event) break;
      print_event(output, *event);
      if (event->kind != TAG_OFFER) continue;
      auto handling = on_offer_event(*event, l);
      if (auto handled = co_await std::move(handling); !handled) co_return std::unexpected(std::move(handled.error()));
    }
    if (!output.json()) write_stderr("inbox disconnected — reconnecting…\n");
    auto sleeping = seams.sleep(next_delay(attempt));
    if (auto slept = co_await std::move(sleeping); !slept) co_return std::unexpected(std::move(slept.error()));
  }
}

}  // namespace quarn::cli::tagcmd

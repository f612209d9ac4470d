// Accepting an offer from a person: the sender's key against the pin, this machine's identity key,
// the hub's accept, and the receive in the room the hub opened.

#include <fmt/core.h>

#include "cli/commands/receive.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/tag_args.hpp"
#include "cli/tag/identity_alarm.hpp"
#include "cli/tag/tag_services.hpp"
#include "cli/tag/tag_verbs.hpp"
#include "core/display_text.hpp"
#include "core/identity.hpp"
#include "core/runtime.hpp"
#include "core/userdirs.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "tag/seed.hpp"

namespace quarn::cli::tagcmd {

asio::awaitable<Result<void>> install_identity_key() {
  // The credential store may block on its daemon: never on a runtime worker. The outer result is
  // the blocking step's (work that ended without a result), the inner one the store's.
  auto ran = co_await spawn_blocking(
      [] { return Result<Result<Ed25519Seed>>(std::in_place, quarn::tag::ensure_tag_seed()); }, "identity key",
      ErrorKind::Other);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  Result<Ed25519Seed>& seed = *ran;
  if (!seed) {
    co_return fail(seed.error().kind,
                   fmt::format("identity key unavailable: {}\n  quarntag needs your OS keychain (on a headless Linux "
                               "box: install and unlock gnome-keyring). Without it the peer sees a transfer with no "
                               "identity at all.",
                               seed.error().message));
  }
  set_identity_seed(*seed);
  co_return Result<void>();
}

asio::awaitable<PersonTransferEnd> accept_tag_offer(const quarn::tag::IncomingOffer& offer,
                                                    std::optional<std::filesystem::path> out, const TagConnArgs& conn,
                                                    const quarn::tag::TagClient& c, const std::string& signal_url,
                                                    CommandContext& ctx) {
  // A key the hub holds now that differs from the one pinned here stops everything unsent.
  if (offer.from_key) {
    if (auto pin = quarn::tag::tag_pin(offer.from); pin && pin->pubkey != *offer.from_key)
      co_return identity_alarm_end(tag_identity_alarm(offer.from, true));
  }
  if (auto installed = co_await install_identity_key(); !installed)
    co_return PersonTransferEnd{std::unexpected(std::move(installed.error()))};

  auto accepted = co_await quarn::tag::accept_tag_offer(c, offer.id, false);
  if (!accepted) co_return PersonTransferEnd{failed(accepted.error())};
  if (!accepted->sender_online)
    write_stderr(fmt::format("@{} is offline — the transfer starts when they come back\n",
                             escape_unsafe_chars(offer.from)));

  // The dispatcher's transfer set-up made the session's certificate before any tag verb ran.
  if (!ctx.identity)
    co_return PersonTransferEnd{std::unexpected(Error(ErrorKind::Other, "identity key: no session certificate"))};
  const std::filesystem::path destination = out ? *out : std::filesystem::path(default_download_dir());
  TagConnectOptions options = tag_connect_options(accepted->room, conn, signal_url);
  AcceptedOffer accepted_offer{accepted->room, offer.from, offer.id};
  co_return co_await receive_tag_offer(std::move(accepted_offer), destination, std::move(options.conn), *ctx.identity,
                                          ctx.out(), ctx.security, ctx.ask);
}

}  // namespace quarn::cli::tagcmd

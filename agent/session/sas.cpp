#include "agent/session/sas.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/doorbell.hpp"
#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "transport/data_conn.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {
namespace {

using SasKey = std::tuple<std::string, std::string_view, std::string>;

struct ConfirmedSet {
  std::shared_mutex mutex;
  std::set<SasKey> keys;
};

ConfirmedSet& confirmed_set() {
  static ConfirmedSet set;
  return set;
}

std::string_view role_word(std::uint8_t role) { return role == SAS_ROLE_SENDER ? "sending" : "receiving"; }

SasKey key_of(const std::string& room_code, std::uint8_t role, const std::string& fingerprint) {
  return {room_code, role_word(role), fingerprint};
}

}  // namespace

bool sas_blocks(SecurityProfile profile, bool peer_require_verify) {
  switch (profile) {
    case SecurityProfile::Simple: return false;
    case SecurityProfile::Standard: return peer_require_verify;
    case SecurityProfile::Paranoid: return true;
  }
  return true;
}

bool sas_confirmed(const std::string& room_code, std::uint8_t role, const std::string& peer_fingerprint) {
  auto& set = confirmed_set();
  std::shared_lock lock(set.mutex);
  return set.keys.contains(key_of(room_code, role, peer_fingerprint));
}

boost::asio::awaitable<bool> confirm_sas_via(SasPrompt prompt, SecurityOptions security, SasHandler handler) {
  // A room opened through an identity-tag offer ("t#...") always asks, whatever the profile.
  const bool tag_room = prompt.room_code.starts_with("t#");
  const bool required = security.verification_required();
  if (!required && !tag_room && !sas_blocks(security.profile, prompt.peer_require_verify != 0)) co_return true;

  if (sas_confirmed(prompt.room_code, prompt.role, prompt.peer_fingerprint)) co_return true;

  SasKey key = key_of(prompt.room_code, prompt.role, prompt.peer_fingerprint);
  if (!handler) co_return false;
  prompt.security = security;
  auto answer = std::optional<boost::asio::awaitable<bool>>(handler(std::move(prompt)));
  const bool confirmed = co_await std::move(*answer);
  if (confirmed) {
    auto& set = confirmed_set();
    std::unique_lock lock(set.mutex);
    set.keys.insert(std::move(key));
  }
  co_return confirmed;
}

SasHandler sas_step(SecurityOptions security, SasHandler handler) {
  return [security, handler = std::move(handler)](SasPrompt prompt) {
    return confirm_sas_via(std::move(prompt), security, handler);
  };
}

boost::asio::awaitable<Result<bool>> confirm_while_open(boost::asio::awaitable<bool> confirming, const DataConn* conn) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!conn) co_return co_await std::move(confirming);
  struct Answer {
    std::mutex mutex;
    std::optional<bool> confirmed;
    Doorbell bell;
  };
  auto answer = std::make_shared<Answer>();
  // A terminal prompt reads on the blocking pool and cannot be cancelled, so it runs on its own and
  // leaves its answer here; only the wait for that answer takes part in the race. When the
  // connection ends first the prompt is told so (a terminal cancellation, emitted on its strand),
  // so a window's question goes away instead of waiting for an answer nobody needs.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto stop = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(
      strand,
      [](std::shared_ptr<Answer> a, boost::asio::awaitable<bool> op) -> boost::asio::awaitable<void> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        const bool confirmed = co_await std::move(op);
        {
          std::lock_guard lock(a->mutex);
          a->confirmed = confirmed;
        }
        a->bell.ring();
      }(answer, std::move(confirming)),
      boost::asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  auto answered = [](std::shared_ptr<Answer> a) -> boost::asio::awaitable<bool> {
    for (;;) {
      {
        std::lock_guard lock(a->mutex);
        if (a->confirmed) co_return *a->confirmed;
      }
      if (!co_await a->bell.wait()) co_return false;
    }
  };
  // On one strand: a raw race on the pool's threads can have its side end while the other is armed.
  auto race = on_strand(answered(answer) || conn->closed());
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::get<0>(first);
  boost::asio::post(strand, [stop] { stop->emit(boost::asio::cancellation_type::terminal); });
  {
    // A "no" given as the close came in (often the peer's own answer to the same code) is this
    // side's refusal, and is reported as one.
    std::lock_guard lock(answer->mutex);
    if (answer->confirmed == false) co_return false;
  }

  // The peer's close text names a declined code. The connection keeps it (a bonded one on its
  // control connection: its stream calls only say the subflows are closed); on one that keeps
  // none the next stream call fails with it.
  Error error{ErrorKind::Closed, "connection ended"};
  if (auto closed = conn->close_error()) {
    error = std::move(*closed);
  } else {
    auto probe = co_await conn->open_uni();
    if (!probe) error = std::move(probe.error());
  }
  error.kind = ErrorKind::Closed;
  error.message = fmt::format("the connection ended before the security code was confirmed ({})", error.message);
  co_return std::unexpected(std::move(error));
}

std::string sas_abort_message(std::uint8_t role, bool asked) {
  const std::string_view word = role == SAS_ROLE_SENDER ? "send" : "receive";
  if (!asked)
    return fmt::format(
        "aborted {}: no SAS confirmation handler is configured, so the security code could not be verified — "
        "refusing to transfer (this is a fail-closed safety check)",
        word);
  return fmt::format(
      "aborted {}: the security code (SAS) was not confirmed — if the two codes differ, a man-in-the-middle is "
      "relaying your transfer",
      word);
}

}  // namespace quarn

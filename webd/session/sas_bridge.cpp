/*
 * Turns a transfer's security-code prompt into a yes or no. The handler looks up the peer's tag
 * for the room, weighs the presented key against the pin, and either accepts at once or registers
 * an answer channel under a fresh id and broadcasts a question. The HTTP handler takes that
 * channel out of the shared pending map and pushes the page's choice into it, which wakes the
 * waiting transfer. Both sides touch the map only under its lock, and silence, a closed channel or
 * a timeout counts as no.
 */
#include "core/on_strand.hpp"
#include "webd/session/sas_bridge.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/digest.hpp"
#include "core/httpd/reply.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "tag/pins.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/records/requests.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// The id is the sole link between a question and its answer: 16 random bytes, written as 32 hex
// characters.
std::string make_confirm_id() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // With as_tuple a cancelled wait completes with an error code instead of throwing, so losing the
  // race against an answer ends quietly.
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(waited);
}

// The peer's tag in a person-to-person room: the one expected in this very room, never another
// room's.
asio::awaitable<std::optional<std::string>> peer_tag_for(std::shared_ptr<TagState> tag, const std::string& room) {
  if (!room.starts_with("t#") || !tag) co_return std::nullopt;
  auto guard = co_await tag->lock.lock();
  if (!guard) co_return std::nullopt;
  // An expected peer recorded for the room wins over the current tag session, which counts only if
  // it belongs to the same room.
  if (const auto it = tag->expected_peer.find(room); it != tag->expected_peer.end()) co_return it->second;
  if (tag->tag_session && tag->tag_session->room_code == room) co_return tag->tag_session->peer_tag;
  co_return std::nullopt;
}

asio::awaitable<void> mark_tag_session_verified(std::shared_ptr<TagState> tag, const std::string& room) {
  auto guard = co_await tag->lock.lock();
  // The room is compared again under the lock, because the tag session may have changed since the
  // tag was looked up.
  if (guard && tag->tag_session && tag->tag_session->room_code == room) tag->tag_session->verified = true;
}

// Pin failures are the pin file's to report; the answer stands.
asio::awaitable<void> pin_key(std::string tag, std::string key) {
  auto pinning = spawn_blocking([tag = std::move(tag), key = std::move(key)] { return tag::record_verified_pin(tag, key); });
  (void)co_await std::move(pinning);
}

ProgressEvent question(const SasPrompt& prompt, const std::string& confirm_id, const std::optional<std::string>& tag,
                       KeyVerdict verdict) {
  ProgressEvent e;
  // The record carries the confirmation id in the transfer id field too, not the id of the
  // transfer that asked.
  e.transfer_id = confirm_id;
  e.role = prompt.role == SAS_ROLE_SENDER ? "sending" : "receiving";
  e.state = "sasConfirm";
  e.sas = prompt.sas;
  e.confirm_id = confirm_id;
  e.relay_limited = prompt.relayed != 0;
  if (tag) e.peer_tag = *tag;
  e.first_time = verdict == KeyVerdict::FirstTime;
  e.key_changed = verdict == KeyVerdict::KeyChanged;
  e.key_missing = verdict == KeyVerdict::KeyMissing;
  return e;
}

struct Bridge {
  AppState state;
  SasBridgeSeams seams;

  asio::awaitable<bool> ask(SasPrompt prompt) {
    // A transfer that stops waiting (its connection closed, its task ended) cancels this; the
    // entry is still removed below, so no answer outlives its question.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto tag = co_await peer_tag_for(state.tag, prompt.room_code);
    // The transfer's own level and switch: the settings may have changed since it started.
    const bool blocks =
        prompt.security.verification_required() || sas_blocks(prompt.security.profile, prompt.peer_require_verify != 0);
    // Without a tag there is no pin to compare, so the verdict stays Ask.
    KeyVerdict verdict = KeyVerdict::Ask;
    if (tag) {
      auto reading = spawn_blocking([t = *tag]() -> Result<std::optional<tag::Pin>> { return tag::tag_pin(t); });
      auto read = co_await std::move(reading);
      // A pin that can't be read counts as no pin: a presented key then gives FirstTime and the
      // page is asked.
      const std::optional<tag::Pin> pin = read ? std::move(*read) : std::nullopt;
      verdict = key_verdict(prompt.identity_binding, pin ? std::optional(pin->pubkey) : std::nullopt,
                            pin && pin->verified, blocks);
    }
    // Confirm arises only with a tag and a presented key, so both dereferences below hold.
    if (verdict == KeyVerdict::Confirm) {
      co_await pin_key(*tag, *prompt.identity_binding);
      co_await mark_tag_session_verified(state.tag, prompt.room_code);
      co_return true;
    }

    const std::string id = make_confirm_id();
    EventChannel<bool> answer;
    {
      auto guard = co_await state.sas_pending->lock.lock();
      // Registered before the broadcast; otherwise a quick answer could arrive before its entry
      // exists and get a 404.
      state.sas_pending->value[id] = answer.sender();
    }
    broadcast_event(state, question(prompt, id, tag, verdict));

    using namespace asio::experimental::awaitable_operators;
    auto waiting = answer.next();
    auto expiry = seams.sleep(SAS_ANSWER_WAIT);
    // Whichever finishes first cancels the other; index 0 is the answer, index 1 the expiry, which
    // leaves accepted false.
    auto first = co_await on_strand(std::move(waiting) || std::move(expiry));
    bool accepted = false;
    if (first.index() == 0) accepted = std::get<0>(first).value_or(false);
    {
      auto guard = co_await state.sas_pending->lock.lock();
      // Does nothing when the page answered, since post_confirm_sas has already removed the entry;
      // it matters after expiry or cancellation.
      state.sas_pending->value.erase(id);
    }
    if (accepted && prompt.identity_binding && tag) co_await pin_key(*tag, *prompt.identity_binding);
    co_return accepted;
  }
};

}  // namespace

// A differing key is reported before the pin's verified flag is looked at: pinned "A" against
// presented "B" is KeyChanged either way. With "A" on both sides, an unverified pin gives
// FirstTime, and a verified one gives Ask if blocks is set, else Confirm.
KeyVerdict key_verdict(const std::optional<std::string>& peer_key, const std::optional<std::string>& pinned_key,
                       bool pin_verified, bool blocks) {
  if (peer_key) {
    if (!pinned_key) return KeyVerdict::FirstTime;
    if (*pinned_key != *peer_key) return KeyVerdict::KeyChanged;
    if (!pin_verified) return KeyVerdict::FirstTime;
    return blocks ? KeyVerdict::Ask : KeyVerdict::Confirm;
  }
  // An unverified pin is no ground to expect a key, so its absence gives a plain Ask.
  if (pinned_key && pin_verified) return KeyVerdict::KeyMissing;
  return KeyVerdict::Ask;
}

SasHandler web_sas_handler(const AppState& state, SasBridgeSeams seams) {
  if (!seams.sleep) seams.sleep = timer_sleep;
  auto bridge = std::make_shared<Bridge>(Bridge{state, std::move(seams)});
  // The coroutine reads bridge from the closure, so the handler must outlive each call it has
  // started.
  return [bridge](SasPrompt prompt) -> asio::awaitable<bool> {
    auto asking = bridge->ask(std::move(prompt));
    co_return co_await std::move(asking);
  };
}

asio::awaitable<void> post_confirm_sas(WebRequest& req) {
  auto body = co_await read_json_body<records::ConfirmSasReq>(req);
  if (!body) {
    co_await req.respond(std::move(body.error()));
    co_return;
  }
  // Checked before the pending map is touched, so a refused request leaves the question open.
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  std::optional<SasAnswer> answer;
  {
    auto guard = co_await req.state.sas_pending->lock.lock();
    auto& pending = req.state.sas_pending->value;
    if (auto it = pending.find(body->confirm_id); it != pending.end()) {
      // Moving the sender out and erasing the entry under one lock lets an id be answered once; a
      // repeated request finds nothing and gets the 404.
      answer = std::move(it->second);
      pending.erase(it);
    }
  }
  if (!answer) {
    co_await req.respond(httpd::plain_text_reply(404, "no pending SAS confirmation"));
    co_return;
  }
  answer->push(body->accept);  // nobody waits any more: dropped
  co_await req.respond(httpd::empty_reply(httpd::http::status::ok));
}

}  // namespace quarn::webd

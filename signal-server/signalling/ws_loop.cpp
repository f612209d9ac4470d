// One signalling session at the hub: set-up, the loop that reads, budgets, decodes and dispatches
// the client's messages, the writer task that alone writes to the socket, and the teardown.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "signal-server/signalling/detail/ws.hpp"
#include "signal-server/signalling/detail/ws_burst.hpp"
#include "signal-server/signalling/forward.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/join.hpp"
#include "signal-server/signalling/limits_record.hpp"
#include "signal-server/signalling/room.hpp"
#include "signal-server/store/store.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal/limits.hpp"
#include "signal/offer.hpp"

namespace quarn::hub {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Everything below runs on the session's strand, so a timer that never expires serves as a wake-up:
// the other side cancels it. It costs no allocation while nobody waits, where a channel or a wait
// on two things at once costs several for the whole life of an idle session.
void arm(asio::steady_timer& t) { t.expires_at(asio::steady_timer::time_point::max()); }

struct InEvent {
  enum class Kind : std::uint8_t { Text, Binary, End };
  Kind kind = Kind::End;
  std::string bytes;
};

// The reader hands one message at a time to the loop.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : wake_loop(ex), wake_reader(ex) {}
  std::optional<InEvent> slot;
  bool handled = true;              // the loop is done with the last message: read the next
  asio::steady_timer wake_loop;     // the loop's wait: cancelled when the slot is filled
  asio::steady_timer wake_reader;   // the reader's wait: cancelled when the message is handled
  bool stopped = false;
  // The loop waits with nothing in hand: the reader may relay a binary message to the peer itself.
  bool parked = false;
  WsSession* session = nullptr;  // the loop's, while it runs

  void hand_over(InEvent ev) {
    slot = std::move(ev);
    handled = false;
    wake_loop.cancel();
  }
};

struct WriterDone {
  explicit WriterDone(const asio::any_io_executor& ex) : wake(ex) {}
  bool finished = false;
  asio::steady_timer wake;  // the teardown's wait: cancelled when the writer finishes
};

// Each message leaves the read buffer as one owned copy, which is the only copy a relayed message
// gets on its way to the peer. Between messages the reader waits with a one-byte buffer, so an
// idle session holds no read buffer of its own (a read of a whole message would first make room
// for a full TCP frame). A session relaying data reads whole messages into the buffer it keeps:
// one read each instead of two.
asio::awaitable<void> read_pump(std::shared_ptr<WsStream> ws, std::shared_ptr<Inbox> inbox) {
  boost::beast::flat_buffer buffer;
  bool relaying = false;  // the last message was relayed data
  while (true) {
    buffer.clear();
    boost::system::error_code ec;
    if (relaying) {
      auto [whole_ec, whole_n] = co_await ws->async_read(buffer, as_result);
      (void)whole_n;
      ec = whole_ec;
    } else {
      buffer.shrink_to_fit();
      auto [first_ec, n] = co_await ws->async_read_some(buffer, 1, as_result);
      (void)n;
      ec = first_ec;
      if (!ec && !ws->is_message_done()) {
        auto [rest_ec, rest_n] = co_await ws->async_read(buffer, as_result);
        (void)rest_n;
        ec = rest_ec;
      }
    }
    relaying = false;
    if (inbox->stopped) co_return;
    if (ec) {
      inbox->hand_over(InEvent{});
      co_return;
    }
    const auto kind = ws->got_text() ? InEvent::Kind::Text : InEvent::Kind::Binary;
    // Relayed data goes on from here while the loop is idle: the two hand-overs between the tasks
    // (each a wake-up of another thread) held a relaying session to a few thousand messages a second.
    if (kind == InEvent::Kind::Binary && inbox->parked && inbox->session) {
      if (inbox->session->joined_code) {
        auto relay = handle_relay_binary(*inbox->session, boost::beast::buffers_to_string(buffer.data()));
        co_await std::move(relay);
      }
      relaying = true;
      continue;
    }
    inbox->hand_over(InEvent{kind, boost::beast::buffers_to_string(buffer.data())});
    while (!inbox->handled && !inbox->stopped) {
      arm(inbox->wake_reader);
      auto [wait_ec] = co_await inbox->wake_reader.async_wait(as_result);
      (void)wait_ec;
    }
    if (inbox->stopped) co_return;
  }
}

// Sends the queued frames in order, each burst of them in one write straight to the socket layer
// (which keeps it whole beside the library's own control frames); once the queue has ended, the
// WebSocket has started closing or a send fails, closes the WebSocket (when the client closed
// first, the library has answered its Close already and this close just fails).
asio::awaitable<void> ws_send_loop(std::shared_ptr<WsStream> ws, OutboundReceiver rx, std::shared_ptr<WriterDone> done) {
  WsBurst burst;
  while (true) {
    const auto frames = co_await rx.next_burst();
    if (frames.empty() || !ws->is_open()) break;
    // One call for the whole burst: the layer keeps a call's bytes together, where a composed write
    // on top would hand it pieces that a pong could land between.
    auto [ec, n] = co_await ws->next_layer().async_write_some(burst.lay_out(frames), as_result);
    (void)n;
    rx.burst_written();
    burst.clear();
    if (ec) break;
  }
  auto [close_ec] = co_await ws->async_close(websocket::close_reason{}, as_result);
  (void)close_ec;
  done->finished = true;
  done->wake.cancel();
}

std::string_view or_unknown(const std::optional<std::string>& s) { return s ? std::string_view(*s) : "?"; }

std::string user_log_id(const std::optional<std::string>& sub) { return sub ? short_hash_hex(*sub) : "-"; }

asio::awaitable<void> forward_text(WsSession& s, std::string text) {
  const std::string code = *s.joined_code;
  OutFrame frame = OutFrame::text(std::move(text));
  co_await forward_to_peer(s.hub(), code, opposite(s.role), std::move(frame));
}

asio::awaitable<Flow> dispatch(WsSession& s, const Envelope& env, std::string text) {
  switch (env.type) {
    case MsgKind::Join: co_return co_await handle_join(s, env);
    case MsgKind::Offer:
    case MsgKind::Answer:
      if (!s.joined_code) co_return Flow::Continue;
      if (auto offer = decode_offer(env.payload)) {
        const auto intent = offer->transport == "https" ? "https-intent" : "quic-intent";
        set_session_intent(s.hub(), s.session_id, intent, static_cast<std::int64_t>(unix_now_seconds()));
      }
      co_await forward_text(s, std::move(text));
      co_return Flow::Continue;
    case MsgKind::Candidate:
    case MsgKind::Fingerprint:
    case MsgKind::SasCommit:
      if (s.joined_code) co_await forward_text(s, std::move(text));
      co_return Flow::Continue;
    case MsgKind::Bye:
      if (s.joined_code) co_await forward_text(s, std::move(text));
      co_return Flow::End;
    case MsgKind::RelayData:
      if (s.joined_code) co_await handle_relay_text(s, std::move(text));
      co_return Flow::Continue;
    case MsgKind::Stats: co_await handle_stats(s, env); co_return Flow::Continue;
    case MsgKind::TagSub: co_await handle_tag_sub(s, env); co_return Flow::Continue;
    case MsgKind::PeerJoined:
    case MsgKind::Error:
    case MsgKind::Assign:
    case MsgKind::Turn:
    case MsgKind::Limits:
    case MsgKind::TagEvent: co_return Flow::Continue;  // only the hub sends these
  }
  co_return Flow::Continue;
}

asio::awaitable<Flow> handle_message(WsSession& s, InEvent ev) {
  if (ev.kind == InEvent::Kind::Binary) {
    if (s.joined_code) co_await handle_relay_binary(s, std::move(ev.bytes));
    co_return Flow::Continue;
  }
  if (!s.take_control_token(app_clock().mono_now())) co_return Flow::Continue;
  auto env = decode_envelope(ev.bytes);
  if (!env) {
    s.hub().unknown_drops.fetch_add(1, std::memory_order_relaxed);
    co_return Flow::Continue;
  }
  co_return co_await dispatch(s, *env, std::move(ev.bytes));
}

void set_up(WsSession& s) {
  auto& hub = s.hub();
  s.session_id = hub.next_session_id.fetch_add(1, std::memory_order_relaxed);
  const auto connected_at = static_cast<std::int64_t>(unix_now_seconds());
  const auto& claims = s.start.claims;
  s.plan_name = claims ? std::string(plan_name(claims->plan)) : "unknown";

  LiveSession entry;
  entry.id = s.session_id;
  entry.connected_at = connected_at;
  entry.last_seen = connected_at;
  entry.ip = s.start.client_ip.to_string();
  entry.plan = s.plan_name;
  entry.country = s.start.country;
  entry.city = s.start.city;
  if (claims) {
    entry.user_sub = claims->sub;
    entry.username = claims->username;
  }
  insert_live_session(hub, std::move(entry));

  const auto ip = log_ip_prefix(s.start.client_ip);
  const auto user = user_log_id(claims ? std::optional<std::string>(claims->sub) : std::nullopt);
  log_event(LogLevel::Info, "connect",
            {{"event", "connect"}, {"session", s.session_id}, {"ip", ip}, {"country", or_unknown(s.start.country)},
             {"city", or_unknown(s.start.city)}, {"user_id", user}, {"plan", s.plan_name}});

  if (claims) {
    Limits limits;
    limits.plan = s.plan_name;
    limits.max_bytes = claims->plan == Plan::Free ? FREE_PLAN_MAX_BYTES : 0;
    limits.server_caps = server_caps(hub.tags != nullptr);
    const auto max_bytes = limits.max_bytes;
    s.send_text(encode_envelope(Envelope{MsgKind::Limits, "", std::nullopt, encode_limits(std::move(limits))}));
    log_event(LogLevel::Info, "limits",
              {{"event", "limits"}, {"session", s.session_id}, {"plan", s.plan_name}, {"max_bytes", max_bytes}});
  }

  const auto now = app_clock().mono_now();
  s.relay_tokens = 0.0;
  s.relay_refill_at = now;
  s.control_tokens = CONTROL_BURST;
  s.control_refill_at = now;
  s.chaos_rng = next_chaos_seed();
  s.started_at = now;
  s.verified_at = now;
}

// Waits for the writer at most the grace period on the process clock; a test clock is looked at
// again every 100 ms so that moving it forward is noticed.
asio::awaitable<void> wait_for_writer(WriterDone& done) {
  const auto deadline = app_clock().mono_now() + WRITER_GRACE;
  while (!done.finished) {
    const auto now = app_clock().mono_now();
    if (now >= deadline) break;
    auto wait = deadline - now;
    if (!app_clock_is_system()) wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(100));
    done.wake.expires_after(wait);
    auto [ec] = co_await done.wake.async_wait(as_result);
    (void)ec;
  }
}

asio::awaitable<void> tear_down(WsSession& s) {
  auto& hub = s.hub();
  if (s.joined_code) {
    const std::string code = *s.joined_code;
    co_await leave_room(hub, code, s.role, s.outbound);
  }
  // The table's handle would keep the queue open for the writer: it goes before the session's own.
  if (s.start.claims) co_await drop_tag_subscriber(hub, s.start.claims->sub, s.outbound);
  const auto ended_at = static_cast<std::int64_t>(unix_now_seconds());
  if (auto entry = take_live_session(hub, s.session_id)) {
    entry->last_seen = ended_at;
    const auto ip = log_ip_prefix(std::string_view(entry->ip));
    const auto user = user_log_id(entry->user_sub);
    const std::string_view transport = entry->transport ? std::string_view(*entry->transport) : "-";
    log_event(LogLevel::Info, "disconnect",
              {{"event", "disconnect"}, {"session", s.session_id}, {"user_id", user}, {"ip", ip},
               {"bytes", entry->bytes}, {"transport", transport}, {"secs", ended_at - entry->connected_at}});
    // The history keeps rows only for sessions that did something. The write runs as its own task:
    // a slow database must not hold up the teardown. A hub without history said so at start-up.
    if (hub.history.pool && history_row_due(*entry)) {
      auto write = insert_session_row(hub.history, std::move(*entry));
      asio::co_spawn(co_await asio::this_coro::executor, std::move(write), asio::detached);
    }
  }
  s.outbound.reset();
}

}  // namespace

asio::awaitable<void> ws_connection_loop(std::shared_ptr<WsStream> ws, ConnGuard guard, WsStart start) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_outbound_queue();
  auto done = std::make_shared<WriterDone>(ex);
  asio::co_spawn(ex, ws_send_loop(ws, std::move(rx), done), asio::detached);

  WsSession s;
  s.start = std::move(start);
  s.outbound = std::move(tx);
  set_up(s);

  auto inbox = std::make_shared<Inbox>(ex);
  inbox->session = &s;
  asio::co_spawn(ex, read_pump(ws, inbox), asio::detached);
  // The first tick comes at once and is taken here, so the first one inside the loop comes a
  // period after set-up; a late tick moves the next one a whole period on.
  auto next_tick = app_clock().mono_now() + SESSION_TICK;
  Flow flow = Flow::Continue;
  while (flow == Flow::Continue) {
    const auto now = app_clock().mono_now();
    if (now >= next_tick) {
      next_tick = now + SESSION_TICK;
      flow = co_await handle_tick(s);
      continue;
    }
    if (inbox->slot) {
      InEvent ev = std::move(*inbox->slot);
      inbox->slot.reset();
      if (ev.kind == InEvent::Kind::End) break;
      flow = co_await handle_message(s, std::move(ev));
      inbox->handled = true;
      inbox->wake_reader.cancel();
      continue;
    }
    // A test clock is looked at again every second; the system clock needs no wake-up before the tick.
    auto wait = next_tick - now;
    if (!app_clock_is_system()) wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::seconds(1));
    inbox->wake_loop.expires_after(wait);
    inbox->parked = true;
    auto [wait_ec] = co_await inbox->wake_loop.async_wait(as_result);
    inbox->parked = false;
    (void)wait_ec;
  }
  inbox->stopped = true;
  inbox->session = nullptr;
  inbox->wake_reader.cancel();

  co_await tear_down(s);
  // A writer still in a send after the wait keeps the socket until that send ends: closing it here
  // would cut off a message the client was already given part of. A client that stopped reading
  // altogether loses the socket to the WebSocket's idle time-out, which fails the send.
  auto waiting = wait_for_writer(*done);
  co_await std::move(waiting);
  guard.drop_connection_slot();
}

}  // namespace quarn::hub

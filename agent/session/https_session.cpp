#include "agent/session/https_session.hpp"

#include <cstdlib>
#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/base64.hpp"
#include "core/error_class.hpp"
#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/identity.hpp"
#include "core/on_strand.hpp"
#include "core/random.hpp"
#include "core/sas_hash.hpp"
#include "core/text.hpp"
#include "nat/connect_env.hpp"
#include "nat/handshake_wait.hpp"
#include "nat/peer_input.hpp"
#include "nat/route.hpp"
#include "transport/https/channel.hpp"
#include "transport/https/https_conn.hpp"
#include "transport/https/listener.hpp"
#include "transport/https/tcp.hpp"
#include "transport/sas.hpp"
#include "transport/tls_config.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::uint16_t parse_https_port(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view t = trim_white_space(*text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 5) return 0;
  unsigned value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

std::uint16_t https_port_from_env() {
  const auto v = env_value("QUARN_HTTPS_PORT");
  return v ? parse_https_port(std::string_view(*v)) : 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// The room's events read on a task of their own, so that a wait raced against a timer never
// swallows one: the read's result always lands here, and the race only waits for the hint. Lives
// on the set-up's strand; close() hands unread events back to the client for the next reader.
class EventInbox {
 public:
  EventInbox(std::shared_ptr<SignalClient> client, asio::any_io_executor strand)
      : s_(std::make_shared<State>(std::move(client), std::move(strand))) {}
  EventInbox(const EventInbox&) = delete;
  EventInbox& operator=(const EventInbox&) = delete;
  ~EventInbox() {
    // Dropped mid-read (the set-up was dropped): the read ends with it.
    asio::post(s_->strand, [s = s_] { s->cancel.emit(asio::cancellation_type::terminal); });
  }

  // The next event without waiting: an outer none when nothing is in yet, an inner none once the
  // hub connection has ended.
  std::optional<std::optional<SignalEvent>> pop() {
    if (s_->ready.empty()) {
      start_read();
      return std::nullopt;
    }
    auto e = std::move(s_->ready.front());
    s_->ready.pop_front();
    return e;
  }
  // Completes when something may have arrived; raced freely (it takes nothing).
  asio::awaitable<void> arrival() {
    auto s = s_;
    if (!s->ready.empty()) co_return;
    start_read();
    auto waiting = s->hint.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(waiting);
  }
  // Stops reading and gives what was read but not taken back to the client, in order.
  asio::awaitable<void> close() {
    auto s = s_;
    if (s->reading) {
      s->cancel.emit(asio::cancellation_type::terminal);
      while (s->reading) {
        auto waiting = s->hint.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waiting);
      }
    }
    auto& aside = s->client->put_aside();
    for (auto it = s->ready.rbegin(); it != s->ready.rend(); ++it)
      if (*it) aside.push_front(std::move(**it));
    s->ready.clear();
  }

 private:
  struct State {
    State(std::shared_ptr<SignalClient> c, asio::any_io_executor ex)
        : client(std::move(c)), strand(std::move(ex)), hint(strand, Clock::time_point::max()) {}
    std::shared_ptr<SignalClient> client;
    asio::any_io_executor strand;
    asio::steady_timer hint;  // never expires: cancelled to wake the waiter
    asio::cancellation_signal cancel;
    std::deque<std::optional<SignalEvent>> ready;
    bool reading = false;
    bool ended = false;
  };

  void start_read() {
    auto s = s_;
    if (s->reading || s->ended) return;
    s->reading = true;
    auto read = recv_signal(*s->client);
    asio::co_spawn(s->strand, std::move(read),
                   asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e, std::optional<SignalEvent> ev) {
                     s->reading = false;
                     if (!e) {
                       if (!ev) s->ended = true;
                       s->ready.push_back(std::move(ev));
                     }
                     s->hint.cancel();
                   }));
  }

  std::shared_ptr<State> s_;
};

// Sends our commitment and waits for the peer's, repeating ours after every second in which no
// message arrived; the phase context may already hold the peer's.
asio::awaitable<Result<Hash32>> exchange_https_commitments(SignalClient& client, EventInbox& inbox, const Hash32& ours,
                                                           const PhaseContext& phase, const HttpsSetupSeams& seams) {
  const auto stamp = detail::phase_of(phase);
  if (auto sent = encode_sas_commit(client, ours, stamp); !sent) co_return std::unexpected(sent.error());
  if (phase.peer_commit) co_return *phase.peer_commit;

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, Clock::now() + seams.commit_limit);
  asio::steady_timer tick(ex);
  for (;;) {
    if (auto event = inbox.pop()) {
      if (!*event) co_return fail(ErrorKind::Closed, std::string(HTTPS_COMMIT_CLOSED_TEXT));
      if (const auto* commit = std::get_if<signal_events::SasCommit>(&**event)) co_return commit->commit;
      if (const auto* error = std::get_if<signal_events::Error>(&**event))
        co_return std::unexpected(reported_error(ErrorKind::Other, "signal: " + error->message));
      if (std::holds_alternative<signal_events::Bye>(**event))
        co_return fail(ErrorKind::Closed, std::string(HTTPS_COMMIT_CLOSED_TEXT));
      // Anything else (an early offer, a candidate) is dropped; a new second begins.
    }
    tick.expires_after(seams.commit_tick);
    auto arrived = inbox.arrival();
    auto ticked = tick.async_wait(asio::as_tuple(asio::use_awaitable));
    auto expired = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(arrived) || std::move(ticked) || std::move(expired);
    auto first = co_await std::move(race);
    if (first.index() == 2) co_return fail(ErrorKind::Timeout, std::string(HTTPS_COMMIT_TIMEOUT_TEXT));
    if (first.index() == 1) (void)encode_sas_commit(client, ours, stamp);  // a lost repeat is no worse than a dropped one
  }
}

struct PeerAnnouncement {
  Offer offer;
  std::string fingerprint;  // normalised
  Key32 key{};
};

asio::awaitable<Result<PeerAnnouncement>> await_https_announcement(SignalClient& client,
                                                                   const HttpsSetupSeams& seams) {
  auto waiting = await_peer_announcement(client, seams.announcement);
  auto offer = co_await std::move(waiting);
  if (!offer) co_return std::unexpected(offer.error());
  auto fp = parse_fingerprint(offer->fingerprint);
  if (!fp) co_return fail(ErrorKind::Invalid, std::string(HTTPS_BAD_FINGERPRINT_TEXT));
  auto key = peer_sas_key(offer->epk);
  if (!key) co_return std::unexpected(key.error());
  co_return PeerAnnouncement{std::move(*offer), std::move(*fp), *key};
}

// Fails with `left_text` once the peer said bye or the hub connection ended; every other message
// is dropped.
asio::awaitable<Error> watch_for_departure(EventInbox& inbox, std::string_view left_text) {
  for (;;) {
    while (auto event = inbox.pop())
      if (!*event || std::holds_alternative<signal_events::Bye>(**event))
        co_return Error(ErrorKind::Closed, std::string(left_text));
    auto arrived = inbox.arrival();
    co_await std::move(arrived);
  }
}

struct Pairing {
  std::shared_ptr<ListenerContext> ctx;
  ChannelReceiver<ControlHandOver> control;
  ChannelReceiver<BiStream> bi;
  ChannelReceiver<UniHandOver> uni;
  ListenerTaskGuard tasks;
};

Result<Pairing> make_pairing(asio::any_io_executor ex, const TlsIdentity& identity, const std::string& peer_fp,
                             const CryptoProvider& crypto, const PairingToken& token, const HttpsSetupSeams& seams) {
  auto tls = tls_server_config(identity, peer_fp, crypto);
  if (!tls) return std::unexpected(tls.error());
  auto [control_tx, control_rx] = make_channel<ControlHandOver>(HTTPS_PAIRING_CAPACITY);
  auto [bi_tx, bi_rx] = make_channel<BiStream>(HTTPS_PAIRING_CAPACITY);
  auto [uni_tx, uni_rx] = make_channel<UniHandOver>(HTTPS_PAIRING_CAPACITY);
  Pairing p;
  p.ctx = std::make_shared<ListenerContext>();
  p.ctx->executor = std::move(ex);
  p.ctx->tls = std::move(*tls);
  p.ctx->token = token;
  p.ctx->control = std::move(control_tx);
  p.ctx->bi = std::move(bi_tx);
  p.ctx->uni = std::move(uni_tx);
  p.ctx->timings = seams.timings;
  p.control = std::move(control_rx);
  p.bi = std::move(bi_rx);
  p.uni = std::move(uni_rx);
  return p;
}

// The accepted control connection, the peer's departure, or the timer: the first to decide.
asio::awaitable<Result<std::shared_ptr<HttpsConn>>> race_for_control(EventInbox& inbox, Pairing pairing,
                                                                     std::string peer_fp,
                                                                     std::chrono::milliseconds limit,
                                                                     std::string_view timeout_text,
                                                                     std::string_view left_text) {
  auto ex = co_await asio::this_coro::executor;
  // The context stays with the tasks: its senders must go with them for the channel to end.
  auto counters = pairing.ctx->counters;
  pairing.ctx.reset();
  asio::steady_timer timer(ex, limit);
  auto accepted = https_accept_control(std::move(pairing.control), std::move(pairing.bi), std::move(pairing.uni),
                                       std::move(pairing.tasks), std::move(peer_fp), true, std::move(counters));
  auto departed = watch_for_departure(inbox, left_text);
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(accepted) || std::move(departed) || std::move(expired);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  if (first.index() == 1) co_return std::unexpected(std::move(std::get<1>(first)));
  co_return fail(ErrorKind::Timeout, std::string(timeout_text));
}

PairingToken fresh_token() {
  PairingToken token{};
  random_bytes(token);
  return token;
}

asio::awaitable<Result<EstablishedSession>> run_setup(HttpsSetupInput input, HttpsSetupSeams seams) {
  const CryptoProvider crypto = build_crypto_provider(input.cipher);
  auto ex = co_await asio::this_coro::executor;  // the set-up's strand
  SignalClient& client = *input.client;
  EventInbox inbox(input.client, ex);
  const std::string& our_fp = input.identity.fingerprint;

  // 1. Commit.
  auto keys = sas_keypair();
  if (!keys) co_return std::unexpected(keys.error());
  const Key32 our_public = keys->public_key;
  const Hash32 our_commit = sas_commit_hash(our_fp, our_public);
  auto committing = exchange_https_commitments(client, inbox, our_commit, input.phase, seams);
  auto peer_commit = co_await std::move(committing);
  if (!peer_commit) co_return std::unexpected(peer_commit.error());
  // The announcement wait reads the client itself.
  auto handing_back = inbox.close();
  co_await std::move(handing_back);

  Offer ours;
  ours.fingerprint = our_fp;
  ours.transport = "https";
  ours.epk = base64_encode(our_public);
  ours.require_verify = input.require_verify;
  ours.mobile = input.mobile;
  sign_identity_binding(input.room_code, ours, our_fp, our_public);

  std::shared_ptr<HttpsConn> conn;
  PeerAnnouncement peer;
  PathIpv6 ipv6 = PathIpv6::None;

  if (!input.listener) {
    // 2-3. Sender: offer, the receiver's answer, then dial or pair.
    if (auto sent = send_offer_envelope(client, ours); !sent) co_return std::unexpected(sent.error());
    auto announced = await_https_announcement(client, seams);
    auto answer = co_await std::move(announced);
    if (!answer) co_return std::unexpected(answer.error());
    peer = std::move(*answer);
    if (!input.relay) {
      if (peer.offer.transport != "https" || peer.offer.tcp.empty())
        co_return fail(ErrorKind::Other, std::string(HTTPS_NO_ENDPOINT_TEXT));
      auto token = peer_https_token(peer.offer.token);
      if (!token) co_return std::unexpected(token.error());
      HttpsDialSeams dial = seams.dial;
      dial.connect_options.cipher = input.cipher;
      auto dialing = https_dial(peer.offer.tcp, *token, peer.fingerprint, input.identity, input.interfaces, std::move(dial));
      auto dialed = co_await std::move(dialing);
      if (!dialed) co_return std::unexpected(dialed.error());
      conn = std::move(dialed->conn);
      ipv6 = path_ipv6(false, ip_of(dialed->peer));
    } else {
      if (peer.offer.transport != "https" || peer.offer.relay_tcp.empty())
        co_return fail(ErrorKind::Other, std::string(HTTPS_NO_RELAY_TEXT));
      auto resolving = resolve_https_host(peer.offer.relay_tcp, seams.resolve);
      auto relay = co_await std::move(resolving);
      if (!relay) co_return std::unexpected(relay.error());
      auto token = peer_https_token(peer.offer.token);
      if (!token) co_return std::unexpected(token.error());
      HttpsDialOptions options;
      options.timings = seams.timings;
      options.cipher = input.cipher;
      auto pairing = https_connect({}, *relay, input.identity, peer.fingerprint, *token, true, options);
      auto paired = co_await std::move(pairing);
      if (!paired) co_return std::unexpected(paired.error());
      conn = std::move(*paired);
    }
  } else {
    // 4-5. Receiver: prepare the listener or the relay address, answer, take the sender's offer,
    // then accept or park against the peer's departure and the timer.
    const PairingToken token = fresh_token();
    std::optional<TcpSocket> listener;
    std::optional<SocketAddress> relay;
    if (!input.relay) {
      auto bound = listen_tcp_dual_stack(https_port_from_env());
      if (!bound) co_return fail(ErrorKind::Io, "https: cannot bind a listener: " + bound.error().message);
      const SocketAddress local = bound->local_address();
      if (local.empty()) co_return fail(ErrorKind::Io, "https: cannot read the listener's port");
      ours.tcp = advertise_ips_from_env(local.port());
      listener = std::move(*bound);
    } else {
      // The hub told the pair where its relay listens; a hub that did not leaves the usual port.
      ours.relay_tcp = relay_tcp_from_env(input.signal_url, input.client->relay_tcp_port().value_or(0));
      auto resolving = resolve_https_host(ours.relay_tcp, seams.resolve);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return std::unexpected(resolved.error());
      relay = *resolved;
    }
    ours.token = base64_encode(token);
    if (auto sent = send_answer_envelope(client, ours); !sent) co_return std::unexpected(sent.error());
    auto announced = await_https_announcement(client, seams);
    auto offer = co_await std::move(announced);
    if (!offer) co_return std::unexpected(offer.error());
    peer = std::move(*offer);

    auto pairing = make_pairing(ex, input.identity, peer.fingerprint, crypto, token, seams);
    if (!pairing) co_return std::unexpected(pairing.error());
    if (listener) {
      pairing->tasks.spawn(ex, https_path_task(std::move(*listener), pairing->ctx));
    } else {
      for (std::size_t i = 0; i < HTTPS_RELAY_PARKERS; ++i)
        pairing->tasks.spawn(ex, https_relay_park_task(*relay, pairing->ctx));
    }
    const auto limit = input.relay ? seams.pair_limit : seams.accept_limit;
    const std::string_view timeout_text = input.relay ? HTTPS_NEVER_PAIRED_TEXT : HTTPS_NEVER_CONNECTED_TEXT;
    // The relay rung says what it waited for: the direct rung's reason would name the wrong attempt.
    const std::string_view left_text = input.relay ? HTTPS_RELAY_PEER_LEFT_TEXT : HTTPS_PEER_LEFT_TEXT;
    auto racing = race_for_control(inbox, std::move(*pairing), peer.fingerprint, limit, timeout_text, left_text);
    auto accepted = co_await std::move(racing);
    auto closing = inbox.close();
    co_await std::move(closing);
    if (!accepted) co_return std::unexpected(accepted.error());
    conn = std::move(*accepted);
    if (!input.relay) {
      const auto& from = conn->peer_addr();
      ipv6 = path_ipv6(false, from ? std::optional<IpAddress>(ip_of(*from)) : std::nullopt);
    }
  }

  // 6. Verify on the fresh connection; a failure closes it before any frame flows.
  auto verified = verify_peer_reveal("https", input.room_code, our_fp, std::move(*keys), peer.offer,
                                     peer.fingerprint, peer.key, *peer_commit);
  if (!verified) {
    // The other end may be a man in the middle: it learns nothing from this side, not even why.
    conn->close_silently();
    co_return std::unexpected(verified.error());
  }

  EstablishedSession session;
  session.peer_fingerprint = std::move(verified->peer_fingerprint);
  session.sas = std::move(verified->security_code);
  session.identity = std::move(verified->peer_identity);
  session.conn = std::move(conn);
  session.room_seat = input.client;
  session.role = input.listener ? Role::Receiver : Role::Sender;
  session.relayed = input.relay;
  session.multiconnect = !input.interfaces.empty();
  session.peer_require_verify = peer.offer.require_verify;
  session.peer_mobile = peer.offer.mobile;
  session.turn = false;
  session.transport = RouteTransport::Https;
  session.ipv6 = input.relay ? PathIpv6::None : ipv6;
  co_return session;
}

}  // namespace

asio::awaitable<Result<EstablishedSession>> https_session_setup(HttpsSetupInput input, HttpsSetupSeams seams) {
  // One strand for the set-up and its signalling reads: the inbox is touched from both.
  auto ex = co_await asio::this_coro::executor;
  auto setup = run_setup(std::move(input), std::move(seams));
  auto run = on_strand(asio::make_strand(ex), std::move(setup));
  co_return co_await std::move(run);
}

}  // namespace quarn

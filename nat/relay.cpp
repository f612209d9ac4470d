/*
 * Uses the signalling connection itself as the transfer's packet link when no other path is used.
 * One pump coroutine reads the client's events and sorts them into queues. The relay-only
 * handshake takes the peer's commitment and then its reveal from those queues, checks one against
 * the other, and builds the security code. RelayLink then takes over the relayed datagrams and the
 * pump's stop handle, and sends through the client directly. The pump must be running before the
 * handshake waits on anything.
 */
#include "nat/relay.hpp"

#include <functional>

#include <fmt/core.h>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "core/proto.hpp"
#include "core/sas_hash.hpp"
#include "nat/handshake_wait.hpp"
#include "nat/peer_input.hpp"
#include "transport/sas.hpp"

namespace quarn {

namespace asio = boost::asio;
namespace ev = signal_events;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

template <class T>
using Queue = detail::AsyncQueue<T>;

// The queues are shared with the consumers, while the four flags belong to the pump alone and need
// no lock. `candidates` is null in the relay variant.
struct PumpState {
  std::shared_ptr<SignalClient> client;
  PumpVariant variant;
  std::shared_ptr<Queue<Offer>> offer;
  std::shared_ptr<Queue<ev::SasCommit>> commit;
  std::shared_ptr<Queue<RelayDatagram>> relay_data;
  std::shared_ptr<Queue<std::string>> candidates;
  std::shared_ptr<Queue<int>> stop;
  RelayLimitedFlag relay_limited;
  LineSink report;
  bool offer_sent = false;
  bool commit_sent = false;
  bool relay_seen = false;
  bool notice_printed = false;
};

// Routes one event; false ends the pump.
bool route_event(PumpState& s, SignalEvent& event) {
  if (auto* o = std::get_if<ev::Offer>(&event)) {
    // Peers repeat their reveal until answered, so only the first offer goes through and later
    // copies are dropped. Closing right after the push leaves that one value for the reader and
    // then marks the end.
    if (!s.offer_sent) {
      s.offer_sent = true;
      s.offer->push(std::move(o->offer));
      s.offer->close_producers();
    }
  } else if (auto* c = std::get_if<ev::SasCommit>(&event)) {
    if (!s.commit_sent) {
      s.commit_sent = true;
      s.commit->push(std::move(*c));
      s.commit->close_producers();
    }
  } else if (auto* cand = std::get_if<ev::Candidate>(&event)) {
    // In the relay variant there is no queue, and candidates are ignored.
    if (s.candidates) s.candidates->push(std::move(cand->candidate));
  } else if (auto* data = std::get_if<ev::RelayData>(&event)) {
    s.relay_seen = true;
    s.relay_data->push(std::move(data->data));
  } else if (std::holds_alternative<ev::Bye>(event)) {
    // A "bye" before any relayed datagram belongs to an earlier attempt of the peer.
    if (s.relay_seen) return false;
  } else if (auto* err = std::get_if<ev::Error>(&event)) {
    // A rate limit is the only reported error the pump survives. Any other ends it, which closes
    // the queues and so wakes whoever waits on them.
    if (reported_error(ErrorKind::Other, err->message).wire != WireErrorKind::RateLimited) return false;
    s.relay_limited->store(true);
    // The flag above is set in both variants, but the notice is printed only for a full connect,
    // and once however often the limit is reported.
    if (s.variant == PumpVariant::Connect && !s.notice_printed) {
      s.notice_printed = true;
      const std::string line = std::string(RELAY_THROTTLE_NOTICE) + "\n";
      if (s.report) s.report(line);
    }
  }
  return true;
}

asio::awaitable<void> signal_pump(std::shared_ptr<PumpState> s) {
  for (;;) {
    auto next = recv_signal(*s->client);
    auto stopping = s->stop->wait();
    auto r_race = on_strand(std::move(next) || std::move(stopping));
    auto r = co_await std::move(r_race);
    // Index 1 means a stop was requested. An empty event, checked below, ends the loop in the same
    // way.
    if (r.index() != 0) break;
    auto& event = std::get<0>(r);
    if (!event || !route_event(*s, *event)) break;
  }
  // Unused one-shots close, and the queues close once drained.
  s->offer->close_producers();
  s->commit->close_producers();
  s->relay_data->close_producers();
  if (s->candidates) s->candidates->close_producers();
  s->stop->close_consumer();
  s->client.reset();
}

}  // namespace

SignalPumpEnds start_signal_pump(asio::any_io_executor ex, std::shared_ptr<SignalClient> client, PumpVariant variant,
                                 LineSink report) {
  auto s = std::make_shared<PumpState>();
  s->client = std::move(client);
  s->variant = variant;
  s->report = std::move(report);
  s->offer = Queue<Offer>::create();
  s->commit = Queue<ev::SasCommit>::create();
  s->relay_data = Queue<RelayDatagram>::create();
  if (variant == PumpVariant::Connect) s->candidates = Queue<std::string>::create();
  s->stop = Queue<int>::create();
  s->relay_limited = std::make_shared<std::atomic<bool>>(false);
  // The ends are gathered before the spawn because `s` is moved into the coroutine there.
  SignalPumpEnds ends{s->offer, s->commit, s->relay_data, s->candidates, PumpStop(s->stop), s->relay_limited};
  asio::co_spawn(ex, signal_pump(std::move(s)), asio::detached);
  return ends;
}

// ---------------------------------------------------------------------------------------------------

RelayLink::RelayLink(std::shared_ptr<SignalClient> client, std::shared_ptr<Queue<RelayDatagram>> relay_data,
                     PumpStop stop)
    : client_(std::move(client)), relay_data_(std::move(relay_data)), stop_(std::move(stop)) {}

RelayLink::~RelayLink() {
  // The queue's reading side closes first, then the pump is told to stop, so nothing keeps
  // collecting datagrams for a link that is gone.
  relay_data_->close_consumer();
  stop_.stop();
}

asio::awaitable<IoResult<std::size_t>> RelayLink::recv(std::span<std::uint8_t> buffer) {
  // The local copy keeps the queue alive while this coroutine is suspended, even if the link is
  // destroyed meanwhile; the loop does not touch the object again.
  auto q = relay_data_;
  for (;;) {
    // Popping comes before the end check, so datagrams queued before the pump stopped are still
    // delivered. One larger than the buffer is cut: 1500 bytes into 1200 loses the last 300.
    if (auto d = q->try_pop()) {
      const std::size_t n = std::min(buffer.size(), d->size());
      std::copy_n(d->begin(), n, buffer.begin());
      co_return n;
    }
    if (q->finished()) co_return io_fail(IoErrorKind::BrokenPipe, std::string(RELAY_CLOSED_TEXT));
    auto wait = q->wait();
    co_await std::move(wait);
  }
}

asio::awaitable<IoResult<std::size_t>> RelayLink::send(std::span<const std::uint8_t> datagram) {
  // The caller keeps its span, so the bytes are copied into a vector that the client can own.
  auto sent = client_->send_binary(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
  if (!sent) co_return io_fail(IoErrorKind::Other, sent.error().message);
  co_return datagram.size();
}

// Never waits: it takes what is queued now and appends to `out`. False means nothing was added,
// which also happens when only empty datagrams were queued; the end of the relay is reported by
// recv.
bool RelayLink::take_received(std::vector<PacketDatagram>& out) {
  const std::size_t before = out.size();
  while (auto d = relay_data_->try_pop()) {
    if (d->empty()) continue;  // an empty datagram carries nothing for QUIC
    if (d->size() > PACKET_RECV_BUFFER) d->resize(PACKET_RECV_BUFFER);  // cut as a receive would
    out.push_back(std::move(*d));
  }
  return out.size() > before;
}

asio::awaitable<IoResult<void>> RelayLink::send_many(std::span<PacketDatagram> batch) {
  for (auto& d : batch) {
    // Each datagram is moved out, so the batch is spent afterwards. The first failure ends the
    // loop, with earlier datagrams already handed to the client.
    auto sent = client_->send_binary(std::move(d));
    if (!sent) co_return io_fail(IoErrorKind::Other, sent.error().message);
  }
  co_return IoResult<void>{};
}

// ---------------------------------------------------------------------------------------------------
// Relay-only handshake

Result<RevealOutcome> check_peer_reveal(std::string_view step, std::string_view room_code,
                                        std::string_view local_fingerprint, SasKeyPair ours, const Offer& peer,
                                        const std::array<std::uint8_t, 32>& peer_commit) {
  // The version check comes first, so an incompatible peer is reported as such and not as one with
  // a bad fingerprint or key.
  if (auto mismatch = wire_mismatch_message(peer.wire_rev, peer.wire_min))
    return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::VersionMismatch, std::move(*mismatch)));
  auto fp = parse_fingerprint(peer.fingerprint);
  if (!fp) return fail(ErrorKind::Other, fmt::format("{}: peer offer/answer has an invalid fingerprint", step));
  auto key = peer_sas_key(peer.epk, step);
  if (!key) return std::unexpected(key.error());
  return verify_peer_reveal(step, room_code, local_fingerprint, std::move(ours), peer, *fp, *key, peer_commit);
}

Result<RevealOutcome> verify_peer_reveal(std::string_view step, std::string_view room_code,
                                         std::string_view local_fingerprint, SasKeyPair ours, const Offer& peer,
                                         const std::string& peer_fingerprint, const Key32& peer_key,
                                         const std::array<std::uint8_t, 32>& peer_commit) {
  // The peer committed to its key and fingerprint before it saw our key. A reveal that does not
  // match was changed since then, so nothing further is computed from it.
  if (!verify_sas_commit(peer_fingerprint, peer_commit, peer_key))
    return fail(ErrorKind::Other,
                fmt::format("{}: SAS commitment mismatch — possible man-in-the-middle; aborting", step));
  auto identity = verify_identity_binding(room_code, peer, peer_fingerprint, peer_key);
  if (!identity) return fail(identity.error().kind, fmt::format("{}: {}", step, identity.error().message));
  const Key32 our_public = ours.public_key;
  // The private key is moved into the agreement, so a key pair serves one handshake only.
  auto shared = sas_agree(std::move(ours.private_key), peer_key);
  if (!shared) return std::unexpected(shared.error());
  RevealOutcome out;
  // The hash takes in the room code, both fingerprints, both public keys and the shared secret, so
  // two sides that saw different values end up with different codes.
  out.security_code = sas_transcript_hash(room_code, local_fingerprint, peer_fingerprint, our_public, peer_key, *shared);
  out.peer_fingerprint = peer_fingerprint;
  // An identity with any other status is not an error here: the handshake succeeds and
  // peer_identity stays unset.
  if (identity->status == IdentityStatus::Verified) out.peer_identity = identity->idk;
  return out;
}

asio::awaitable<Result<IceConnectResult>> relay_only_handshake(asio::any_io_executor ex, RelayHandshakeInput input,
                                                               RelayHandshakeTiming timing) {
  auto client = input.client;
  const std::string room = client->code();
  auto pump = start_signal_pump(ex, client, PumpVariant::Relay);

  auto commits = detail::exchange_commitments(client, input.local_fingerprint, input.phase, pump.commit, timing.tick,
                                             timing.ticks, "relay");
  auto exchanged = co_await std::move(commits);
  if (!exchanged) co_return std::unexpected(exchanged.error());
  const Key32 our_public = exchanged->our_public;

  Offer ours;
  ours.fingerprint = input.local_fingerprint;
  // This must be the same key our commitment covered, or the peer's check of the reveal fails.
  ours.epk = base64_encode(our_public);
  ours.require_verify = input.require_verify;
  ours.mobile = input.mobile;
  sign_identity_binding(room, ours, input.local_fingerprint, our_public);
  // Our reveal goes out only after the peer's commitment has arrived; sent earlier, it would let
  // the peer choose its key knowing ours.
  if (auto sent = detail::send_reveal(*client, ours); !sent) co_return std::unexpected(sent.error());

  // The captures refer to locals of this coroutine, which stay alive because it is suspended on
  // the wait. A failed repeat is ignored, as the wait reports a closed signalling channel itself.
  std::function<void()> repeat_reveal = [&] { (void)detail::send_reveal(*client, ours); };
  auto reveal_wait = detail::wait_with_repeats(pump.offer, timing.tick, timing.ticks, std::move(repeat_reveal),
                                       "relay: signaling closed before offer/answer",
                                       "relay: timed out waiting for the peer's offer/answer");
  auto peer = co_await std::move(reveal_wait);
  if (!peer) co_return std::unexpected(peer.error());

  auto outcome = check_peer_reveal("relay", room, input.local_fingerprint, std::move(exchanged->keys), *peer,
                                   exchanged->peer_commit);
  if (!outcome) co_return std::unexpected(outcome.error());

  IceConnectResult result = detail::result_of(std::move(*outcome), *peer, pump.relay_limited);
  // The pump keeps running after the handshake to feed this link, which now holds the stop handle
  // and uses it when destroyed.
  result.link = std::make_shared<RelayLink>(client, pump.relay_data, std::move(pump.stop));
  result.relayed = true;
  co_return result;
}

}  // namespace quarn

/*
 * Decodes one text message and turns it into an event, a store into shared state, or nothing. The
 * room path opens the envelope, branches on its kind and passes the payload to a reader; TURN
 * settings, limits and a relay port land in the slots the caller passed in, while limits and
 * upgrade refusals also reach the process-wide records. The tag path opens the same envelope but
 * only returns what it read, leaving any store to its caller.
 */
#include "signal/detail/dispatch.hpp"

#include "signal/detail/record_io.hpp"
#include "signal/offer.hpp"

namespace quarn::detail {

namespace {

namespace ev = signal_events;

// Drops the reader's error, so callers cannot tell an absent payload from an unreadable one. T is
// named at the call, not deduced.
template <class T, class F>
std::optional<T> read_payload(const std::optional<json::Value>& payload, F&& read) {
  if (!payload) return std::nullopt;
  auto r = read(*payload);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Unlike the other payload readers here, this one still gives an event when the payload is absent
// or does not read: an error with default contents, so the failure itself is not lost.
std::optional<SignalEvent> on_error(const std::optional<json::Value>& payload) {
  auto record = read_payload<SignalError>(payload, read_signal_error);
  if (!record) return ev::Error{};
  // The record is copied into the notice before the next line moves its message out; in the other
  // order the notice would lose its text.
  if (record->code == UPGRADE_REQUIRED) store_upgrade_notice(*record);
  return ev::Error{std::move(record->message)};
}

void on_limits(const std::optional<json::Value>& payload, SharedSlot<Limits>& slot) {
  auto record = limits_from_value(payload);
  if (!record) return;
  // Three stores, one lock at a time, all before the next message is read.
  if (!record->plan.empty()) set_hub_limits(record->plan, record->max_bytes);
  // A record with an empty plan skips the store above but still replaces the last limits and the
  // connection's slot. The move into the slot comes last because the earlier stores copy from the
  // record.
  store_last_limits(*record);
  slot.set(std::move(*record));
}

// The hub's word, on pairing, of the port its TCP relay listens on. A hub without the relay says
// nothing; a payload that does not read leaves the slot as it was.
void on_peer_joined(const std::optional<json::Value>& payload, SharedSlot<std::uint16_t>& relay_tcp_port) {
  struct Note {
    std::uint16_t relay_tcp_port = 0;
  };
  static constexpr std::string_view f[] = {"relayTcpPort"};
  if (!payload) return;
  // No field is mandatory, so a payload without relayTcpPort reads as port 0. Zero is not stored
  // below, and a port learned earlier stays.
  auto note = read_record<Note>(*payload, "PeerJoined", f, 0,
                                [](json::RecordReader& r, Note& n) { r.uint(0, n.relay_tcp_port); });
  if (note && note->relay_tcp_port != 0) relay_tcp_port.set(note->relay_tcp_port);
}

// Gives an event only if the record reads and its commitment also converts to bytes. An empty
// phase becomes none, so the event's receiver need not test for empty text.
std::optional<SignalEvent> on_sas_commit(const std::optional<json::Value>& payload) {
  auto record = read_payload<SasCommit>(payload, read_sas_commit);
  if (!record) return std::nullopt;
  auto bytes = sas_commit_bytes(*record);
  if (!bytes) return std::nullopt;
  ev::SasCommit event{*bytes, std::nullopt, record->epoch};
  if (!record->phase.empty()) event.phase = std::move(record->phase);
  return event;
}

}  // namespace

std::optional<SignalEvent> dispatch_room_text(std::string_view text, SharedSlot<TurnConfig>& turn,
                                              SharedSlot<Limits>& limits, SharedSlot<std::uint16_t>& relay_tcp_port) {
  auto envelope = decode_envelope(text);
  if (!envelope) return std::nullopt;
  const auto& payload = envelope->payload;
  switch (envelope->type) {
    case MsgKind::Join:
    case MsgKind::Stats:
    case MsgKind::TagSub:
      return std::nullopt;
    case MsgKind::PeerJoined:
      // The port is stored before the event is returned, so whoever handles the event finds it in
      // the slot. The event is given even when the payload is unreadable.
      on_peer_joined(payload, relay_tcp_port);
      return ev::PeerJoined{};
    case MsgKind::Bye:
      return ev::Bye{};
    // An answer is decoded as an offer and comes out as the same event type.
    case MsgKind::Offer:
    case MsgKind::Answer:
      if (auto offer = decode_offer(payload)) return ev::Offer{std::move(*offer)};
      return std::nullopt;
    case MsgKind::Candidate:
      if (auto c = read_payload<Candidate>(payload, read_candidate)) return ev::Candidate{std::move(c->candidate)};
      return std::nullopt;
    case MsgKind::Fingerprint:
      if (auto f = read_payload<Fingerprint>(payload, read_fingerprint))
        return ev::Fingerprint{std::move(f->fingerprint)};
      return std::nullopt;
    case MsgKind::Error:
      return on_error(payload);
    case MsgKind::RelayData:
      if (auto r = read_payload<RelayData>(payload, read_relay_data)) return ev::RelayData{std::move(r->data)};
      return std::nullopt;
    case MsgKind::Assign:
      if (auto a = read_payload<Assign>(payload, read_assign)) return ev::Assigned{std::move(a->room)};
      return std::nullopt;
    // TURN and limits messages return no event even on success; their effect is seen only through
    // the slots.
    case MsgKind::Turn:
      if (auto t = read_payload<TurnConfig>(payload, read_turn_config)) turn.set(std::move(*t));
      return std::nullopt;
    case MsgKind::Limits:
      on_limits(payload, limits);
      return std::nullopt;
    case MsgKind::SasCommit:
      return on_sas_commit(payload);
    case MsgKind::TagEvent:
      if (auto t = tag_event_from_value(payload)) return ev::TagEvent{std::move(*t)};
      return std::nullopt;
  }
  // Reached only for a kind without a case above. With no default label, compiler switch warnings
  // can point out a newly added kind.
  return std::nullopt;
}

// At most one of the two members is set, since an envelope has one kind; both stay empty for other
// kinds and for text that does not decode.
TagMessage dispatch_tag_text(std::string_view text) {
  TagMessage out;
  auto envelope = decode_envelope(text);
  if (!envelope) return out;
  if (envelope->type == MsgKind::Limits) out.limits = limits_from_value(envelope->payload);
  if (envelope->type == MsgKind::TagEvent) out.event = tag_event_from_value(envelope->payload);
  return out;
}

}  // namespace quarn::detail

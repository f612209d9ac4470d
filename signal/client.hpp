#pragma once
// The client side of the hub's /ws: the dial (bearer decision, staggered connection race, TLS, the
// WebSocket upgrade), the room join and its handle, the receive loop's events, and the sends.
//
// Every connection has two tasks: a writer that alone writes the socket (queued messages in order,
// a ping every 25 s, a Close at the end) and a reader that alone reads it. Senders only queue, so
// they never wait for the network; the queues are unbounded.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal/bearer.hpp"
#include "signal/limits.hpp"
#include "signal/message.hpp"
#include "signal/offer.hpp"
#include "signal/payload_records.hpp"
#include "signal/stats.hpp"
#include "signal/tag_event.hpp"

namespace quarn {

inline constexpr std::string_view SIGNAL_UNAUTHORIZED_TEXT =
    "signal dial: 401 Unauthorized — your session expired or you are not signed in. Sign out and sign in "
    "again, then retry.";
inline constexpr std::string_view SIGNAL_CLOSED_TEXT = "signal: connection closed";

// Largest message and frame accepted from the hub.
inline constexpr std::size_t SIGNAL_MAX_MESSAGE = 64 * 1024;

// Seams and timing of one connection; the defaults are the production values.
struct SignalOptions {
  // Gives the host's addresses (IP texts) in the resolver's order, or the resolver's description.
  using Resolver =
      std::function<boost::asio::awaitable<Result<std::vector<std::string>>>(std::string host, std::uint16_t port)>;
  Resolver resolve;  // empty: the system resolver
  std::chrono::milliseconds stagger{250};           // between connection attempts
  std::chrono::milliseconds attempt_timeout{8000};  // per TCP connection attempt
  std::chrono::milliseconds ping_period{25000};
  // Further trusted root certificates (PEM) besides the system's public roots.
  std::string extra_roots_pem;
  // Told when connection attempt `index` to `address` starts.
  std::function<void(std::size_t index, const std::string& address)> on_attempt_start;
};

// An upgraded WebSocket connection to the hub (TLS or plain), as the dial hands it over.
class SignalStream {
 public:
  struct Impl;
  explicit SignalStream(std::unique_ptr<Impl> impl);
  SignalStream(SignalStream&&) noexcept;
  SignalStream& operator=(SignalStream&&) noexcept;
  ~SignalStream();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the connection. Errors begin "signal dial". Destroying the operation before it completes
// cancels every connection attempt and closes their sockets.
boost::asio::awaitable<Result<SignalStream>> dial_signal(std::string url, SignalOptions options = {});

// IPv6 and IPv4 addresses alternately, IPv6 first, each family in its given order.
std::vector<std::string> interleave_families(const std::vector<std::string>& addresses);

// ---------------------------------------------------------------------------------------------------
// Events of a joined room, in the order their messages arrived.

namespace signal_events {
struct PeerJoined {
  friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
};
struct Offer {  // an "offer" or an "answer": the event does not tell which
  quarn::Offer offer;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Candidate {
  std::string candidate;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
struct Fingerprint {
  std::string fingerprint;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
struct SasCommit {
  std::array<std::uint8_t, 32> commit{};
  std::optional<std::string> phase;  // none when the hub sent an empty phase
  std::uint32_t epoch = 0;
  friend bool operator==(const SasCommit&, const SasCommit&) = default;
};
struct RelayData {  // a binary message, or a "relayData" envelope
  std::vector<std::uint8_t> data;
  friend bool operator==(const RelayData&, const RelayData&) = default;
};
struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};
struct Error {  // the hub's "error": only its message
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Assigned {
  std::string room;
  friend bool operator==(const Assigned&, const Assigned&) = default;
};
struct TagEvent {
  quarn::TagEvent event;
  friend bool operator==(const TagEvent&, const TagEvent&) = default;
};
}  // namespace signal_events

using SignalEvent =
    std::variant<signal_events::PeerJoined, signal_events::Offer, signal_events::Candidate,
                 signal_events::Fingerprint, signal_events::SasCommit, signal_events::RelayData, signal_events::Bye,
                 signal_events::Error, signal_events::Assigned, signal_events::TagEvent>;

// ---------------------------------------------------------------------------------------------------
// The handle of one joined room. Dropping it stops the reader and lets the writer write what is
// still queued, then Close.

class SignalClient {
 public:
  struct Impl;
  explicit SignalClient(std::unique_ptr<Impl> impl);
  SignalClient(SignalClient&&) noexcept;
  SignalClient& operator=(SignalClient&&) noexcept;
  ~SignalClient();

  const std::string& code() const;
  Role role() const;

  // Events the owner put back; recv_signal hands these out first, oldest first.
  std::deque<SignalEvent>& put_aside();

  // The latest TURN grant and limits the hub sent on this connection.
  std::optional<TurnConfig> turn() const;
  std::optional<Limits> limits() const;
  // The port of the hub's TCP relay, as the hub told it when it paired the room; none from a hub
  // that did not say.
  std::optional<std::uint16_t> relay_tcp_port() const;

  // Queue one message for the writer; SIGNAL_CLOSED_TEXT once the writer has ended.
  Result<void> send_text(std::string text) const;
  Result<void> send_binary(std::vector<std::uint8_t> data) const;

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether another connection of this process joined the client's room in the client's role at the
// same hub without being refused: the hub may still hold that seat for a moment after the
// connection was dropped, so a refusal of this client as "already in use" may be our own doing.
bool earlier_seat_of_ours(const SignalClient& client);

// Whether the client's hub connection has ended (the hub closed it or went away), whether or not
// its events were read.
bool signal_connection_ended(const SignalClient& client);
// Waits up to `limit` for that end: true once the connection has ended (at once when it already
// has), false when the limit passed first. The client may be destroyed while this waits.
boost::asio::awaitable<bool> signal_connection_ends_within(const SignalClient& client, std::chrono::milliseconds limit);

// Empties the last limits and upgrade notice, dials, starts the writer and the reader, and queues
// the join message first. Returns once the join is queued: the hub's answers arrive as events.
boost::asio::awaitable<Result<SignalClient>> join_signal_room(std::string url, std::string code, Role role,
                                                              bool allow_fanout, SignalOptions options = {});
// The join of transfers and usage reports: fan-out off.
boost::asio::awaitable<Result<SignalClient>> send_join(std::string url, std::string code, Role role,
                                                       SignalOptions options = {});

// The join frame: an envelope carrying the code and role, and the seven-member Join payload.
std::string join_text(std::string_view code, Role role, bool allow_fanout);

// The platform name the join announces.
std::string_view signal_platform();

// None when a peer offering (wire_rev, wire_min) can talk to this build; otherwise the text that
// fails the connection set-up.
std::optional<std::string> wire_mismatch_message(std::uint32_t wire_rev, std::uint32_t wire_min);

// The next event: put-aside events first, then the event queue; none once the reader has ended
// and every queued event was handed out (and every time after that). Abandoning the wait loses no
// event. The client must outlive the call.
boost::asio::awaitable<std::optional<SignalEvent>> recv_signal(SignalClient& client);

// recv_signal with a deadline: the next event (none once the room has ended), or SignalTimedOut
// when the deadline passes with nothing queued. An event already queued is handed out even past
// the deadline, and one that arrives as the deadline passes stays queued: no event is lost.
struct SignalTimedOut {};
using SignalOrTimeout = std::variant<std::optional<SignalEvent>, SignalTimedOut>;
boost::asio::awaitable<SignalOrTimeout> recv_signal_until(SignalClient& client,
                                                          std::chrono::steady_clock::time_point deadline);

// ---------------------------------------------------------------------------------------------------
// Sends. Each queues one text message and returns at once; the role always comes from the client.

// The offer (after offer_features) as "offer" / "answer".
Result<void> send_offer_envelope(const SignalClient& client, const Offer& offer);
Result<void> send_answer_envelope(const SignalClient& client, const Offer& offer);
// An offer already prepared, under `kind`.
Result<void> encode_offer(const SignalClient& client, MsgKind kind, const Offer& offer);
// The 32-byte commitment; phase written when not empty, epoch when not 0.
Result<void> encode_sas_commit(const SignalClient& client, std::span<const std::uint8_t, 32> commit,
                               const std::optional<std::pair<std::string, std::uint32_t>>& phase_epoch);
Result<void> encode_stats_envelope(const SignalClient& client, const Stats& stats);

// ---------------------------------------------------------------------------------------------------
// The identity-tag inbox's own connection: a writer and a reader that passes on the hub's first
// decodable limits and every tag event, and ignores everything else.

class TagInbox {
 public:
  struct Impl;
  explicit TagInbox(std::unique_ptr<Impl> impl);
  TagInbox(TagInbox&&) noexcept;
  TagInbox& operator=(TagInbox&&) noexcept;
  ~TagInbox();

  Result<void> send_text(std::string text) const;
  // The serverCaps of the limits the inbox was opened on (open_tag_inbox keeps them); empty before.
  const std::vector<std::string>& server_caps() const;
  void keep_server_caps(std::vector<std::string> caps);
  // The first limits that decoded, or none once the reader ended without one. Once only.
  boost::asio::awaitable<std::optional<Limits>> first_limits();
  // The next tag event, or none once the reader has ended and the queue is empty.
  boost::asio::awaitable<std::optional<TagEvent>> next_event();
  // The same, or SignalTimedOut once `deadline` passes with nothing queued; an event that arrives
  // as the deadline passes stays queued.
  boost::asio::awaitable<std::variant<std::optional<TagEvent>, SignalTimedOut>> next_event_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the writer and the tag reader on a dialled stream.
TagInbox start_tag_inbox(SignalStream stream, SignalOptions options = {});

}  // namespace quarn

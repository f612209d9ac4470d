#pragma once
// The signalling relay path: the pump that reads a joined room's events while a connection is set up
// (two variants of one loop), the link that carries QUIC datagrams inside the signalling WebSocket,
// and the relay-only handshake that builds such a link without ICE.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/queue.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/line_sink.hpp"
#include "nat/socket.hpp"
#include "signal/client.hpp"
#include "transport/sas.hpp"

namespace quarn {

inline constexpr std::string_view RELAY_CLOSED_TEXT = "relay closed";
inline constexpr std::string_view RELAY_THROTTLE_NOTICE =
    "[relay] throttled by the signaling relay's byte cap (the public relay defaults to 1 MiB/s) — progress will "
    "be slow. For full-speed relayed transfers, run your own signaling server with a higher "
    "`--relay-bytes-per-sec` (0 = unlimited).";

using RelayDatagram = std::vector<std::uint8_t>;

// The QUIC packets of the signalling relay: each is one WebSocket message, which the hub carries
// whole at any size up to its message limit, so they are as large as a QUIC peer accepts. Every hop
// costs about the same per message whatever its size: 1,200-byte packets held a relayed transfer to
// a few MB/s.
inline constexpr std::uint16_t RELAY_PACKET_SIZE = QUIC_MAX_UDP_PAYLOAD;
using RelayLimitedFlag = std::shared_ptr<std::atomic<bool>>;

// The sending half of a stop one-shot: dropping it (or stop()) ends the pump.
class PumpStop {
 public:
  PumpStop() = default;
  explicit PumpStop(std::shared_ptr<detail::AsyncQueue<int>> q) : q_(std::move(q)) {}
  PumpStop(PumpStop&&) noexcept = default;
  PumpStop& operator=(PumpStop&& other) noexcept {
    stop();
    q_ = std::move(other.q_);
    return *this;
  }
  ~PumpStop() { stop(); }
  void stop() {
    if (q_) q_->close_producers();
    q_.reset();
  }

 private:
  std::shared_ptr<detail::AsyncQueue<int>> q_;
};

enum class PumpVariant : std::uint8_t {
  Connect,  // ICE connect: queues candidates, prints the throttle notice once
  Relay,    // relay-only handshake: drops candidates, prints nothing
};

// The starter's halves of a pump's channels. The one-shots carry at most one value and then close;
// every queue closes once the pump has ended and it is drained.
struct SignalPumpEnds {
  std::shared_ptr<detail::AsyncQueue<Offer>> offer;
  std::shared_ptr<detail::AsyncQueue<signal_events::SasCommit>> commit;
  std::shared_ptr<detail::AsyncQueue<RelayDatagram>> relay_data;
  std::shared_ptr<detail::AsyncQueue<std::string>> candidates;  // none for the relay pump
  PumpStop stop;
  RelayLimitedFlag relay_limited;
};

// Starts `connect_signal_pump` or `relay_signal_pump` on `ex`; the pump is the client's only reader
// until it ends (stop, the client ended, "bye" after relay data, or a hub error that is not the relay
// rate limit). The connect pump tells `report` of the relay's rate limit once (RELAY_THROTTLE_NOTICE
// and a line feed); without one the line is dropped.
SignalPumpEnds start_signal_pump(boost::asio::any_io_executor ex, std::shared_ptr<SignalClient> client,
                                 PumpVariant variant, LineSink report = {});

// The link of the signalling relay: one binary WebSocket message per datagram out, the pump's
// relay-data events in, RELAY_PACKET_SIZE packets. Dropping it stops the pump.
class RelayLink final : public PacketLink {
 public:
  RelayLink(std::shared_ptr<SignalClient> client, std::shared_ptr<detail::AsyncQueue<RelayDatagram>> relay_data,
            PumpStop stop);
  ~RelayLink() override;
  // Fails with kind broken pipe and "relay closed" once the pump has ended and the queue is drained.
  boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  // Never waits; fails with kind other and "signal: connection closed" once the writer has ended.
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) override;
  // Every datagram the pump has queued, moved out at once.
  bool take_received(std::vector<PacketDatagram>& out) override;
  // The whole batch queued for the writer at once; never waits.
  boost::asio::awaitable<IoResult<void>> send_many(std::span<PacketDatagram> batch) override;
  std::uint16_t whole_packet_size() const override { return RELAY_PACKET_SIZE; }

 private:
  std::shared_ptr<SignalClient> client_;
  std::shared_ptr<detail::AsyncQueue<RelayDatagram>> relay_data_;
  PumpStop stop_;
};

// What a connect attempt that succeeded hands to the QUIC path.
struct IceConnectResult {
  std::string peer_fingerprint;  // normalised: 64 lowercase hex characters
  std::string security_code;     // 8 digits
  std::optional<std::string> peer_identity;  // the peer's verified `idk` in a tag room
  std::optional<SocketAddress> peer_address;
  std::optional<SocketAddress> local_address;
  std::shared_ptr<PacketLink> link;
  RelayLimitedFlag relay_limited;
  std::uint16_t peer_mc_udp_port = 0;
  bool relayed = false;
  bool turn = false;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  std::uint8_t peer_mc_paths = 0;
};

// The phase a commitment belongs to, and the peer's commitment when the route ladder already has it.
struct PhaseContext {
  std::string phase;  // empty: none
  std::uint32_t epoch = 0;
  std::optional<std::array<std::uint8_t, 32>> peer_commit;
};

struct RelayHandshakeInput {
  std::shared_ptr<SignalClient> client;  // joined; gives the room code and our role
  std::string local_fingerprint;
  PhaseContext phase;
  bool require_verify = false;
  bool mobile = false;
};

// What the checks of the peer's reveal give.
struct RevealOutcome {
  std::string peer_fingerprint;  // normalised
  std::string security_code;
  std::optional<std::string> peer_identity;
};

// The checks of a peer's offer or answer in their fixed order (wire revision, fingerprint, key,
// commitment, identity binding, agreement), then the security code. `step` prefixes the texts
// ("relay", "connect"). Our key pair is consumed.
Result<RevealOutcome> check_peer_reveal(std::string_view step, std::string_view room_code,
                                        std::string_view local_fingerprint, SasKeyPair ours, const Offer& peer,
                                        const std::array<std::uint8_t, 32>& peer_commit);

// The checks that follow once the peer's fingerprint is normalised and its key read: commitment,
// identity binding, agreement, then the security code. Our key pair is consumed.
Result<RevealOutcome> verify_peer_reveal(std::string_view step, std::string_view room_code,
                                         std::string_view local_fingerprint, SasKeyPair ours, const Offer& peer,
                                         const std::string& peer_fingerprint, const Key32& peer_key,
                                         const std::array<std::uint8_t, 32>& peer_commit);

// Each of the two waits repeats our last message on every tick and gives up after `ticks` ticks.
struct RelayHandshakeTiming {
  std::chrono::milliseconds tick{1000};
  int ticks = 15;
};

// Commit, then reveal, over the relay pump; the checks of the peer's reveal; a RelayLink result.
// Errors begin "relay: " except the texts passed through (sends, key agreement, version mismatch).
boost::asio::awaitable<Result<IceConnectResult>> relay_only_handshake(boost::asio::any_io_executor ex,
                                                                     RelayHandshakeInput input,
                                                                     RelayHandshakeTiming timing = {});

}  // namespace quarn

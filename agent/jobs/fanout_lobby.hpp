#pragma once
// The one-to-many host's lobby: it holds the room code at the hub as a host that lets several
// receivers share it. The hub puts each receiver that comes into a sub-room of its own and tells
// the lobby; the lobby connects to that receiver there and runs a sender session of its own for it
// over the shared offer. It ends when its hub connection does: with the hub's refusal ("signal:
// ..."), with "signal closed: fanout lobby connection lost", or cancelled. The receivers' sessions
// end with it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/report/progress.hpp"
#include "agent/session/sas.hpp"
#include "core/error.hpp"
#include "nat/session_records.hpp"
#include "signal/client.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

struct SenderFlags;  // agent/send/send.hpp

inline constexpr std::string_view FANOUT_LOBBY_LOST_TEXT = "signal closed: fanout lobby connection lost";
// How long the connection to a receiver that was put in its sub-room may take to stand.
inline constexpr std::chrono::seconds FANOUT_RECEIVER_WAIT{60};

struct FanoutLobbyRequest {
  std::string signal_url;
  std::string room_code;
  ConnectOptions options;  // each receiver's connection; its wait is capped at FANOUT_RECEIVER_WAIT
  TlsIdentity identity;
  std::shared_ptr<SharedCatalog> catalog;
  // What every receiver's sender session is run with.
  std::shared_ptr<SenderFlags> flags;
  std::uint8_t codec_preference = 0;  // 0 none, 1 zstd, 2 lz4
  std::uint8_t level_preset = 1;      // 0 fast, 1 default, 2 max
  std::uint64_t rate_cap = 0;         // each receiver's send rate, bytes per second; 0: none
  // The receiver sessions' console lines; empty: dropped.
  std::function<void(std::string_view)> print;
  // The front end's question for each receiver's security code, asked under the security level
  // of `options`; none: nobody, so a code that must be confirmed stops that receiver.
  SasHandler ask;
  // Once the hub took the lobby's join, before any receiver; empty: nothing.
  std::function<void()> joined;
};

// Once per receiver whose connection stands, on the lobby's task: a label of the receiver's room
// (never the room itself, which is as secret as the code), the connection's security code, the
// receiver's own progress record, the count of selections it got whole (its record is cleared
// after each) and whether the connection is relayed.
struct FanoutReceiverSeen {
  std::string tag;
  std::string sas;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<const std::atomic<std::uint64_t>> delivered;
  bool relayed = false;
};
using FanoutReceiverCallback = std::function<void(FanoutReceiverSeen seen)>;

// The connection to one receiver, in the sub-room the hub put it in.
struct FanoutDial {
  ConnectOptions options;
  std::string signal_url;
  std::string room;
  TlsIdentity identity;
  // The set-up's lines for the user (each ending in a line feed); empty: dropped.
  std::function<void(const std::string&)> notice;
};

// The product's connection step (establish_session as the sender).
boost::asio::awaitable<Result<EstablishedSession>> fanout_dial(FanoutDial dial);

// The pieces a test replaces; an empty one takes the product's.
struct FanoutLobbySeams {
  std::function<boost::asio::awaitable<Result<SignalClient>>(std::string url, std::string code)> join;
  std::function<boost::asio::awaitable<Result<EstablishedSession>>(FanoutDial)> dial;
};

boost::asio::awaitable<Result<void>> run_fanout_lobby(FanoutLobbyRequest request, FanoutReceiverCallback on_receiver,
                                                      FanoutLobbySeams seams = {});

}  // namespace quarn

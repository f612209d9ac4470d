#pragma once
// The sender's session loop between files as a plain function: the loop hands it one event at a
// time (a control frame read, a look at the local watch, its own cancellation) and carries out the
// action it gives back: a batch, a speed test, a note to the receiver, or the end of the call.

#include <optional>
#include <string>
#include <variant>

#include "agent/control/control_records.hpp"
#include "agent/send/send_supervision.hpp"
#include "core/error.hpp"

namespace quarn {

// Time to look at the local watch again.
struct WatchTick {};
// The loop's wait was cancelled.
struct SenderCancelled {};
using SenderEvent = std::variant<ControlRead, WatchTick, SenderCancelled>;

// What the loop read of the local watch when it looked.
struct WatchFacts {
  bool invite_requested = false;  // the user asked to invite the receiver; the look takes the request
  bool peer_st_invite = false;    // the receiver takes invitations
  std::optional<std::string> own_ip;  // this side's public address, once known
};

struct SenderLoopState {
  bool note_sent = false;  // the receiver was told this side's address
};

struct KeepWaiting {};
struct SendInvite {};
struct SendAddressNote {
  std::string address;
};
struct RunBatch {
  Select select;
};
struct RunSpeedTest {
  SpeedTest request;
};
struct NotePeerAddress {
  std::string address;
};
// Success ends the call normally (the control stream is finished); a failure ends it with that.
struct EndCall {
  Result<void> result;
};
using SenderAction = std::variant<KeepWaiting, SendInvite, SendAddressNote, RunBatch, RunSpeedTest, NotePeerAddress, EndCall>;

struct SenderStep {
  SenderAction action;
  bool read_next = false;   // start the next control read once the action is done
  bool look_again = false;  // look at the watch at once once the action is done
};

// `watch` is read only for a WatchTick.
SenderStep sender_step(SenderLoopState& state, SenderEvent event, const WatchFacts& watch);

}  // namespace quarn

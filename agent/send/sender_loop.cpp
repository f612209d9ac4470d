/*
 * Maps one event to one SenderStep and does no I/O itself: control frames go through on_frame,
 * looks at the watch through on_watch, and cancellation or a failed read ends the call. What is
 * remembered between calls is note_sent in SenderLoopState, so the address note is handed out
 * once.
 */
#include "agent/send/sender_loop.hpp"

#include "agent/send/send.hpp"

namespace quarn {
namespace {

// The view borrows the vector's bytes, so the frame must outlive it.
std::string_view text_of(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

SenderAction on_frame(const ControlFrame& frame) {
  const std::string_view body = text_of(frame.body);
  switch (frame.kind) {
    case FRAME_PROTO_ERROR:
      if (is_pause_report(body)) return KeepWaiting{};  // between files: nothing is under way
      return EndCall{std::unexpected(peer_error_of(body))};
    case FRAME_SELECT: {
      auto select = decode_select(body);
      if (!select) return EndCall{fail(ErrorKind::Invalid, select.error().text())};
      return RunBatch{std::move(*select)};
    }
    case FRAME_SPEED_TEST:
      // A speed test or address record that does not decode is ignored, while a bad selection ends
      // the call as Invalid.
      if (auto request = decode_speed_test(body)) return RunSpeedTest{*request};
      return KeepWaiting{};
    case FRAME_PEER_INFO:
      if (auto info = decode_pub_ip(body); info && is_bare_ip(info->pub_ip)) return NotePeerAddress{info->pub_ip};
      return KeepWaiting{};
    default: return KeepWaiting{};
  }
}

SenderStep on_watch(SenderLoopState& st, const WatchFacts& watch) {
  // A request the receiver cannot take is dropped; either way the watch is looked at once more.
  if (watch.invite_requested) {
    if (watch.peer_st_invite) return {SendInvite{}, false, true};
    return {KeepWaiting{}, false, true};
  }
  // An invite goes ahead of a due note: look_again brings the note on the next look, once the
  // request has been taken.
  if (!st.note_sent && watch.peer_st_invite && watch.own_ip) {
    st.note_sent = true;
    return {SendAddressNote{*watch.own_ip}, false, true};
  }
  return {KeepWaiting{}, false, false};
}

}  // namespace

SenderStep sender_step(SenderLoopState& state, SenderEvent event, const WatchFacts& watch) {
  if (std::holds_alternative<WatchTick>(event)) return on_watch(state, watch);
  if (std::holds_alternative<SenderCancelled>(event)) return {EndCall{fail(ErrorKind::Cancelled, "cancelled")}};
  const auto& read = std::get<ControlRead>(event);
  if (!read.frame) return {EndCall{Result<void>{}}};  // any read failure: the receiver is gone
  SenderAction action = on_frame(*read.frame);
  const bool ends = std::holds_alternative<EndCall>(action);
  // This step used up a frame, so it asks for another read unless the call ends; on_watch steps
  // use none and leave read_next false.
  return {std::move(action), !ends, !ends};
}

}  // namespace quarn

/*
 * Decides what a file's send does next, one event at a time, without waiting or doing I/O itself.
 * Each event, together with a snapshot of facts, becomes a step that may carry an acknowledgement,
 * an end result, workers to start or lines to print. SupervisionState carries the counts from one
 * event to the next: lost and stopped streams collect in pending, and a later tick releases them
 * together once their delay has passed.
 */
#include "agent/send/send_supervision.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/control/control_records.hpp"
#include "agent/send/send_file.hpp"
#include "core/proto.hpp"

namespace quarn {
namespace {

std::string body_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

SupervisionStep on_frame(SupervisionState& st, IoResult<ControlFrame> frame) {
  SupervisionStep step;
  if (!frame) {
    step.end = std::unexpected(control_failure("control closed", frame.error()));
    return step;
  }
  const std::string body = body_text(frame->body);
  switch (frame->kind) {
    case FRAME_ACK:
      // An acknowledgement that does not decode is dropped and reading goes on.
      if (auto ack = decode_ack(body)) {
        step.ack = *ack;
        st.streak = 0;  // the link carries again: the next loss is re-dialed soon
      }
      break;
    case FRAME_DONE: {
      auto done = decode_done(body);
      // An end that holds an empty Result means success, while an absent end means the file goes
      // on.
      if (!done) step.end = fail(ErrorKind::Invalid, "bad Done from peer: " + done.error().text());
      else if (done->ok) step.end = Result<void>{};
      else
        step.end = std::unexpected(
            Error(ErrorKind::Invalid, WireErrorKind::HashMismatch, "receiver reported root-hash mismatch"));
      break;
    }
    case FRAME_PROTO_ERROR:
      // A pause arrives in the same frame kind as an error, so it is tested first to end the file
      // as Paused.
      if (is_pause_report(body)) step.end = fail(ErrorKind::Paused, peer_error_from_frame(body));
      else step.end = std::unexpected(peer_error_of(body));
      break;
    default: break;
  }
  step.read_next = !step.end;
  return step;
}

SupervisionStep on_exit(SupervisionState& st, const WorkerEnded& w, const SupervisionFacts& facts) {
  SupervisionStep step;
  WorkerExitStep exit = on_worker_exit(w.failed, facts.remaining, st.active, st.budget);
  // The control subflow's loss ends the session, which says so itself.
  if (w.subflow && w.link != 0 && facts.remaining >= 1 &&
      std::find(st.lost_links.begin(), st.lost_links.end(), w.link) == st.lost_links.end()) {
    // Remembering the link keeps it to one line per subflow, however many of its workers fail.
    st.lost_links.push_back(w.link);
    step.lines.emplace_back(SUBFLOW_LOST_LINE);
  }
  if (exit.redial) {
    // Only the first loss of a burst sets the deadline. With a 0.5 s wait, losses at 0 s and 0.3 s
    // are both due at 0.5 s, and later ones cannot push it back.
    if (st.pending == 0) st.redial_at = facts.now + redial_delay(st.streak);
    ++st.pending;
  }
  // A source that cannot be read explains the lost workers better than the link does.
  if (exit.end) step.end = std::unexpected(facts.prepare_error ? *facts.prepare_error : std::move(*exit.end));
  return step;
}

SupervisionStep on_tick(SupervisionState& st, const SupervisionFacts& facts) {
  SupervisionStep step;
  for (std::uint32_t i = 0; i < facts.abandoned; ++i) {
    // The stopped stream is replaced like a lost one (its worker ends without a report of its own).
    std::uint32_t counted = st.active + 1;
    // The count passed in is a local copy, so st.active changes only when a replacement is
    // granted, while the budget is updated directly.
    WorkerExitStep exit = on_worker_exit(true, facts.remaining, counted, st.budget);
    if (!exit.redial) continue;
    ++st.active;
    if (st.pending == 0) st.redial_at = facts.now + redial_delay(st.streak);
    ++st.pending;
  }
  if (st.pending > 0 && facts.now >= st.redial_at) {
    // The whole burst starts at once. Raising the streak lengthens the next wait until an
    // acknowledgement resets it.
    step.start_workers = st.pending;
    st.pending = 0;
    ++st.streak;
  }
  const std::size_t n = facts.subflows;
  // The highest count seen is kept when subflows drop, so going from 3 to 2 and back to 3 adds no
  // workers here.
  if (n <= st.last_subflows) return step;
  if (st.debug)
    step.lines.push_back(fmt::format("[mc-debug] bond detected: subflows {}\u2192{} remaining={} alive={}",
                                     st.last_subflows, n, facts.remaining, st.active));
  const std::size_t previous = st.last_subflows;
  st.last_subflows = n;
  const std::uint32_t extra =
      restripe_count(facts.remaining, st.streams_per_subflow, st.cap, st.active, previous, n, st.has_nonce);
  // Added to, not assigned, because the same tick may already have released replacements.
  step.start_workers += extra;
  st.active += extra;
  // The user asked for nothing: a subflow that joined on its own is a detail of the path.
  if (extra > 0)
    step.details.push_back(fmt::format(
        "[multiconnect] a subflow bonded mid-file \u2014 re-striped {} more data stream(s) onto the bond", extra));
  return step;
}

}  // namespace

// The event is taken by value so that the frame can be moved out of it.
SupervisionStep supervise(SupervisionState& state, SupervisionEvent event, const SupervisionFacts& facts) {
  struct Visit {
    SupervisionState& st;
    const SupervisionFacts& facts;
    SupervisionStep operator()(ControlRead& r) const { return on_frame(st, std::move(r.frame)); }
    SupervisionStep operator()(const WorkerEnded& w) const { return on_exit(st, w, facts); }
    SupervisionStep operator()(const SupervisionTick&) const { return on_tick(st, facts); }
    SupervisionStep operator()(const SupervisionCancelled&) const {
      SupervisionStep step;
      step.end = fail(ErrorKind::Cancelled, "cancelled");
      return step;
    }
  };
  return std::visit(Visit{state, facts}, event);
}

}  // namespace quarn

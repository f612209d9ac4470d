#pragma once
// The window's session status as a fold of its job's events: what each event changes of the record
// the frame draws, with no window, runtime or clock involved (the connection's start is the
// moment the event is folded).

#include "core/jobs/job_events.hpp"
#include "gui/state/session_status.hpp"

namespace quarn::gui {

// A progress sample: the transfer's counts, and each path's rate (a host's; a join's sample has
// none and leaves the record's links alone).
void fold_progress(SessionStatus& status, const jobs::Progress& sample, bool with_links);

// A one-to-many host's sample: each of the running lobby's rows takes its receiver's counts and
// rate. Only the rows the lobby added as its receivers connected are updated, so a sample taken as
// the lobby ended brings back none of its rows. `delivered`: the selections its receivers got whole.
void fold_fanout_progress(SessionStatus& status, const jobs::Progress& sample, std::uint64_t delivered);

struct HostFold {
  bool lan = false;           // the hosting was started for the local network
  bool one_receiver = false;  // a person's room: their delivery ends the hosting
};

// A one-receiver host's event: the route as it is reached (state 2), each sample, a receiver
// leaving (state 1 "reconnecting…" while the next one is waited for, unless a person's delivery
// ends the hosting), a failed wait (state 1 with its reason), and the end (3, or 4 with the
// failure's text).
void fold_host_event(SessionStatus& status, const jobs::JobEvent& event, const HostFold& fold);

}  // namespace quarn::gui

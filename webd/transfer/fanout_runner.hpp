#pragma once
// The daemon's hosting when several receivers may share the code: agent's fan-out lobby holds the
// code at the hub and serves every receiver the hub pairs with it over the session's shared offer,
// each on a connection and a sender session of its own. The runner announces the session, then
// publishes a "hostingFanout" record every 250 ms with one row per receiver in the order they
// connected (its label, its own security code, whether it is relayed, the fraction it holds of the
// selection under way, 0 between selections, and its rate). The lobby ends only with its hub
// connection; the rows then go, the records say it is reconnecting with the lobby's error as the
// reason, and a new lobby follows after the hosting's back-off (agent/jobs/fanout_job.hpp). A
// refusal the hub will not take back ends the session with "error". Aborted, it stops the lobby
// and every receiver's session and publishes nothing more.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/jobs/fanout_job.hpp"
#include "webd/state/app_state.hpp"
#include "webd/transfer/host_runner.hpp"

namespace quarn::webd {

// The "hostingFanout" record's rows from the job's snapshot, in join order. The sender clears a
// receiver's record once its selection is delivered: until another one starts, that receiver is
// whole, not at nought.
std::vector<ReceiverStat> fanout_receiver_rows(const jobs::JobSnapshot& snapshot);

boost::asio::awaitable<void> run_fanout_host_session(AppState state, HostSession session,
                                                     FanoutHostingSeams seams = {});

}  // namespace quarn::webd

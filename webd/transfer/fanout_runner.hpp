#pragma once
// The daemon's hosting when several receivers may share the code: agent's fan-out lobby holds the
// code at the hub and serves every receiver the hub pairs with it over the session's shared offer,
// each on a connection and a sender session of its own. The runner announces the session, then
// publishes a "hostingFanout" record every 250 ms with one row per receiver in the order they
// connected (its label, its own security code, whether it is relayed, the fraction it holds of the
// selection under way, 0 between selections, and its rate). The lobby ends only with its hub connection; the session then ends with
// "error" (the hub's refusal, or the lost connection) or "done". Aborted, it stops the lobby and
// every receiver's session and publishes nothing more.

#include <boost/asio/awaitable.hpp>

#include "agent/jobs/fanout_lobby.hpp"
#include "webd/state/app_state.hpp"
#include "webd/transfer/host_runner.hpp"

namespace quarn::webd {

boost::asio::awaitable<void> run_fanout_host_session(AppState state, HostSession session,
                                                     FanoutLobbySeams seams = {});

}  // namespace quarn::webd

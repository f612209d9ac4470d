#pragma once
// The hub service builder: turns the start-up configuration into the shared state, starts its
// background tasks and returns the route table that the main serves.

#include <memory>

#include "signal-server/base/console.hpp"
#include "signal-server/base/hub_config.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/store/store.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::httpd {
struct Router;
}

namespace quarn::hub {

using httpd::Router;
struct HubState;

// Called once, from the start-up, after the listeners are bound, on the runtime's task; never
// suspends. Problems with optional parts are reported in one "quarn-signal: " line each and the hub
// runs without them; only a sign-in setting it refuses ends the process ("FATAL", status 1).
std::shared_ptr<const Router> run(HubConfig config, Runtime& rt, const EnvLookup& env, const Console& console,
                                  HistoryStore history = {});
// The same with the process's environment and standard error.
std::shared_ptr<const Router> run(HubConfig config, Runtime& rt);

// The shared state as `run` builds it before it builds the table. With `tasks` and cloud storage it
// also starts the retention sweeper there, once.
std::shared_ptr<HubState> build_hub_state(HubConfig config, const EnvLookup& env, const Console& console,
                                          HistoryStore history = {}, Runtime* tasks = nullptr);

}  // namespace quarn::hub

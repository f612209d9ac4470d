#pragma once
// The hub service builder: turns the start-up configuration into the shared state, starts its
// background tasks and returns the route table that the main serves.

#include <memory>

#include "signal-server/hub_config.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::hub {

struct Router;

// Called once, from the start-up, after the listeners are bound. Ends the process itself on a
// setting it refuses ("quarn-signal: FATAL — ...", status 1).
std::shared_ptr<const Router> run(HubConfig config, Runtime& rt);

}  // namespace quarn::hub

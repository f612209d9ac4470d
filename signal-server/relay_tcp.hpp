#pragma once
// The TCP rendezvous relay.

#include "signal-server/listener.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::hub {

// Serves relay clients on the bound listener until the process ends; nobody waits for it.
void start_tcp_relay(Runtime& rt, ListenSocket listener);

}  // namespace quarn::hub

#pragma once
// Sign-in of the hub's callers. Bearer-token verification is not in this build yet: the hub runs
// open and says so at start-up.

#include "signal-server/console.hpp"
#include "signal-server/env.hpp"

namespace quarn::hub {

struct AuthState {
  bool required = false;  // callers must present a verified bearer token
};

// Prints "quarn-signal: auth disabled (open signaling)".
AuthState auth_from_env(const EnvLookup& env, const Console& console);

}  // namespace quarn::hub

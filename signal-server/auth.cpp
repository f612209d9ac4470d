/*
 * Reports sign-in as disabled and returns the default state, reading no settings.
 */
#include "signal-server/auth.hpp"

namespace quarn::hub {

AuthState auth_from_env(const EnvLookup& env, const Console& console) {
  (void)env;
  console.err("quarn-signal: auth disabled (open signaling)");
  return AuthState{};
}

}  // namespace quarn::hub

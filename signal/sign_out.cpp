#include "signal/sign_out.hpp"

#include "core/auth/token_store.hpp"
#include "core/identity.hpp"
#include "signal/bearer.hpp"
#include "signal/limits.hpp"

namespace quarn {

void sign_out_locally(bool forget_hub_limits) {
  (void)auth::sign_out();
  set_signal_bearer(std::nullopt);
  set_identity_seed(std::nullopt);
  if (forget_hub_limits) {
    clear_hub_plan();
    reset_signal_cache();
  }
}

}  // namespace quarn

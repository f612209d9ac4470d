#include "gui/account/sign_out.hpp"

#include "core/auth/token_store.hpp"
#include "core/identity.hpp"
#include "signal/bearer.hpp"
#include "signal/limits.hpp"

namespace quarn::gui {

void sign_out_account(const Shared<SignInState>& sign_in, bool clear_hub_cache) {
  (void)auth::sign_out();
  set_signal_bearer(std::nullopt);
  set_identity_seed(std::nullopt);
  if (clear_hub_cache) {
    clear_hub_plan();
    reset_signal_cache();
  }
  sign_in.with([](SignInState& s) {
    s.account_id.reset();
    s.name.clear();
    s.picture_url.clear();
    s.plan.clear();
    s.error.clear();
    s.status.clear();
    ++s.generation;
  });
}

}  // namespace quarn::gui

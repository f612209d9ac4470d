#include "gui/account/sign_out.hpp"

#include "signal/sign_out.hpp"

namespace quarn::gui {

void sign_out_account(const Shared<SignInState>& sign_in, bool clear_hub_cache) {
  sign_out_locally(clear_hub_cache);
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

/*
 * Builds the hub's shared state; the tokens and version policy are copied from `hub_config`, not
 * the moved-from parameter, which works because `hub_config` is declared before them.
 */
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

HubState::HubState(HubConfig config, AuthState auth, std::shared_ptr<const GeoIp> geo, DbHandle database,
                   BudgetLimits budget_limits)
    : hub_config(std::move(config)),
      auth_state(std::move(auth)),
      geoip(std::move(geo)),
      db(std::move(database)),
      admin_token(hub_config.admin_token),
      forget_token(hub_config.forget_token),
      usage_token(hub_config.usage_token),
      version_policy(hub_config.version_policy),
      budgets(budget_limits) {}

}  // namespace quarn::hub

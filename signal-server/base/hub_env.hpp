#pragma once
// The part of the hub's environment that the start-up reads itself; `run` and the services read
// the rest where they use it.

#include <functional>
#include <optional>
#include <string>

#include "signal-server/base/console.hpp"
#include "signal-server/base/hub_config.hpp"

namespace quarn::hub {

// A variable's value; nothing when it is absent or not valid UTF-8 (both count as unset).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

// Set and not blank after trimming; the value comes back untrimmed.
std::optional<std::string> env_text(const EnvLookup& env, const std::string& name);

// "1", "on", "yes", "true" (trimmed, any case) are true; everything else is false.
bool env_switch(const EnvLookup& env, const std::string& name);

// QUARN_TRUST_PROXY, QUARN_TRUSTED_PROXIES (with its warning and count lines), QUARN_GEOIP_DB,
// QUARN_PG, the three tokens and QUARN_HUB_ADMISSION, in that order.
void read_hub_env(const EnvLookup& env, HubConfig& config, const Console& console);

}  // namespace quarn::hub

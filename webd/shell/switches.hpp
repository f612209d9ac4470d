#pragma once
// The process-wide switches the daemon sets at start from its environment and settings, through
// the same setters the command line uses.

#include <optional>
#include <string_view>

#include "core/settings/settings.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

inline constexpr std::string_view SHARE_USAGE_VAR = "QUARN_SHARE_USAGE";
inline constexpr std::string_view SHARE_DIAGNOSTICS_VAR = "QUARN_SHARE_DIAGNOSTICS";

// A set, non-empty, valid UTF-8 value is consent unless it is exactly "0", "no", "off" or "false";
// otherwise the setting decides, consent when it is unset.
bool consent_flag(std::optional<std::string_view> env_value, std::optional<bool> setting);
bool consent_from_env(std::string_view var, std::optional<bool> setting);

// The cipher figures of the stored benchmark; none when there is no benchmark carrying both rates.
std::optional<CipherFigures> cipher_figures_from(const AppSettings& settings);

}  // namespace quarn::webd

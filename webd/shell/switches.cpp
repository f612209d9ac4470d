/*
 * Turns environment values and stored settings into the consent answers and cipher rates used at
 * start. consent_from_env looks the variable up and leaves the decision to consent_flag.
 */
#include "webd/shell/switches.hpp"

#include <cmath>

#include "agent/bench/bench_report.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::webd {

bool consent_flag(std::optional<std::string_view> env_value, std::optional<bool> setting) {
  if (env_value && !env_value->empty() && is_valid_utf8(*env_value)) {
    const std::string_view v = *env_value;
    return !(v == "0" || v == "no" || v == "off" || v == "false");
  }
  return setting.value_or(true);
}

bool consent_from_env(std::string_view var, std::optional<bool> setting) {
  const auto value = env_value(var);
  // The view points into the local value, so it must not be kept past this call.
  return consent_flag(value ? std::optional<std::string_view>(*value) : std::nullopt, setting);
}

std::optional<CipherFigures> cipher_figures_from(const AppSettings& settings) {
  if (!settings.hw_bench) return std::nullopt;
  auto report = parse_bench_report(json::to_string(*settings.hw_bench));
  if (!report || !report->crypto_chacha_bps) return std::nullopt;
  const double aes = report->crypto_bps;
  const double chacha = *report->crypto_chacha_bps;
  // A rate that is zero, negative or not finite yields default figures, not nullopt, which stands
  // for a missing rate.
  if (std::isfinite(aes) && aes > 0 && std::isfinite(chacha) && chacha > 0) return CipherFigures{aes, chacha};
  return CipherFigures{};
}

}  // namespace quarn::webd

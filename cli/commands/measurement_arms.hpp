#pragma once
// Registration of the measurement commands (benchmark, speedtest, interfaces, egress-check,
// speed-check) with the dispatcher.

namespace quarn::cli {

void install_measurement_command_arms();

}  // namespace quarn::cli

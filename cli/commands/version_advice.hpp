#pragma once
// The hub's advice to a client version below its minimum but still let in (within the grace
// period): the policy's notice, shown once per run.

#include <optional>
#include <string>
#include <string_view>

#include "signal/limits.hpp"

namespace quarn::cli {

// The line to show when `own_version` is below the limits' minimum: the hub's notice, or a line
// naming the minimum and where to update when the policy has none. None when the version is not
// below it or either version does not read.
std::optional<std::string> version_advice(const Limits& limits, std::string_view own_version);

// Writes the advice of the hub's last limits to standard error, the first time it applies in this
// process only.
void print_version_advice_once();

}  // namespace quarn::cli

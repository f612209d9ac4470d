#pragma once
// Every route of the hub: the rows each family exports, in the order the table registers them.

#include <span>
#include <vector>

#include "signal-server/http/routes.hpp"

namespace quarn::hub {

// The rows with their guard checks bound (with_guard_checks).
std::span<const Route> hub_routes();

// The check the router runs for a guard before the row's handler; none for Guard::Public.
GuardFn guard_check(Guard guard);
// How the router answers that check's refusal; null for the JSON error reply.
RefuseFn guard_refusal(Guard guard);
// The rows with `check` and `refuse` set from each row's guard, where the row brings none of its own.
std::vector<Route> with_guard_checks(std::span<const Route> rows);

}  // namespace quarn::hub

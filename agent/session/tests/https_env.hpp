#pragma once
// The HTTPS rung tests' name for a variable set (or, with nullptr, removed) for one scope.

#include "tests/support/scoped_env.hpp"

namespace quarn::https_test {

using EnvGuard = quarn::testing::ScopedEnv;

}  // namespace quarn::https_test

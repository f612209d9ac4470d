#pragma once
// An environment variable set (or, with nullptr, removed) for one scope by the HTTPS rung tests, as
// the reader sees it. Its own name: the agent test binary already holds another test helper called
// ScopedEnv.

#include "core/env.hpp"

namespace quarn::https_test {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) {
    if (value) env_.set(name, value);
    else env_.unset(name);
  }

 private:
  EnvOverride env_;
};

}  // namespace quarn::https_test

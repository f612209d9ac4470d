#pragma once
// An environment variable set (or, with nullptr, removed) for one scope by the HTTPS rung tests.
// Its own name: the agent test binary already holds another test helper called ScopedEnv.

#include <cstdlib>
#include <optional>
#include <string>

namespace quarn::https_test {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace quarn::https_test

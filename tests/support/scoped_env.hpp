#pragma once
// Environment values for one scope in tests. ScopedEnv puts a value (or, with nullptr or nothing,
// an unset) over the environment as the core reader sees it, without touching the process
// environment other threads read. ProcessEnv changes the process environment itself, for the
// variables that other libraries or the platform layer read (OpenSSL's certificate file, D-Bus,
// the desktop).

#include <cstdlib>
#include <optional>
#include <string>

#include "core/env.hpp"

namespace quarn::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(const char* name, std::optional<std::string> value) : env_({{name, std::move(value)}}) {}

 private:
  EnvOverride env_;
};

class ProcessEnv {
 public:
  ProcessEnv(const char* name, const char* value)
      : ProcessEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ProcessEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ProcessEnv() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ProcessEnv(const ProcessEnv&) = delete;
  ProcessEnv& operator=(const ProcessEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace quarn::testing

#pragma once
// Shared pieces of the web-seed tests: an environment variable set for one test, and a resolver that
// answers from a table instead of the system.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/webseed_policy.hpp"

namespace quarn::testing {

// Sets (or, with nullptr, removes) a variable and restores the old value at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Hosts resolve to the listed addresses (an empty list: no address); unknown hosts fail.
inline SeedResolver table_resolver(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table)](const std::string& host, std::uint16_t port) -> Result<std::vector<SeedEndpoint>> {
    auto it = table.find(host);
    if (it == table.end()) return fail(ErrorKind::NotFound, "no such host");
    std::vector<SeedEndpoint> out;
    for (const auto& a : it->second) out.push_back({boost::asio::ip::make_address(a), port});
    return out;
  };
}

}  // namespace quarn::testing

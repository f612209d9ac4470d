#pragma once
// Shared set-up for tests of the local state: a fresh configuration root per test, signed out at
// the start and the end, and a clock the test can move.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/salt.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "tests/support/process.hpp"

namespace quarn::test {

// Sets or unsets a variable for one scope, as the environment reader sees it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : env_({{name, std::move(value)}}) {}

 private:
  EnvOverride env_;
};

// Sets or unsets a variable of the process environment itself for one scope: for those read by the
// platform layer or by other libraries (D-Bus, the desktop), not through the reader.
class ProcessEnv {
 public:
  ProcessEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ProcessEnv() {
    if (saved_)
      setenv(name_.c_str(), saved_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ProcessEnv(const ProcessEnv&) = delete;
  ProcessEnv& operator=(const ProcessEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Time stands still until someone sleeps; sleeping moves both clocks.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
  std::chrono::milliseconds slept{0};
  int sleeps = 0;

  std::chrono::system_clock::time_point wall_now() override { return wall; }
  std::chrono::steady_clock::time_point mono_now() override { return mono; }
  void sleep_for(std::chrono::milliseconds d) override {
    slept += d;
    ++sleeps;
    wall += d;
    mono += d;
  }
  std::uint64_t unix_seconds() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
  }
};

inline ProfileKeyMaterial key_material(const std::string& account, std::uint8_t fill = 7, std::uint32_t gen = 3) {
  ProfileKeyMaterial m;
  m.material.bytes.fill(fill);
  m.generation = gen;
  m.account = account;
  return m;
}

class LocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_active_account(std::nullopt);
    forget_salt();
  }
  void TearDown() override {
    set_active_account(std::nullopt);
    forget_salt();
    set_app_clock(nullptr);
  }

  // Makes `account` active and installs its profile key.
  void sign_in(const std::string& account = "alice", std::uint8_t fill = 7, std::uint32_t gen = 3) {
    set_active_account(account);
    derive_profile_key(key_material(account, fill, gen));
    ASSERT_TRUE(cached_profile_key().has_value());
  }

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path account_dir(const std::string& account = "alice") const {
    return root() / "users" / account_dir_name(account);
  }

  quarn::testing::TempDir root_{"quarn-state"};
  ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path()};
};

inline std::string read_bytes(const std::filesystem::path& p) { return quarn::testing::read_file_text(p.string()); }

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace quarn::test

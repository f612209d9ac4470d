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
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::test {

using quarn::testing::ProcessEnv;
using quarn::testing::ScopedEnv;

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

// LocalStateTest with a real gnome-keyring-daemon on a private session bus, one for each suite.
class KeyringStateTest : public LocalStateTest {
 protected:
  static void SetUpTestSuite() { keyring_ = std::make_unique<quarn::testing::KeyringSession>(); }
  static void TearDownTestSuite() { keyring_.reset(); }
  void SetUp() override {
    LocalStateTest::SetUp();
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
  }

  static inline std::unique_ptr<quarn::testing::KeyringSession> keyring_;
};

inline std::string read_bytes(const std::filesystem::path& p) { return quarn::testing::read_file_text(p.string()); }

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace quarn::test

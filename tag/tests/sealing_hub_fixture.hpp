#pragma once
// A hub test for the profile key: one account signed in with a sealed-profile folder of its own, a
// keyring session of the suite's, a configuration root of the test's and no key in memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/kept_profile_key.hpp"
#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/userdirs.hpp"
#include "tag/tests/hub_fixture.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::tag::test {

class SealingHubTest : public TagHubTest {
 protected:
  static constexpr const char* ALICE = "alice-sub";

  static void SetUpTestSuite() {
    TagHubTest::SetUpTestSuite();
    keyring_ = std::make_unique<quarn::testing::KeyringSession>();
  }
  static void TearDownTestSuite() {
    keyring_.reset();
    TagHubTest::TearDownTestSuite();
  }

  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
    set_active_account(ALICE);
    derive_profile_key(std::nullopt);
    std::filesystem::create_directories(account_dir());
  }
  void TearDown() override {
    (void)forget_kept_profile_key(ALICE);
    set_active_account(std::nullopt);
  }

  std::filesystem::path account_dir() const {
    return std::filesystem::path(root_.path()) / "users" / account_dir_name(ALICE);
  }

  static inline std::unique_ptr<quarn::testing::KeyringSession> keyring_;
  quarn::testing::TempDir root_{"quarn-sealing"};
  quarn::testing::ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path()};
  quarn::testing::ScopedEnv no_override_{"QUARN_TAG_URL", std::nullopt};
};

}  // namespace quarn::tag::test

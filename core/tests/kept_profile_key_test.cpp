// The profile key kept between starts, in a real Secret Service: what is kept for whom and which
// hub, when a kept copy is no longer used, and that signing out takes it away.

#include "core/kept_profile_key.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/auth/token_store.hpp"
#include "core/keychain.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/keyring.hpp"

namespace quarn {
namespace {

constexpr std::string_view HUB = "wss://hub.example/ws";

// Gives each test a key and an active account on top of the keyring set up by the base class. The
// base goes first in SetUp and last in TearDown, because the kept entry lives in its keyring.
class KeptProfileKeyTest : public quarn::test::KeyringStateTest {
 protected:
  void SetUp() override {
    KeyringStateTest::SetUp();
    material_.bytes.fill(0xa7);
    set_active_account("alice");
  }
  void TearDown() override {
    (void)forget_kept_profile_key("alice");
    KeyringStateTest::TearDown();
  }

  // Looks the entry up with secret-tool and not with the functions under test, so it shows what
  // the keyring really holds. The output is empty when there is no entry.
  std::string stored() const {
    return keyring_->secret_tool({"lookup", "service", "quarn.auth", "entry", "profile-key.alice"}).output;
  }

  KeyBytes material_;
};

TEST_F(KeptProfileKeyTest, KeptForTheAccountAndItsHub) {
  ASSERT_TRUE(keep_profile_key(material_, 4, HUB));
  auto kept = read_kept_profile_key(HUB);
  // The outer result tells whether the keyring could be read, the inner optional whether a usable
  // copy was found.
  ASSERT_TRUE(kept && *kept) << (kept ? "nothing kept" : kept.error().message);
  EXPECT_EQ((*kept)->material.bytes, material_.bytes);
  EXPECT_EQ((*kept)->generation, 4u);
  EXPECT_NE(stored().find(R"("signal":"wss://hub.example/ws")"), std::string::npos) << stored();
  // Nothing of it lands in the account's folder or the configuration root.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root()))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(KeptProfileKeyTest, CopiesThatAreNotUsed) {
  quarn::test::FakeClock clock;
  set_app_clock(&clock);
  const auto max_age = KEPT_PROFILE_KEY_MAX_AGE;
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // Each case spoils one condition. The age limit is exclusive, so a copy exactly max_age old is
  // refused. Keeping a key from the other hub replaces alice's copy, as there is one entry per
  // account.
  const std::vector<Case> cases = {
      {"as old as the bounded age", [&] { clock.wall += max_age; }},
      {"kept in the future (the clock went back)", [&] { clock.wall -= std::chrono::seconds(1); }},
      {"kept from another hub", [] { ASSERT_TRUE(keep_profile_key(KeyBytes{}, 1, "wss://other.example/ws")); }},
      {"another account is active", [] { set_active_account("bob"); }},
      {"signed out", [] { set_active_account(std::nullopt); }},
      {"not a record", [] { ASSERT_TRUE(keychain_write("profile-key.alice", R"({"at":1,"gen":1})")); }},
      {"a key that is no key", [&] {
         // The time and the hub are right, so only the key text can be the reason for the refusal.
         const std::string record =
             fmt::format(R"({{"at":{},"gen":1,"key":"zz","signal":"{}"}})", clock.unix_seconds(), HUB);
         ASSERT_TRUE(keychain_write("profile-key.alice", record));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = clock.wall;
    set_active_account("alice");
    ASSERT_TRUE(keep_profile_key(material_, 1, HUB));
    // Proves that the copy was usable before arrange runs, so the refusal below comes from the
    // case and not from a failed setup.
    ASSERT_TRUE(read_kept_profile_key(HUB).value());
    c.arrange();
    auto kept = read_kept_profile_key(HUB);
    // An unusable copy is a success with nothing in it, not an error.
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_FALSE(*kept);
    // Cases that move the clock must not change the age seen by the next one.
    clock.wall = start;
  }
  // Just younger than the bounded age it is still used.
  set_active_account("alice");
  ASSERT_TRUE(keep_profile_key(material_, 1, HUB));
  clock.wall += max_age - std::chrono::seconds(1);
  EXPECT_TRUE(read_kept_profile_key(HUB).value());
}

TEST_F(KeptProfileKeyTest, SigningOutForgetsIt) {
  ASSERT_TRUE(keychain_write("tokens", "{}"));
  ASSERT_TRUE(keep_profile_key(material_, 1, HUB));
  // keep_profile_key takes no account and writes for the active one, so switching accounts is what
  // creates a second copy.
  set_active_account("bob");
  ASSERT_TRUE(keep_profile_key(material_, 1, HUB));
  set_active_account("alice");
  ASSERT_TRUE(auth::sign_out());
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(keychain_read("tokens").value(), std::nullopt);
  // Only the signed-out account's copy goes.
  set_active_account("bob");
  EXPECT_TRUE(read_kept_profile_key(HUB).value());
  ASSERT_TRUE(forget_kept_profile_key("bob"));
  EXPECT_FALSE(read_kept_profile_key(HUB).value());
  // Forgetting a copy that is already gone succeeds, so callers need not check first.
  EXPECT_TRUE(forget_kept_profile_key("bob"));
}

}  // namespace
}  // namespace quarn

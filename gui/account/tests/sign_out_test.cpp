// The window's sign-out against the real credential store (gnome-keyring-daemon): nobody signed
// in afterwards, no stored sign-in, no bearer, the account's generation raised once, and the hub's
// plan kept or forgotten as the caller asks.
#include <gtest/gtest.h>

#include "core/auth/sign_in_records.hpp"
#include "core/auth/token_store.hpp"
#include "core/keychain.hpp"
#include "core/userdirs.hpp"
#include "gui/account/sign_out.hpp"
#include "signal/bearer.hpp"
#include "signal/limits.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

TEST(SignOutAccount, SignsOutEverywhereAndKeepsThePlanOnlyWhenAsked) {
  // The test skips where the credential store cannot be started. Declared first, the session is
  // destroyed last, after the environment override and the directory.
  quarn::testing::KeyringSession keyring;
  if (!keyring.ok()) GTEST_SKIP() << keyring.error();
  quarn::testing::TempDir root("quarn-gui-sign-out");
  quarn::testing::ScopedEnv root_env("QUARN_CONFIG_ROOT", root.path());
  for (const bool clear_hub_cache : {false, true}) {
    // Seeded again on each pass, because the first sign-out leaves no stored login, active account
    // or bearer behind.
    ASSERT_TRUE(keychain_write(auth::TOKENS_ENTRY, auth::encode_stored({.refresh_token = "rt-1",
                                                                         .subject = "erin",
                                                                         .username = "erin",
                                                                         .issuer = "http://127.0.0.1:1/realms/q",
                                                                         .client_id = "quarn-native"})));
    set_active_account("erin");
    set_signal_bearer("tok-erin");
    set_hub_limits("premium", 1024);
    // The text fields start non-empty, so an empty one afterwards shows that the sign-out cleared
    // it.
    Shared<SignInState> cell(SignInState{.account_id = "erin",
                                         .name = "erin",
                                         .picture_url = "https://pictures.example/e.png",
                                         .plan = "premium",
                                         .signing_in = true,
                                         .status = "done",
                                         .error = "old",
                                         .generation = 4});
    sign_out_account(cell, clear_hub_cache);
    const SignInState s = cell.copy();
    EXPECT_FALSE(s.account_id);
    EXPECT_TRUE(s.name.empty() && s.picture_url.empty() && s.plan.empty() && s.status.empty() && s.error.empty());
    // The sign-out empties the identity and the texts but leaves this flag as it found it.
    EXPECT_TRUE(s.signing_in);
    // Seeded with 4, so exactly one raise gives 5; a reset to zero or a second raise fails here.
    EXPECT_EQ(s.generation, 5u);
    EXPECT_FALSE(active_account());
    EXPECT_FALSE(signal_bearer());
    // Two layers: the outer result says whether the store could be read, the inner optional
    // whether it holds a login. Asserting the outer one first keeps a failed read from being
    // dereferenced.
    auto stored = auth::load_stored_login();
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_FALSE(*stored);
    // With false the seeded limits must still be there, with true they must be gone.
    EXPECT_EQ(hub_limits().has_value(), !clear_hub_cache) << clear_hub_cache;
  }
}

}  // namespace
}  // namespace quarn::gui

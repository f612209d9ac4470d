// The password lockout of share and portal tokens kept in PostgreSQL beside memory: a hub that
// restarts (fresh tables over the same database) and a second hub process on it both see the
// failures and trust the first one counted, and the stored state runs out with its window.
#include <chrono>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "signal-server/share/cloud_share_access.hpp"
#include "signal-server/tests/cloud_upload_fixture.hpp"

namespace quarn::hub {
namespace {

using testing::CloudUploadFixture;

class ShareLockoutStore : public CloudUploadFixture {
 protected:
  void SetUp() override {
    CloudUploadFixture::SetUp();
    if (IsSkipped()) return;
    auto hash = share_password_hash(salt_bytes(), "right");
    ASSERT_TRUE(hash);
    hash_.assign(hash->begin(), hash->end());
  }
  static std::span<const std::uint8_t> salt_bytes() {
    static const std::array<std::uint8_t, SHARE_SALT_BYTES> salt{7, 7, 7};
    return salt;
  }
  // Tables of a new run of the hub, its wall clock `ahead` past the real one.
  void new_run(std::chrono::seconds ahead = std::chrono::seconds(0)) {
    config->share_access = std::make_shared<ShareAccessTables>(ShareAccessClock{
        [] { return std::chrono::steady_clock::now(); }, [ahead] { return std::chrono::system_clock::now() + ahead; }});
  }
  // The guesses that follow go to the run whose tables these are (hub processes side by side).
  void in_run(const std::shared_ptr<ShareAccessTables>& tables) { config->share_access = tables; }
  // 200, 401 (wrong) or 429 (locked) for one guess from `address`.
  unsigned guess(const std::string& token, const std::string& address, const std::string& password = "wrong") {
    const std::string salt(salt_bytes().begin(), salt_bytes().end());
    auto r = on_rt(check_password_guess(*config, token, salt, hash_, password, *IpAddr::parse(address)));
    return r ? 200u : testing::refusal_of(r.error()).status;
  }
  std::string hash_;
};

TEST_F(ShareLockoutStore, ANetworksLockoutOutlivesARestartAndReachesAnotherProcessUntilItsWindowEnds) {
  new_run();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(guess("tok-a", "10.0.0.1"), 401u) << i;
  EXPECT_EQ(guess("tok-a", "10.0.0.1"), 429u);

  new_run();  // the restart, or a second process on the same database
  EXPECT_EQ(guess("tok-a", "10.0.0.1", "right"), 429u);
  EXPECT_EQ(guess("tok-a", "10.0.0.2"), 401u);
  EXPECT_EQ(guess("tok-b", "10.0.0.1", "right"), 200u);

  // Fifteen minutes on, the stored window has run out for a run that has not seen it.
  new_run(SHARE_PASS_WINDOW);
  EXPECT_EQ(guess("tok-a", "10.0.0.1", "right"), 200u);
}

// Two hub processes on one database, each already holding the token and network in memory: the
// failures counted by either reach the other, as does the trust of a network that knew the password.
TEST_F(ShareLockoutStore, ProcessesSideBySideEachSeeTheOthersLaterFailures) {
  new_run();
  const auto first = config->share_access;
  new_run();
  const auto second = config->share_access;

  in_run(first);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(guess("tok-d", "10.2.0.1"), 401u) << i;
  in_run(second);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(guess("tok-d", "10.2.0.1"), 401u) << i;
  EXPECT_EQ(guess("tok-d", "10.2.0.1"), 429u);
  in_run(first);
  EXPECT_EQ(guess("tok-d", "10.2.0.1", "right"), 429u);

  // The token's budget across networks, each process holding the token's count from its own guesses.
  in_run(first);
  ASSERT_EQ(guess("tok-e", "10.3.0.200", "right"), 200u);
  for (int n = 0; n < 3; ++n)
    for (int i = 0; i < 20; ++i) ASSERT_EQ(guess("tok-e", fmt::format("10.3.0.{}", n)), 401u) << n << " " << i;
  in_run(second);
  for (int n = 3; n < 5; ++n)
    for (int i = 0; i < 20; ++i) ASSERT_EQ(guess("tok-e", fmt::format("10.3.0.{}", n)), 401u) << n << " " << i;
  EXPECT_EQ(guess("tok-e", "10.3.0.9"), 429u);
  in_run(first);
  EXPECT_EQ(guess("tok-e", "10.3.0.10"), 429u);
  // The network the first process trusted goes on in the second.
  in_run(second);
  EXPECT_EQ(guess("tok-e", "10.3.0.200", "right"), 200u);
}

TEST_F(ShareLockoutStore, TheTokensBudgetAndTheTrustOfANetworkThatKnewThePasswordOutliveARestart) {
  new_run();
  ASSERT_EQ(guess("tok-c", "10.1.0.9", "right"), 200u);
  for (int n = 0; n < 5; ++n)
    for (int i = 0; i < 20; ++i) ASSERT_EQ(guess("tok-c", fmt::format("10.1.0.{}", n)), 401u) << n << " " << i;

  new_run();
  EXPECT_EQ(guess("tok-c", "10.1.0.7"), 429u);
  // The network that gave the right password before goes on.
  EXPECT_EQ(guess("tok-c", "10.1.0.9", "right"), 200u);

  // The sweeper drops what has run out; what has not stays.
  new_run(SHARE_PASS_WINDOW);
  on_rt(sweep_password_lockouts(*config));
  pqxx::connection c(url());
  pqxx::nontransaction tx(c);
  EXPECT_EQ(tx.exec("SELECT count(*) FROM cloud_pass_failures")[0][0].as<int>(), 0);
  EXPECT_EQ(tx.exec("SELECT count(*) FROM cloud_pass_trust")[0][0].as<int>(), 1);
}

}  // namespace
}  // namespace quarn::hub

// The profile opened with its key from the hub program's key service (PostgreSQL behind it, ten
// fetches an account a minute): a script's many starts a minute all open the profile, and the
// hub is asked again when the kept key cannot be used.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/kept_profile_key.hpp"
#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/userdirs.hpp"
#include "tag/profile_unlock.hpp"
#include "tag/tests/sealing_hub_fixture.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::tag {
namespace {

namespace fs = std::filesystem;

class ProfileUnlockHub : public test::SealingHubTest {
 protected:
  void SetUp() override {
    SealingHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    quarn::test::write_bytes(account_dir() / "gui_settings.json", R"({"tag_enabled":true})");
  }
  void TearDown() override {
    set_app_clock(nullptr);
    SealingHubTest::TearDown();
  }

  // A start of a program: nothing in memory, then the unlock.
  Result<void> start() {
    derive_profile_key(std::nullopt);
    StorageProfileIds none = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
    auto opened = run(unlock_profile_with_key(as(ALICE), signal_url_, none));
    if (!opened) return std::unexpected(std::move(opened.error()));
    EXPECT_EQ(*opened, ProfileKeyOutcome::Done);
    return {};
  }

  // The key material kept now for this hub.
  std::optional<std::string> kept_hex() {
    auto kept = read_kept_profile_key(signal_url_);
    if (!kept || !*kept) return std::nullopt;
    return hex_of((*kept)->material);
  }
  static std::string hex_of(const KeyBytes& k) {
    std::string s;
    for (auto b : k.bytes) s += fmt::format("{:02x}", b);
    return s;
  }

};

// More starts than the key service allows fetches a minute, each unlocked with the key the first
// one fetched and sealed the profile with.
TEST_F(ProfileUnlockHub, AHundredStartsAMinuteAllOpenTheProfile) {
  auto first = start();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(profile_sealed());
  const auto hub_key = kept_hex();
  ASSERT_TRUE(hub_key);
  for (int i = 0; i < 100; ++i) {
    auto r = start();
    ASSERT_TRUE(r) << "start " << i << ": " << r.error().message;
    ASSERT_TRUE(cached_profile_key()) << "start " << i;
    EXPECT_EQ(cached_profile_key()->generation, 1u);
  }
  EXPECT_EQ(read_sealed_file(account_dir() / "gui_settings.json").value(), R"({"tag_enabled":true})");
  EXPECT_EQ(kept_hex(), hub_key);
}

// Starts that come together with nothing kept (a script's parallel commands right after sign-in, or
// once the kept key has aged out) take turns at the hub: the first fetch is kept and opens the
// profile for the others, so none of them meets the key service's limit.
TEST_F(ProfileUnlockHub, StartsTogetherWithNothingKeptAllOpenTheProfile) {
  auto first = start();
  ASSERT_TRUE(first) << first.error().message;
  const auto hub_key = kept_hex();
  ASSERT_TRUE(hub_key);
  ASSERT_TRUE(forget_kept_profile_key(ALICE));
  derive_profile_key(std::nullopt);

  constexpr int STARTS = 24;
  StorageProfileIds none = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  std::vector<std::future<Result<ProfileKeyOutcome>>> starts;
  for (int i = 0; i < STARTS; ++i)
    starts.push_back(boost::asio::co_spawn(rt_.executor(), unlock_profile_with_key(as(ALICE), signal_url_, none),
                                           boost::asio::use_future));
  for (int i = 0; i < STARTS; ++i) {
    ASSERT_EQ(starts[i].wait_for(std::chrono::minutes(2)), std::future_status::ready) << "start " << i;
    auto r = starts[i].get();
    ASSERT_TRUE(r) << "start " << i << ": " << r.error().message;
    EXPECT_EQ(*r, ProfileKeyOutcome::Done);
  }
  ASSERT_TRUE(cached_profile_key());
  EXPECT_EQ(kept_hex(), hub_key);
  EXPECT_EQ(read_sealed_file(account_dir() / "gui_settings.json").value(), R"({"tag_enabled":true})");
}

// What is kept but must not be used: the hub's key opens (or first seals) the profile, and
// replaces it.
TEST_F(ProfileUnlockHub, TheHubIsAskedWhenTheKeptKeyCannotBeUsed) {
  auto first = start();
  ASSERT_TRUE(first) << first.error().message;
  const std::string hub_key = kept_hex().value_or("");
  ASSERT_EQ(hub_key.size(), 64u);
  KeyBytes other;
  other.bytes.fill(0x5a);

  quarn::test::FakeClock clock;
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"a key that opens nothing sealed here", [&] { ASSERT_TRUE(keep_profile_key(other, 1, signal_url_)); }},
      {"kept longer than the bounded age", [&] {
         clock.wall = std::chrono::system_clock::now() - KEPT_PROFILE_KEY_MAX_AGE - std::chrono::seconds(1);
         set_app_clock(&clock);
         ASSERT_TRUE(keep_profile_key(other, 1, signal_url_));
         set_app_clock(nullptr);
       }},
      {"kept from another hub", [&] { ASSERT_TRUE(keep_profile_key(other, 1, "wss://elsewhere.example/ws")); }},
      {"a profile not sealed yet", [&] {
         ASSERT_TRUE(keep_profile_key(other, 1, signal_url_));
         fs::remove_all(account_dir());
         fs::create_directories(account_dir());
         quarn::test::write_bytes(account_dir() / "gui_settings.json", R"({"tag_enabled":true})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    if (HasFatalFailure()) return;
    auto r = start();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(cached_profile_key());
    EXPECT_EQ(read_sealed_file(account_dir() / "gui_settings.json").value(), R"({"tag_enabled":true})");
    EXPECT_EQ(kept_hex(), hub_key);
  }
  // The profile sealed last opens with the hub's key alone.
  derive_profile_key(std::nullopt);
  ProfileKeyMaterial wrong{other, 1, ALICE};
  derive_profile_key(std::move(wrong));
  EXPECT_FALSE(read_sealed_file(account_dir() / "gui_settings.json"));
}

}  // namespace
}  // namespace quarn::tag

// The tag identity seed against a real Secret Service: where it is looked up and stored, when a
// new one is minted, and when minting is refused.

#include "tag/seed.hpp"

#include <gtest/gtest.h>

#include "core/auth/account.hpp"
#include "core/base64.hpp"
#include "core/secrets.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/keyring.hpp"

namespace quarn::tag {
namespace {

using quarn::testing::KeyringSession;

// Runs the seed functions against a keyring session started for each test, then reads the sealed
// secrets store and the credential store directly to see where a seed landed. The active account,
// the profile key in memory and the outcome of the seed adoption are shared state outside the
// fixture, so each test sets them up before it calls the code and the outcome is reset around it.
// The two texts here are compared whole, so a change of wording in the seed code must be made here
// too.
constexpr const char* LOCKED_LOAD =
    "profile is locked \u2014 the quarntag identity is unavailable until the profile key comes back";
constexpr const char* LOCKED_STORE = "profile is locked \u2014 cannot store the quarntag identity";

std::string b64(const std::vector<std::uint8_t>& bytes) { return base64_encode(bytes); }

class TagSeedTest : public quarn::test::LocalStateTest {
 protected:
  // The adoption outcome is cleared before the test body so that a failure left by an earlier test
  // cannot turn into a refusal here. Without a working keyring the test is skipped; TearDown still
  // runs after a skip.
  void SetUp() override {
    LocalStateTest::SetUp();
    auth::reset_seed_adoption();
    keyring_.emplace();
    if (!keyring_->ok()) GTEST_SKIP() << keyring_->error();
  }
  // Undoes SetUp in reverse: the keyring session ends before the base fixture takes down its local
  // state.
  void TearDown() override {
    keyring_.reset();
    auth::reset_seed_adoption();
    LocalStateTest::TearDown();
  }
  // The active account's item in "quarn.id", read from outside the code under test.
  std::optional<std::string> legacy_item() const {
    // A missing entry and a failed read both come back as nullopt, so an empty answer alone does
    // not prove that the store holds nothing.
    auto entry = tag_identity_seed();
    if (!entry) return std::nullopt;
    auto text = entry->read();
    return text ? *text : std::nullopt;
  }

  std::optional<KeyringSession> keyring_;
};

TEST_F(TagSeedTest, AFirstUseMintsAndStoresASeedThatLaterUsesReturn) {
  struct Place {
    const char* name;
    bool profile_key;
  };
  // Each pass uses an account of its own, "acct-k" then "acct-n", so the seed stored in the first
  // pass cannot be found in the second.
  for (const Place place : {Place{"sealed secrets store", true}, Place{"credential store", false}}) {
    set_active_account(std::string("acct-") + (place.profile_key ? "k" : "n"));
    if (place.profile_key) derive_profile_key(quarn::test::key_material(*active_account()));
    auto first = ensure_tag_seed();
    ASSERT_TRUE(first) << place.name << ": " << first.error().message;
    const std::optional<std::string> stored = place.profile_key ? get_secret(TAG_SEED_SECRET).value() : legacy_item();
    ASSERT_TRUE(stored) << place.name;
    // 32 bytes make 11 base64 groups of 4 characters, 44 in all; the last group holds only 2
    // bytes, hence the single "=".
    EXPECT_EQ(stored->size(), 44u) << place.name;
    EXPECT_TRUE(stored->ends_with("=")) << place.name;
    EXPECT_EQ(base64_decode(*stored).value(), std::vector<std::uint8_t>(first->begin(), first->end()));
    // The key that is claimed with derives from these bytes.
    EXPECT_EQ(tag_public_key_text(*first).size(), 44u);
    auto again = ensure_tag_seed();
    ASSERT_TRUE(again);
    // Equal bytes show that the second call read the stored seed back: a newly minted one would
    // differ.
    EXPECT_EQ(*again, *first) << place.name;
    EXPECT_EQ(place.profile_key ? legacy_item() : std::nullopt, std::nullopt) << "the other place stays empty";
  }
}

TEST_F(TagSeedTest, StoredTextsDecodeOrSayWhyNot) {
  sign_in("alice");
  const std::vector<std::uint8_t> bytes(32, 0x5a);
  struct Case {
    std::string stored;
    std::string error;  // empty: decodes to `bytes`
  };
  // Whitespace around the text is accepted. The next two texts are valid base64 of the wrong
  // length, so the error names the decoded byte count. "!!!!" replaces four characters, keeping
  // the length at 44 with only the alphabet wrong, and cutting to 43 characters drops just the "="
  // padding.
  const std::vector<Case> cases = {
      {b64(bytes), ""},
      {"  " + b64(bytes) + "\n", ""},
      {"\t" + b64(bytes) + " \r\n", ""},
      {b64(std::vector<std::uint8_t>(43, 1)), "stored identity seed has the wrong length (43 bytes, want 32)"},
      {b64(std::vector<std::uint8_t>(31, 1)), "stored identity seed has the wrong length (31 bytes, want 32)"},
      {"!!!!" + b64(bytes).substr(4), "stored identity seed is not valid base64: "},
      {b64(bytes).substr(0, 43), "stored identity seed is not valid base64: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_secret(TAG_SEED_SECRET, c.stored));
    auto seed = ensure_tag_seed();
    if (c.error.empty()) {
      ASSERT_TRUE(seed) << c.stored << ": " << seed.error().message;
      EXPECT_EQ(std::vector<std::uint8_t>(seed->begin(), seed->end()), bytes);
    } else {
      ASSERT_FALSE(seed) << c.stored;
      // Only the start is compared, because the base64 cases go on with a reason after the colon.
      EXPECT_TRUE(seed.error().message.starts_with(c.error)) << seed.error().message;
      // A bad stored seed is never replaced by a fresh one.
      EXPECT_EQ(get_secret(TAG_SEED_SECRET).value(), c.stored);
    }
  }
}

TEST_F(TagSeedTest, ASealedProfileWithoutItsKeyRefusesAndLeavesTheCredentialStoreAlone) {
  sign_in("alice");
  ASSERT_TRUE(store_secret("other", "x"));  // the first sealed write seals the profile
  // Dropping the key after the write leaves the profile sealed on disk with nothing in memory to
  // open it, which is the state the refusals below depend on.
  derive_profile_key(std::nullopt);
  ASSERT_TRUE(profile_sealed());

  auto load = load_tag_seed();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message, LOCKED_LOAD);
  EXPECT_EQ(load.error().kind, ErrorKind::Locked);
  auto store = store_tag_seed("c2VlZA==");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, LOCKED_STORE);
  auto ensure = ensure_tag_seed();
  ASSERT_FALSE(ensure);
  EXPECT_EQ(ensure.error().message, LOCKED_LOAD);
  EXPECT_EQ(legacy_item(), std::nullopt);
  // Searches by service alone, so an item stored under another account would show too; it also
  // backs up legacy_item(), which hides read errors.
  auto search = keyring_->secret_tool({"search", "--all", "service", "quarn.id"});
  EXPECT_EQ(search.output.find("secret = "), std::string::npos) << search.output;

  // The core error needs its full name because the function of the same name in quarn::tag hides
  // it. That function rewords a locked error and passes other errors through with their message
  // unchanged.
  EXPECT_EQ(profile_locked_error(quarn::profile_locked_error()).message, PROFILE_LOCKED_TEXT);
  EXPECT_EQ(profile_locked_error(Error(ErrorKind::Io, "read x: gone")).message, "read x: gone");
}

TEST_F(TagSeedTest, ASeedOnlyInTheCredentialStoreIsFoundAndForgottenWithTheSealedOne) {
  sign_in("alice");
  const std::string text = b64(std::vector<std::uint8_t>(32, 7));
  // Written straight to the credential store, so the sealed store has no seed and the loads below
  // must fall back. The fill bytes 7 and 9 tell the older seed from the one stored later.
  ASSERT_TRUE(tag_identity_seed()->write(text));
  EXPECT_EQ(load_tag_seed().value(), text);
  EXPECT_EQ(read_legacy_tag_seed().value(), text);
  const auto seed = ensure_tag_seed();
  ASSERT_TRUE(seed);
  EXPECT_EQ(std::vector<std::uint8_t>(seed->begin(), seed->end()), std::vector<std::uint8_t>(32, 7));

  ASSERT_TRUE(store_tag_seed(b64(std::vector<std::uint8_t>(32, 9))));
  EXPECT_EQ(get_secret(TAG_SEED_SECRET).value(), b64(std::vector<std::uint8_t>(32, 9)));
  ASSERT_TRUE(forget_tag_seed());
  EXPECT_EQ(get_secret(TAG_SEED_SECRET).value(), std::nullopt);
  EXPECT_EQ(legacy_item(), std::nullopt);
  // With an account signed in, an absent seed is a success holding nullopt; without one, as below,
  // the load is an error.
  EXPECT_EQ(load_tag_seed().value(), std::nullopt);
  ASSERT_TRUE(forget_tag_seed());  // nothing left: still fine

  set_active_account(std::nullopt);
  EXPECT_EQ(load_tag_seed().error().message, "quarntag identity needs a signed-in account");
  EXPECT_EQ(store_tag_seed(text).error().message, "quarntag identity needs a signed-in account");
}

// The adoption of the older seed runs when the profile opens; here the credential store does not
// answer then, and answers (empty) by the time the seed is wanted.
TEST(TagSeedAfterAFailedAdoption, RefusesToMint) {
  quarn::testing::TempDir root("quarn-state");
  quarn::test::ScopedEnv root_env("QUARN_CONFIG_ROOT", root.path());
  auth::reset_seed_adoption();
  {
    // The bus address leads nowhere only inside this block. The old value returns at its end,
    // before KeyringSession starts a store that answers.
    quarn::test::ProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarn-test-bus");
    ::testing::internal::CaptureStderr();
    auth::open_account_profile("carol");
    (void)::testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(auth::seed_adoption_outcome(), auth::SeedAdoption::Failed);
  KeyringSession keyring;
  if (!keyring.ok()) GTEST_SKIP() << keyring.error();
  // With the key present the profile is not locked, so the refusal can come only from the failed
  // adoption, whose outcome outlasts the keyring's return.
  derive_profile_key(quarn::test::key_material("carol"));
  const std::string refusal =
      "the identity-seed migration could not finish (the OS keychain did not answer), so an absent key cannot be "
      "told from an unreadable one. Refusing to mint a new identity \u2014 allow the \"quarn.id\" keychain item and "
      "restart quarn.";
  EXPECT_EQ(load_tag_seed().error().message, refusal);
  EXPECT_EQ(ensure_tag_seed().error().message, refusal);
  // Both places are checked, as a seed minted despite the refusal could have landed in either.
  EXPECT_EQ(get_secret(TAG_SEED_SECRET).value(), std::nullopt);
  EXPECT_EQ(tag_identity_seed()->read().value(), std::nullopt);
  // No fixture cleans up here, so the account and the adoption outcome are cleared by hand for the
  // tests that follow.
  set_active_account(std::nullopt);
  auth::reset_seed_adoption();
}

}  // namespace
}  // namespace quarn::tag

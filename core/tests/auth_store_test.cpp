/*
 * Follows a token answer into the stored record, the cached access token and the active account,
 * and back out again through reading and sign-out. The first group runs on a store double and a
 * hand-moved clock, so entries, call order and expiry can be checked exactly. The second group
 * repeats the essentials on a real Secret Service and covers what opening an account does with
 * legacy files and the legacy seed. Cache, active account and adoption outcome outlive single
 * calls, which is why the fixtures and some tests reset them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/tests/auth_fixture.hpp"
#include "core/tests/notice_capture.hpp"
#include "tests/support/keyring.hpp"

using namespace quarn;
using namespace quarn::auth;
using quarn::test::jwt;
namespace fs = std::filesystem;

namespace {

const OidcConfig CONFIG{"https://id.example/realms/q", "quarn-native"};

// Tests reach into store_ directly to plant or clear entries, to read the log of calls, and to
// fake what a read returns.
class SignInStore : public quarn::test::AuthTest {
 protected:
  // The answer always carries the refresh token "rt" and by default lasts 300 seconds; a test that
  // needs no refresh token resets the member afterwards.
  TokenResponse response(std::string access, std::optional<std::string> id_token = std::nullopt,
                         std::optional<std::uint64_t> expires_in = 300) {
    return {.access_token = std::move(access), .expires_in = expires_in, .refresh_token = "rt", .id_token = id_token};
  }
  // Goes through the real decoder, and value() throws when the entry is absent or unreadable, so a
  // missing record fails the test instead of comparing as empty.
  Stored stored() { return decode_stored(store_->get("tokens").value()).value(); }
};

TEST_F(SignInStore, ClaimsComeFromTheAccessTokenThenTheIdToken) {
  // Not a JWT: every claim comes from the id token.
  auto p = save_login(response("opaque", jwt(R"({"sub":"s1","preferred_username":"ann","email":"a@x"})")), CONFIG,
                      std::nullopt);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, (SignedInProfile{"s1", "ann", "a@x"}));
  EXPECT_EQ(active_account(), "s1");

  // Who the account is stays with the access token; only e-mail, picture and plan are filled in.
  p = save_login(response(jwt(R"({"sub":"s2"})"),
                          jwt(R"({"sub":"other","preferred_username":"eve","email":"e@x","picture":"p","plan":"pro"})")),
                 CONFIG, std::nullopt);
  ASSERT_TRUE(p);
  // The username is "s2", not "eve": the access token has no name of its own, so it falls back to
  // its own subject before the id token fills any gaps.
  EXPECT_EQ(*p, (SignedInProfile{"s2", "s2", "e@x", "p", "pro"}));
  const Stored s = stored();
  EXPECT_EQ(s.subject, "s2");
  EXPECT_EQ(s.issuer, CONFIG.issuer);
  EXPECT_EQ(s.client_id, CONFIG.client_id);
  EXPECT_EQ(s.refresh_token, "rt");
}

TEST_F(SignInStore, UndecodableTokensGiveAnUnknownUserAndNoAccount) {
  auto p = save_login(response("opaque", "also.opaque"), CONFIG, std::nullopt);
  ASSERT_TRUE(p);
  // The sign-in still succeeds, with a placeholder name. An empty subject must not become an
  // active account, neither on saving nor when the record is read back below.
  EXPECT_EQ(p->username, "(unknown)");
  EXPECT_EQ(p->subject, "");
  EXPECT_EQ(active_account(), std::nullopt);
  auto again = read_signed_in_profile();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(active_account(), std::nullopt);
}

TEST_F(SignInStore, RefreshTokenFallsBackToThePreviousOneOrFails) {
  auto r = response(jwt(R"({"sub":"s"})"));
  r.refresh_token.reset();
  // The third argument is the refresh token held before. It is kept when the answer brings no new
  // one.
  auto kept = save_login(r, CONFIG, std::string("old-rt"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(stored().refresh_token, "old-rt");

  // Emptying the store first lets the later check prove that the failed save wrote no record,
  // rather than finding the one saved above.
  store_->entries.clear();
  r.access_token = "fresh";
  auto none = save_login(r, CONFIG, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no refresh token returned (need the offline_access scope)");
  EXPECT_FALSE(store_->get("tokens"));
  EXPECT_EQ(cached_access_token(), "fresh");  // filled before the failure, as the record says
}

TEST_F(SignInStore, CacheLifetimes) {
  // A token is served only until 30 seconds before it expires. A 30 second lifetime therefore
  // leaves nothing to serve, and 31 seconds leaves exactly one.
  ASSERT_TRUE(save_login(response("t30", std::nullopt, 30), CONFIG, std::nullopt));
  EXPECT_EQ(cached_access_token(), std::nullopt);

  ASSERT_TRUE(save_login(response("t31", std::nullopt, 31), CONFIG, std::nullopt));
  EXPECT_EQ(cached_access_token(), "t31");
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(cached_access_token(), std::nullopt);

  // Without a stated lifetime 300 seconds are assumed, less the same margin: at 269 seconds the
  // token is still served, at 270 it is not.
  ASSERT_TRUE(save_login(response("forever?", std::nullopt, std::nullopt), CONFIG, std::nullopt));
  clock_.advance(std::chrono::seconds(269));
  EXPECT_EQ(cached_access_token(), "forever?");
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(cached_access_token(), std::nullopt);
}

TEST_F(SignInStore, LoadReportsParseFailures) {
  // An empty store is a success holding no login; only an entry that cannot be parsed is an error.
  EXPECT_EQ(load_stored_login().value(), std::nullopt);
  store_->entries["tokens"] = R"({"refresh_token":"r","subject":"s","username":"u","client_id":"c"})";
  auto r = load_stored_login();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("stored token parse: missing field `issuer`")) << r.error().message;
}

TEST_F(SignInStore, ProbeRefusesAStoreThatLosesWritesAndStillCleansUp) {
  ASSERT_TRUE(probe_token_store());
  // The probe writes a value, reads it back and deletes it under its own name, so a stored login
  // is not touched.
  EXPECT_EQ(store_->log, (std::vector<std::string>{"write store-probe", "read store-probe", "delete store-probe"}));
  store_->log.clear();
  // The write goes through, but the read now returns something else, so the comparison fails. The
  // entry must still be deleted on that path, or a refused probe would leave it behind.
  store_->read_back_override = "quarn ";
  auto r = probe_token_store();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string(PROBE_REFUSAL));
  EXPECT_EQ(store_->log.back(), "delete store-probe");
  EXPECT_FALSE(store_->get("store-probe"));
}

TEST_F(SignInStore, SignOutForgetsEverything) {
  ASSERT_TRUE(save_login(response(jwt(R"({"sub":"s"})")), CONFIG, std::nullopt));
  ASSERT_TRUE(cached_access_token());
  ASSERT_TRUE(sign_out());
  EXPECT_FALSE(cached_access_token());
  EXPECT_FALSE(active_account());
  EXPECT_FALSE(store_->get("tokens"));
  EXPECT_TRUE(sign_out());  // nothing stored: still fine
  EXPECT_EQ(read_signed_in_profile().value(), std::nullopt);
}

// --- the real credential store ---------------------------------------------------------------------

class KeyringStore : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
    // The adoption outcome stays readable after the call that set it, so one left by an earlier
    // test would show up in the checks here.
    reset_seed_adoption();
  }
  quarn::testing::KeyringSession keyring_;
};

TEST_F(KeyringStore, ProbeAndStartUpReadAgainstTheSecretService) {
  ASSERT_TRUE(probe_token_store());
  EXPECT_EQ(keychain_read("store-probe").value(), std::nullopt);
  const TokenResponse r{.access_token = jwt(R"({"sub":"kr-1","email":"k@x"})"), .refresh_token = "rt"};
  ASSERT_TRUE(save_login(r, CONFIG, std::nullopt));
  // Imitates a fresh start: the record is still stored but no account is active, and reading the
  // profile has to restore it from the record's subject.
  set_active_account(std::nullopt);
  auto p = read_signed_in_profile();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->email, "k@x");
  EXPECT_EQ(active_account(), "kr-1");
  ASSERT_TRUE(sign_out());
  EXPECT_EQ(keychain_read("tokens").value(), std::nullopt);
}

TEST_F(KeyringStore, FreshInstallCreatesTheFolderAndMarkerQuietly) {
  quarn::test::NoticeCapture notices;
  // Surrounding blanks are trimmed before the id is used for the account and its folder, and an id
  // made only of blanks, as at the end of this test, means no account.
  open_account_profile("  new-user \t");
  const std::string err = notices.take();
  EXPECT_EQ(err, "");
  EXPECT_EQ(active_account(), "new-user");
  EXPECT_TRUE(fs::is_directory(account_dir("new-user")));
  // The marker names the account that adopted the legacy state. Once it exists, later accounts are
  // not offered that state.
  EXPECT_EQ(quarn::test::read_bytes(root() / "users" / ".adopted"), "{\"sub\":\"new-user\"}\n");
  EXPECT_EQ(seed_adoption_outcome(), SeedAdoption::Finished);

  // A second account inherits nothing and gets no folder here.
  open_account_profile("second");
  EXPECT_FALSE(fs::exists(account_dir("second")));
  open_account_profile("   ");
  EXPECT_EQ(active_account(), std::nullopt);
}

TEST_F(KeyringStore, LegacyFilesAndFoldersMoveUnlessTheAccountHasThem) {
  // Two items, gui_settings.json and a.log, exist on both sides, while tag_pins.json, b.log and
  // the s3_multipart folder exist only in the root. The first kind must stay where it is and the
  // second kind must move.
  const auto acct = account_dir("ann");
  fs::create_directories(acct / "diagnostics");
  quarn::test::write_bytes(root() / "gui_settings.json", "legacy");
  quarn::test::write_bytes(acct / "gui_settings.json", "mine");
  quarn::test::write_bytes(root() / "tag_pins.json", "pins");
  fs::create_directories(root() / "diagnostics");
  quarn::test::write_bytes(root() / "diagnostics" / "a.log", "old-a");
  quarn::test::write_bytes(root() / "diagnostics" / "b.log", "old-b");
  quarn::test::write_bytes(acct / "diagnostics" / "a.log", "new-a");
  fs::create_directories(root() / "s3_multipart");
  quarn::test::write_bytes(root() / "s3_multipart" / "j", "journal");

  open_account_profile("ann");
  EXPECT_EQ(quarn::test::read_bytes(root() / "gui_settings.json"), "legacy");
  EXPECT_EQ(quarn::test::read_bytes(acct / "gui_settings.json"), "mine");
  EXPECT_EQ(quarn::test::read_bytes(acct / "tag_pins.json"), "pins");
  // A folder present on both sides is merged file by file, so the account's a.log survives while
  // b.log joins it.
  EXPECT_EQ(quarn::test::read_bytes(acct / "diagnostics" / "a.log"), "new-a");
  EXPECT_EQ(quarn::test::read_bytes(acct / "diagnostics" / "b.log"), "old-b");
  EXPECT_EQ(quarn::test::read_bytes(root() / "diagnostics" / "a.log"), "old-a");  // stayed, so the folder stays
  EXPECT_EQ(quarn::test::read_bytes(acct / "s3_multipart" / "j"), "journal");
  EXPECT_FALSE(fs::exists(root() / "s3_multipart"));
  // Files left behind do not hold up adoption; the marker is written all the same.
  EXPECT_TRUE(fs::exists(root() / "users" / ".adopted"));
}

TEST_F(KeyringStore, LegacySeedIsDeletedWhenTheAccountHasItsOwn) {
  auto legacy = CredentialEntry::open(ID_SERVICE, "ed25519-seed").value();
  auto own = CredentialEntry::open(ID_SERVICE, account_seed_name("ann")).value();
  ASSERT_TRUE(legacy.write("legacy-seed"));
  // With both seeds present, the account's own must win, since overwriting it would change the
  // seed the account already uses.
  ASSERT_TRUE(own.write("own-seed"));
  open_account_profile("ann");
  EXPECT_EQ(seed_adoption_outcome(), SeedAdoption::Finished);
  EXPECT_EQ(own.read().value(), "own-seed");
  EXPECT_EQ(legacy.read().value(), std::nullopt);
}

TEST_F(KeyringStore, LegacySeedIsCopiedToTheFirstAccount) {
  auto legacy = CredentialEntry::open(ID_SERVICE, "ed25519-seed").value();
  ASSERT_TRUE(legacy.write("legacy-seed"));
  open_account_profile("bob");
  EXPECT_EQ(CredentialEntry::open(ID_SERVICE, account_seed_name("bob"))->read().value(), "legacy-seed");
  // The legacy entry is gone once the account has the value, so a later account cannot pick up the
  // same seed.
  EXPECT_EQ(legacy.read().value(), std::nullopt);
}

TEST(SeedAdoptionWithoutStore, AFailingLegacyReadPrintsOneLine) {
  // The bus address points at a socket that does not exist, so the credential store cannot be
  // reached and reading the legacy seed fails.
  quarn::test::ProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarn-test-bus");
  quarn::testing::TempDir root("quarn-state");
  quarn::test::ScopedEnv root_env("QUARN_CONFIG_ROOT", root.path());
  reset_seed_adoption();
  quarn::test::NoticeCapture notices;
  open_account_profile("carol");
  const std::string err = notices.take();
  // A plain TEST has no TearDown, so the active account is cleared by hand to keep it out of later
  // tests.
  set_active_account(std::nullopt);
  EXPECT_TRUE(err.starts_with("quarn: seed adoption: read legacy: ")) << err;
  // Exactly one newline means the failure is reported once, as a single complete line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(err.find("keychain"), std::string::npos);
  EXPECT_EQ(seed_adoption_outcome(), SeedAdoption::Failed);
}

}  // namespace

/*
 * Drives credential storage through the keychain calls in two settings: with no Secret Service
 * reachable, where entries land in a file under the configuration root, and against a real keyring
 * daemon. Tests of the first kind set the bus variables before their first call and inspect the
 * file directly; those of the second kind check the stored items independently with secret_tool.
 * The configuration root is new for each fixture test, but one keyring serves the whole
 * KeychainTest suite, so those tests delete the shared entry names they write or use names of
 * their own. Plain tests cover name limits, seed names and the parsing of the in-flight budget.
 */
#include "core/keychain.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/credential_file.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/tests/notice_capture.hpp"
#include "tests/support/keyring.hpp"

using namespace quarn;
using quarn::test::ProcessEnv;
using quarn::test::ScopedEnv;

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Without a Secret Service (no session bus at all, as on a server reached over ssh, or a bus
// nobody listens on) the credentials go to a file of the configuration root, created with mode
// 0600 whatever the umask, announced once. Before anything is kept there, the sign-in reads as none
// and deletes as done (the file would take its writes); a seed or a storage secret cannot be told
// from one in a store that is only away, so its reads and deletes fail as the store does.
class KeychainWithoutSecretService : public quarn::test::LocalStateTest {
 protected:
  std::filesystem::path file() const { return root() / "credentials.json"; }
};

// Runs the same sequence for a missing bus address and for a dead one: reads and deletes on an
// empty root, then writes, then a look at the file itself.
TEST_F(KeychainWithoutSecretService, CredentialsGoToAFileOnlyTheUserCanRead) {
  // D-Bus can find or start a session bus through the X display, so this variable has to go as
  // well as the address.
  ProcessEnv display("DISPLAY", std::nullopt);
  ProcessEnv runtime_dir("XDG_RUNTIME_DIR", std::nullopt);  // where a bus would be found without an address
  // The root is fresh and holds no socket of that name, so connecting to the second address fails.
  const std::vector<std::optional<std::string>> buses = {std::nullopt, "unix:path=" + root().string() + "/no-bus"};
  for (const auto& bus_address : buses) {
    SCOPED_TRACE(bus_address.value_or("no bus"));
    // The second round must also begin without a file; remove reports no error when there is none,
    // as in the first round.
    std::filesystem::remove(file());
    ProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_address);
    // Success and absence are separate layers: the outer result says the read worked, the inner
    // optional that nothing is stored.
    const auto nothing = keychain_read("tokens");
    ASSERT_TRUE(nothing) << nothing.error().message;
    EXPECT_EQ(*nothing, std::nullopt);
    const auto removed = keychain_delete("tokens");
    EXPECT_TRUE(removed) << removed.error().message;
    // Both entries open although no store answers. The failure comes out of read and remove, even
    // though its text begins with "keychain open".
    const auto seed_entry = CredentialEntry::open(ID_SERVICE, "ed25519-seed.alice");
    const auto s3_entry = CredentialEntry::open(S3_SERVICE, "nas");
    for (const auto& r : {seed_entry->read().error(), seed_entry->remove().error(), s3_entry->read().error()})
      EXPECT_TRUE(starts_with(r.message, "keychain open: Couldn't access platform secure storage: ")) << r.message;
    // The reads and deletes above must not create the file; only a write may.
    EXPECT_FALSE(std::filesystem::exists(file()));

    // With a umask of 0 nothing is masked off, so a file created with 0666 would keep those bits
    // and fail the mode check. The umask belongs to the whole process, so it is put back before
    // the first assertion that could leave the test early.
    const mode_t old_umask = ::umask(0);
    quarn::test::NoticeCapture notices;
    const auto written = keychain_write("tokens", "refresh \xE2\x82\xAC");
    const auto seed = CredentialEntry::open(ID_SERVICE, "ed25519-seed.alice")->write("c2VlZA==");
    const std::string notice = notices.take();
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(seed) << seed.error().message;
    // Two writes ran under the capture but exactly one notice is expected. The second round
    // expects it again, so it is not limited to one per process.
    EXPECT_EQ(notice, "quarn: notice: no Secret Service answers on this machine, so sign-in and storage secrets are "
                      "kept in " + file().string() + " (readable by you alone)\n");
    // lstat does not follow a symbolic link, so a link to a regular file would fail here. The mask
    // 07777 also covers the setuid, setgid and sticky bits.
    struct stat st{};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(keychain_read("tokens").value(), "refresh \xE2\x82\xAC");
    EXPECT_EQ(CredentialEntry::open(ID_SERVICE, "ed25519-seed.alice")->read().value(), "c2VlZA==");
    EXPECT_EQ(keychain_read("never-written").value(), std::nullopt);
    // Removing one entry must leave the other service's entry in the same file readable.
    ASSERT_TRUE(keychain_delete("tokens"));
    EXPECT_EQ(keychain_read("tokens").value(), std::nullopt);
    EXPECT_EQ(CredentialEntry::open(ID_SERVICE, "ed25519-seed.alice")->read().value(), "c2VlZA==");
    // The mode is read afresh because the delete changed the file, and the result must be as
    // private as the first write left it.
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing else holds a copy: the file and the lock its writers take turns by.
    std::vector<std::string> names;
    // Directory order is unspecified, hence the sort. A temporary file left behind by a write
    // would show up as an extra name.
    for (const auto& e : std::filesystem::directory_iterator(root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
  }
}

TEST_F(KeychainWithoutSecretService, ADamagedFileIsAFailureNotAnEmptyStore) {
  ProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root().string() + "/no-bus");
  // The four texts break the format at different levels: no JSON at all, a top level that is not
  // an object, an entry that is not a string, and a service that is not an object. A file of zero
  // bytes thus counts as damaged, while a missing one counts as empty.
  for (const std::string text : {"", "[]", R"({"quarn.auth":{"tokens":7}})", R"({"quarn.auth":"x"})"}) {
    SCOPED_TRACE(text);
    quarn::test::write_bytes(file(), text);
    auto r = keychain_read("tokens");
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error().message, "keychain read: " + file().string() + ": not a credentials file ("))
        << r.error().message;
    // A write must fail rather than start a new file over the damaged one, which would lose
    // whatever could still be recovered from it.
    EXPECT_FALSE(keychain_write("tokens", "x"));
    EXPECT_EQ(quarn::test::read_bytes(file()), text);
  }
}

// Lengths are judged on open, before any read or write of a store, so no keyring is set up. 514 is
// one past the limit for the entry name.
TEST(KeychainWithoutBus, NamesBeyondTheLimitsAreRefusedOnOpen) {
  auto r = keychain_read(std::string(514, 'e'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "keychain open: Attribute 'user' is longer than platform limit of 513 chars");
  // The target limit covers more than the service. Counting one separator, as in the label
  // tokens.quarn.auth, 32767 + 1 + 1 = 32769 is too long, while 32765 + 1 + 1 = 32767 just fits.
  auto t = CredentialEntry::open(std::string(32767, 's'), "e");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "keychain open: Attribute 'target' is longer than platform limit of 32767 chars");
  EXPECT_TRUE(CredentialEntry::open(std::string(32765, 's'), "e"));
}

class KeychainSignedOut : public quarn::test::LocalStateTest {};

// The fixture's set-up has already cleared the active account, so both calls must stop at the
// missing account and not report a store failure.
TEST_F(KeychainSignedOut, TagSeedNeedsASignedInAccount) {
  auto d = delete_tag_identity_seed();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "quarntag identity needs a signed-in account");
  EXPECT_EQ(tag_identity_seed().error().message, "quarntag identity needs a signed-in account");
}

// A plain name is used as it stands, while "a b" is replaced by the 32-character folder name. The
// prefix "ed25519-seed." adds 13.
TEST(AccountSeedName, UsesTheAccountFolderName) {
  EXPECT_EQ(account_seed_name("alice"), "ed25519-seed.alice");
  EXPECT_EQ(account_seed_name("a b"), "ed25519-seed." + account_dir_name("a b"));
  EXPECT_EQ(account_seed_name("a b").size(), 13u + 32);
}

// The override is given in MiB and returned in bytes. No value means no override, which differs
// from "0", an override of zero bytes.
TEST(InflightBudget, ParsesWholeMebibytes) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> want;
  };
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Surrounding whitespace and one leading plus are accepted. 17592186044415 is 2^44 - 1, and
  // times 2^20 it still fits 64 bits; one more gives 2^64 and saturates at MAX. A number that
  // itself exceeds 64 bits is refused instead of saturating.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {" +64 ", 67'108'864},
           {"64", 67'108'864},
           {"0", 0},
           {"\t1\n", 1'048'576},
           {"64MB", std::nullopt},
           {"-1", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-", std::nullopt},
           {"++1", std::nullopt},
           {"1 2", std::nullopt},
           {"17592186044415", 17'592'186'044'415ull * 1'048'576},
           {"17592186044416", MAX},
           {"18446744073709551615", MAX},
           {"18446744073709551616", std::nullopt},
       }) {
    ScopedEnv env("QUARN_INFLIGHT_BUDGET_MB", c.value);
    EXPECT_EQ(inflight_budget_override(), c.want) << (c.value ? *c.value : "<unset>");
  }
}

// Against a real gnome-keyring-daemon on a private session bus.
class KeychainTest : public quarn::test::KeyringStateTest {};

// With a store that answers, absence is still a success for both calls, so deleting needs no check
// beforehand.
TEST_F(KeychainTest, MissingEntryReadsNothingAndDeletes) {
  auto r = keychain_read("never-written");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_TRUE(keychain_delete("never-written"));
}

TEST_F(KeychainTest, SecondWriteReplacesTheValue) {
  ASSERT_TRUE(keychain_write("tokens", "first"));
  ASSERT_TRUE(keychain_write("tokens", "second \xE2\x82\xAC"));
  EXPECT_EQ(keychain_read("tokens").value(), "second \xE2\x82\xAC");
  // One item, visible to other programs under its service and entry.
  const auto found = keyring_->secret_tool({"search", "--all", "service", "quarn.auth", "entry", "tokens"});
  std::size_t items = 0;
  // Stepping one past each match lets find move on to the next. The count matters because reading
  // back the new value would not reveal a second item left beside it.
  for (std::size_t pos = 0; (pos = found.output.find("label = ", pos)) != std::string::npos; ++pos) ++items;
  EXPECT_EQ(items, 1u) << found.output;
  EXPECT_NE(found.output.find("label = tokens.quarn.auth"), std::string::npos) << found.output;
  ASSERT_TRUE(keychain_delete("tokens"));
  EXPECT_FALSE(keychain_read("tokens").value());
}

// The limit of 2560 is reached at 1280 UTF-16 units of two bytes each, so 1280 ASCII characters
// fit and 1281 do not.
TEST_F(KeychainTest, SecretLimitCountsUtf16Units) {
  const std::string full(1280, 'x');
  ASSERT_TRUE(keychain_write("limit", full));
  EXPECT_EQ(keychain_read("limit").value(), full);

  auto w = keychain_write("limit", std::string(1281, 'y'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message,
            "keychain write: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // A refused write must leave the earlier value in place.
  EXPECT_EQ(keychain_read("limit").value(), full);

  // 640 emoji make 1280 units, exactly the limit, so a single "x" more is refused. Counting code
  // points would have let it through.
  std::string emoji;
  for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x98\x80";  // U+1F600: two units each
  ASSERT_TRUE(keychain_write("limit", emoji));
  EXPECT_EQ(keychain_read("limit").value(), emoji);
  EXPECT_FALSE(keychain_write("limit", emoji + "x"));
  EXPECT_EQ(keychain_read("limit").value(), emoji);
}

TEST_F(KeychainTest, TokenStoreIsBoundToTheAuthService) {
  auto store = token_store();
  ASSERT_TRUE(store->write("store-probe", "probe"));
  EXPECT_EQ(keychain_read("store-probe").value(), "probe");
  EXPECT_EQ(keyring_->secret_tool({"lookup", "service", "quarn.auth", "entry", "store-probe"}).output, "probe");
  ASSERT_TRUE(store->remove("store-probe"));
  EXPECT_FALSE(store->read("store-probe").value());
  // Repeated calls hand out the same store object.
  EXPECT_EQ(token_store(), store);
}

TEST_F(KeychainTest, TagSeedLivesUnderTheAccountsEntry) {
  set_active_account("alice");
  auto entry = tag_identity_seed();
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->service(), "quarn.id");
  EXPECT_EQ(entry->entry(), "ed25519-seed.alice");
  ASSERT_TRUE(entry->write("c2VlZA=="));
  EXPECT_EQ(keyring_->secret_tool({"lookup", "service", "quarn.id", "entry", "ed25519-seed.alice"}).output, "c2VlZA==");
  // The delete finds the entry through the active account, and the handle opened earlier must see
  // the result. Repeating it succeeds with nothing left to remove.
  ASSERT_TRUE(delete_tag_identity_seed());
  EXPECT_FALSE(entry->read().value());
  EXPECT_TRUE(delete_tag_identity_seed());
}

TEST_F(KeychainTest, NonUtf8ValueIsAReadFailure) {
  // The value is planted from outside the keychain calls; the byte FF cannot occur in UTF-8.
  const auto stored = keyring_->secret_tool(
      {"store", "--label=bad", "service", "quarn.auth", "entry", "bad-bytes", "xdg:schema", "app.quarn.Credential"},
      "\xFF\xFE");
  // Without this check, a failed store command could be mistaken for a fault in the read.
  ASSERT_EQ(stored.exit_code, 0) << stored.output;
  auto r = keychain_read("bad-bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "keychain read: Data is not UTF-8 encoded");
}

// A file kept while no Secret Service answered, on a machine that has one now: what the store
// lacks is read from the file, a write moves the entry into the store, a delete clears both.
TEST_F(KeychainTest, EntriesKeptInTheFileMoveIntoTheStore) {
  const auto file = root() / "credentials.json";
  ASSERT_TRUE(credential_file_write(file, "quarn.auth", "tokens", "from-the-file"));
  // This entry is never written to the keyring, so deleting it later shows that a delete reaches
  // the file even when the store has nothing.
  ASSERT_TRUE(credential_file_write(file, "quarn.auth", "store-probe", "probe"));
  EXPECT_EQ(keychain_read("tokens").value(), "from-the-file");

  quarn::test::NoticeCapture notices;
  ASSERT_TRUE(keychain_write("tokens", "in-the-store"));
  EXPECT_EQ(notices.take(), "");
  EXPECT_EQ(keyring_->secret_tool({"lookup", "service", "quarn.auth", "entry", "tokens"}).output, "in-the-store");
  // A copy left in the file would hold the outdated value.
  EXPECT_EQ(credential_file_read(file, "quarn.auth", "tokens").value(), std::nullopt);
  EXPECT_EQ(keychain_read("tokens").value(), "in-the-store");

  ASSERT_TRUE(keychain_delete("store-probe"));
  EXPECT_EQ(credential_file_read(file, "quarn.auth", "store-probe").value(), std::nullopt);
  EXPECT_EQ(keychain_read("store-probe").value(), std::nullopt);
  ASSERT_TRUE(keychain_delete("tokens"));
  EXPECT_EQ(keychain_read("tokens").value(), std::nullopt);
}

// One Secret Service session serves every call of the process, on a keyring of its own so that
// no earlier test's session counts; a keyring started later gets a session of its own.
TEST(KeychainSessions, OneSessionServesTheProcess) {
  // No fixture is used, so the test brings its own root and environment. Both outlive the keyrings
  // started inside the loop.
  quarn::testing::TempDir root("quarn-sessions");
  ScopedEnv root_env("QUARN_CONFIG_ROOT", root.path());
  for (int keyring_run = 0; keyring_run < 2; ++keyring_run) {
    quarn::testing::KeyringSession keyring;
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    // The watch has to be in place before the first keychain call, or the session that call opens
    // would go uncounted.
    quarn::testing::SessionWatch watch(keyring);
    ASSERT_EQ(watch.error(), "");
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(keychain_write("tokens", "t" + std::to_string(i)));
      EXPECT_EQ(keychain_read("tokens").value(), "t" + std::to_string(i));
      auto seed = CredentialEntry::open(ID_SERVICE, "ed25519-seed.alice").value();
      EXPECT_EQ(seed.read().value(), std::nullopt);
      ASSERT_TRUE(seed.remove());
    }
    ASSERT_TRUE(keychain_delete("tokens"));
    // Four rounds of four calls and the final delete make 17 store operations on one session. The
    // second keyring has its own watch and must also count 1, which requires a new session there.
    EXPECT_EQ(watch.sessions(), 1);
  }
}

}  // namespace

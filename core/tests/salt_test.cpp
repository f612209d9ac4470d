/*
 * Checks how the network fingerprint is computed and how its salt is made, kept and replaced. The
 * fixture feeds in a fixed interface list, a fake clock and a salt with known bytes, so the tests
 * can rebuild the exact message and compare results. Control runs from a planted salt file through
 * network_fingerprint, which reads or replaces that file and keeps the salt in memory. That
 * in-memory salt outlives account switches, so tests that need the file read again call
 * forget_salt first.
 */
#include "core/salt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/tests/local_state_fixture.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using quarn::test::read_bytes;

namespace {

// Recomputes the fingerprint straight from OpenSSL, without the code under test: HMAC-SHA256 keyed
// with the raw salt bytes, cut to the first 8 bytes and written as 16 hex digits.
std::string expected_fingerprint(const std::vector<std::uint8_t>& salt, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return hex_encode({mac, 8});
}

InterfaceAddress iface(std::string name, std::string address, bool routable = true, bool is_virtual = false) {
  return {std::move(name), std::move(address), routable, is_virtual};
}

class SaltTest : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // The clock must be in place before any salt is planted or judged, because ages are measured
    // against now_, which is read from this same clock.
    set_app_clock(&clock_);
    now_ = clock_.unix_seconds();
    // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so all 32 bytes differ and none wraps.
    for (std::size_t i = 0; i < salt_.size(); ++i) salt_[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  void TearDown() override {
    set_interface_source(nullptr);
    LocalStateTest::TearDown();
  }

  void use_interfaces(std::vector<InterfaceAddress> list) {
    // The lambda holds its own copy of the list, since the source is called long after this
    // function has returned.
    set_interface_source([list] { return list; });
  }
  fs::path salt_file() const { return account_dir() / "diagnostics" / "salt.qrp"; }
  // Writes the known salt, made `age` seconds ago, as the account's salt file.
  void plant_salt(std::int64_t age) {
    auto dir = diagnostics_dir();
    ASSERT_TRUE(dir);
    // The subtraction is done on signed values so that a negative age works: an age of -1 gives
    // now_ + 1, a salt from the future.
    const Salt s{base64_encode(salt_), static_cast<std::uint64_t>(static_cast<std::int64_t>(now_) - age)};
    ASSERT_TRUE(write_sealed_file(*dir / "salt.qrp", salt_to_json(s)));
  }
  // Gives nullopt for a file that can't be opened, one that is absent and one whose text is no
  // salt record. Tests that need a salt must therefore assert on the result before using it.
  std::optional<Salt> stored_salt() {
    auto text = read_sealed_file(salt_file());
    if (!text || !*text) return std::nullopt;
    return salt_from_json(**text);
  }

  quarn::test::FakeClock clock_;
  std::uint64_t now_ = 0;
  std::vector<std::uint8_t> salt_ = std::vector<std::uint8_t>(32);
};

TEST_F(SaltTest, AddressOrderAndRepeatsDoNotMatter) {
  sign_in();
  plant_salt(0);
  use_interfaces({iface("eth0", "10.0.0.2"), iface("wlan0", "192.168.1.5"), iface("eth0", "2001:db8::1")});
  const auto a = network_fingerprint();
  use_interfaces({iface("eth0", "2001:0DB8:0:0::1"), iface("eth0", "10.0.0.2"), iface("wlan0", "192.168.1.5"),
                  iface("wlan1", "10.0.0.2")});
  EXPECT_EQ(network_fingerprint(), a);
  EXPECT_EQ(a, expected_fingerprint(salt_, "10.0.0.2\n192.168.1.5\n2001:db8::1\neth0"));
  EXPECT_EQ(a.size(), 16u);
}

// The message is the address lines, a line feed and an adapter name. With no routable address both
// parts are empty and only the line feed is left, the same as for an empty list.
TEST_F(SaltTest, NoRoutableAddressHashesALineFeed) {
  sign_in();
  plant_salt(0);
  use_interfaces({iface("lo", "127.0.0.1", false), iface("eth0", "fe80::1", false), iface("eth0", "169.254.3.4", false)});
  EXPECT_EQ(network_fingerprint(), expected_fingerprint(salt_, "\n"));
  use_interfaces({});
  EXPECT_EQ(network_fingerprint(), expected_fingerprint(salt_, "\n"));
}

TEST_F(SaltTest, VirtualAdaptersCountButNeverNameTheNetwork) {
  sign_in();
  plant_salt(0);
  use_interfaces({iface("docker0", "172.17.0.1", true, true), iface("eth0", "10.0.0.5")});
  EXPECT_EQ(network_fingerprint(), expected_fingerprint(salt_, "10.0.0.5\n172.17.0.1\neth0"));
  // With a virtual adapter as the sole routable one, its address is hashed but the name part stays
  // empty, so the message ends in the line feed.
  use_interfaces({iface("docker0", "172.17.0.1", true, true), iface("lo", "127.0.0.1", false)});
  EXPECT_EQ(network_fingerprint(), expected_fingerprint(salt_, "172.17.0.1\n"));
}

// The limit is inclusive: a salt aged exactly SALT_LIFETIME_SECONDS is still used. Comparing raw
// bytes also shows that it was not resealed, because each sealed write draws a new nonce.
TEST_F(SaltTest, SaltOfExactlyThirtyDaysIsUsed) {
  sign_in();
  plant_salt(SALT_LIFETIME_SECONDS);
  const auto before = read_bytes(salt_file());
  EXPECT_EQ(network_fingerprint(), expected_fingerprint(salt_, "\n"));
  EXPECT_EQ(read_bytes(salt_file()), before);
}

TEST_F(SaltTest, ExpiredOrFutureSaltIsReplacedAndRewritten) {
  for (std::int64_t age : {static_cast<std::int64_t>(SALT_LIFETIME_SECONDS) + 1, std::int64_t{-1}}) {
    sign_in();
    // Signing in doesn't clear the cached salt, so without this the second round would use the
    // salt made in the first and not look at the planted file.
    forget_salt();
    plant_salt(age);
    const auto fp = network_fingerprint();
    EXPECT_NE(fp, expected_fingerprint(salt_, "\n")) << age;
    const auto stored = stored_salt();
    ASSERT_TRUE(stored) << age;
    EXPECT_EQ(stored->since, now_);
    EXPECT_NE(stored->salt, base64_encode(salt_));
    // The new salt is both used and stored: hashing with the bytes in the file gives the
    // fingerprint just returned.
    EXPECT_EQ(fp, expected_fingerprint(base64_decode(stored->salt).value(), "\n"));
  }
}

TEST_F(SaltTest, MalformedSaltTextIsReplaced) {
  sign_in();
  std::string canonical = base64_encode(salt_);
  std::string non_canonical = canonical;
  non_canonical[42] = 'F';  // sets bits that the padding says are unused
  // Salts one byte too short and too long, one with stray bits and one without its padding. In the
  // third, 32 bytes encode to 43 characters and one '='; the last character carries 4 bits of data
  // and 2 unused bits. 'F' has the value 5, binary 000101, so its unused bits are 01 and not 00.
  for (const auto& text : {base64_encode(std::vector<std::uint8_t>(31, 1)), base64_encode(std::vector<std::uint8_t>(33, 1)),
                           non_canonical, canonical.substr(0, 43)}) {
    forget_salt();
    // Stamped with the present time, so age can't be the reason for the replacement.
    ASSERT_TRUE(write_sealed_file(*diagnostics_dir() / "salt.qrp", salt_to_json({text, now_})));
    network_fingerprint();
    const auto stored = stored_salt();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->salt, text);
    EXPECT_EQ(base64_decode(stored->salt).value().size(), 32u);
  }
}

TEST_F(SaltTest, CachedSaltSparesTheFile) {
  sign_in();
  plant_salt(0);
  const auto first = network_fingerprint();
  fs::remove(salt_file());
  EXPECT_EQ(network_fingerprint(), first);
  EXPECT_FALSE(fs::exists(salt_file()));
  // After an account switch the cached salt is still the one in use.
  sign_in("bob");
  EXPECT_EQ(network_fingerprint(), first);
}

TEST_F(SaltTest, SignedOutOrLockedTouchesNoFile) {
  EXPECT_EQ(network_fingerprint().size(), 16u);
  EXPECT_FALSE(fs::exists(root() / "diagnostics"));
  EXPECT_FALSE(fs::exists(root() / "salt.qrp"));

  sign_in();
  plant_salt(0);
  const auto before = read_bytes(salt_file());
  set_active_account("bob");
  set_active_account("alice");  // sealed profile, key gone
  // Drops the salt cached by the signed-out call above, so that the next call has to try the file
  // and finds it locked.
  forget_salt();
  const auto fp = network_fingerprint();
  EXPECT_NE(fp, expected_fingerprint(salt_, "\n"));
  // A salt file that can't be opened is left as it is, so the old salt is there again once the key
  // is back. Until then a salt held in memory is used.
  EXPECT_EQ(read_bytes(salt_file()), before);
  EXPECT_EQ(network_fingerprint(), fp);  // the in-memory salt is kept
}

TEST(SaltRecord, ReadLenientlyWrittenCompactly) {
  EXPECT_EQ(salt_to_json({"abc=", 5}), R"({"salt":"abc=","since":5})");
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted are an object with its members in either order and unknown ones ignored, or an array
  // of exactly salt and time. A repeated known member, a time that is negative or fractional, and
  // text after the value are refused.
  for (const auto& c : std::vector<Case>{{R"({"salt":"s","since":7})", true},
                                         {R"( {"since":7, "salt":"s", "x":[1]} )", true},
                                         {R"(["s",7])", true},
                                         {R"({"salt":"s"})", false},
                                         {R"({"salt":"s","since":7,"salt":"t"})", false},
                                         {R"({"salt":"s","since":-7})", false},
                                         {R"({"salt":"s","since":7.5})", false},
                                         {R"({"salt":1,"since":7})", false},
                                         {R"({"salt":"s","since":7} x)", false},
                                         {R"(["s",7,8])", false},
                                         {R"([7,"s"])", false},
                                         {"", false}}) {
    const auto s = salt_from_json(c.text);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    if (s) {
      EXPECT_EQ(s->salt, "s");
      EXPECT_EQ(s->since, 7u);
    }
  }
  // A nested "salt" member is not a repeat.
  EXPECT_TRUE(salt_from_json(R"({"salt":"s","since":7,"x":{"salt":"t"}})"));
}

}  // namespace

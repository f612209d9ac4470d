// Saved storage profiles: the file's exact form and what reading accepts, plain and sealed files
// in a throw-away configuration folder, where secret keys go with and without the profile key
// (against a real gnome-keyring-daemon), new ids and which providers are offered.

#include "s3/profile_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/env.hpp"
#include "core/salt.hpp"
#include "core/sealed.hpp"
#include "core/secrets.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/userdirs.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::s3 {
namespace {

namespace fs = std::filesystem;

Profile sample(std::string id = "s3-1-0") {
  Profile p;
  p.id = std::move(id);
  p.name = "Backups \"daily\"";
  p.provider_id = "aws";
  p.endpoint = " https://s3.example.com ";
  p.region = "eu-west-3";
  p.bucket = "bk";
  p.access_key = "AKID";
  p.path_style = true;
  p.prefix = "photos/";
  p.checksum = true;
  return p;
}

TEST(ProfilesFileForm, WritesThePrettyFormByteForByte) {
  EXPECT_EQ(profiles_to_json({}), "{\n  \"profiles\": []\n}");
  EXPECT_EQ(profiles_to_json({{sample()}}),
            "{\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"s3-1-0\",\n"
            "      \"name\": \"Backups \\\"daily\\\"\",\n"
            "      \"provider_id\": \"aws\",\n"
            "      \"endpoint\": \" https://s3.example.com \",\n"
            "      \"region\": \"eu-west-3\",\n"
            "      \"bucket\": \"bk\",\n"
            "      \"access_key\": \"AKID\",\n"
            "      \"path_style\": true,\n"
            "      \"allow_http\": false,\n"
            "      \"prefix\": \"photos/\",\n"
            "      \"checksum\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = profiles_from_json(profiles_to_json({{sample("a"), sample("b")}}));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->profiles, (std::vector<Profile>{sample("a"), sample("b")}));
}

TEST(ProfilesFileForm, ReadsLenientlyButRefusesWhatIsWrong) {
  Profile minimal;
  minimal.id = "i";
  minimal.name = "n";
  minimal.provider_id = "p";
  minimal.bucket = "b";
  struct Case {
    std::string text;
    std::optional<std::vector<Profile>> profiles;  // none: refused, the error holding `error`
    std::string error;
  };
  const Case cases[] = {
      {"{}", std::vector<Profile>{}, ""},
      {" {\"profiles\": []}\n", std::vector<Profile>{}, ""},
      {R"({"profiles":[{"bucket":"b","provider_id":"p","name":"n","id":"i"}]})", std::vector<Profile>{minimal}, ""},
      {R"({"x":1,"profiles":[{"id":"i","name":"n","provider_id":"p","bucket":"b","colour":"red"}]})",
       std::vector<Profile>{minimal}, ""},
      {R"({"profiles":[{"id":"i","name":"n","provider_id":"p"}]})", std::nullopt, "missing field `bucket`"},
      {R"({"profiles":[{"id":"i","id":"j","name":"n","provider_id":"p","bucket":"b"}]})", std::nullopt, "id"},
      {R"({"profiles":[]} [])", std::nullopt, ""},
      {R"({"profiles":[{"id":"i","name":"n","provider_id":"p","bucket":"b","checksum":"yes"}]})", std::nullopt,
       "expected a boolean"},
      {R"({"profiles":{}})", std::nullopt, "expected a sequence"},
      {"not json", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = profiles_from_json(c.text);
    if (c.profiles) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->profiles, *c.profiles);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
    }
  }
}

TEST(NewProfile, IdsAreDistinctAcrossThreads) {
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Profile p = new_profile("Mine", "wasabi");
        std::lock_guard lock(mu);
        ids.insert(p.id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 800u);
  Profile p = new_profile(" Mine ", "wasabi");
  EXPECT_TRUE(p.id.starts_with("s3-")) << p.id;
  EXPECT_EQ(std::count(p.id.begin(), p.id.end(), '-'), 2) << p.id;
  Profile expected;
  expected.id = p.id;
  expected.name = " Mine ";
  expected.provider_id = "wasabi";
  EXPECT_EQ(p, expected);
}

TEST(ProviderAvailable, OnlyDriveNeedsItsClient) {
  struct Case {
    const char* provider;
    bool configured;
    bool available;
  };
  const Case cases[] = {{"google-drive", false, false}, {"google-drive", true, true}, {"aws", false, true},
                        {"no-such-provider", false, true}, {"", false, true}};
  for (const Case& c : cases) {
    EnvOverride env{{"QUARN_GDRIVE_CLIENT_ID", c.configured ? std::optional<std::string>("id") : std::nullopt},
                    {"QUARN_GDRIVE_CLIENT_SECRET", c.configured ? std::optional<std::string>("s") : std::nullopt}};
    EXPECT_EQ(provider_available(c.provider), c.available) << c.provider << " " << c.configured;
  }
}

// A fresh configuration root per test; the keyring is shared by the suite.
class ProfileStore : public quarn::test::LocalStateTest {
 protected:
  static void SetUpTestSuite() { keyring_ = std::make_unique<testing::KeyringSession>(); }
  static void TearDownTestSuite() { keyring_.reset(); }

  // Signs alice in, with her profile key cached or without it.
  void sign_in(bool with_key) {
    if (with_key) {
      LocalStateTest::sign_in();
      return;
    }
    set_active_account("alice");
    derive_profile_key(std::nullopt);
    ASSERT_FALSE(cached_profile_key().has_value());
  }

  fs::path profiles_file() { return user_config_dir().value() / PROFILES_FILE_NAME; }

  std::string keyring_value(const std::string& id) {
    return keyring_->secret_tool({"lookup", "service", "quarn.s3", "entry", id}).output;
  }

  static std::unique_ptr<testing::KeyringSession> keyring_;
};
std::unique_ptr<testing::KeyringSession> ProfileStore::keyring_;

TEST_F(ProfileStore, PlainAndSealedFiles) {
  ASSERT_TRUE(keyring_->ok()) << keyring_->error();
  // Signed out: plain JSON in the configuration folder.
  EXPECT_EQ(load_s3_profiles(), std::vector<Profile>{});
  ASSERT_TRUE(save_s3_profiles({sample("a"), sample("a"), sample("b")}));
  EXPECT_EQ(testing::read_file_text(profiles_file().string()), profiles_to_json({{sample("a"), sample("a"), sample("b")}}));
  ASSERT_TRUE(delete_s3_profile("a"));
  EXPECT_EQ(load_s3_profiles(), std::vector<Profile>{sample("b")});

  // A profile that does not fit is left out alone; reading leaves the file as it is.
  std::ofstream(profiles_file(), std::ios::trunc) << R"({"profiles":[{"id":"x"}]})";
  EXPECT_EQ(load_s3_profiles(), std::vector<Profile>{});
  EXPECT_EQ(testing::read_file_text(profiles_file().string()), R"({"profiles":[{"id":"x"}]})");

  // Signed in with the key: sealed bytes that read back.
  sign_in(true);
  ASSERT_TRUE(save_s3_profiles({sample("c")}));
  EXPECT_TRUE(testing::read_file_text(profiles_file().string()).starts_with("QRP1"));
  EXPECT_EQ(load_s3_profiles(), std::vector<Profile>{sample("c")});

  // The key gone: the sealed file is locked for reading and writing.
  sign_in(false);
  for (const auto& e : {load_s3_profiles().error(), save_s3_profiles({}).error()}) {
    EXPECT_EQ(e.kind, ErrorKind::Locked);
    EXPECT_EQ(e.message, PROFILE_LOCKED_TEXT);
  }
}

TEST_F(ProfileStore, SecretKeysGoWhereTheProfileKeyAllows) {
  ASSERT_TRUE(keyring_->ok()) << keyring_->error();
  sign_in(true);
  ASSERT_TRUE(add_s3_profile(sample("sealed"), "s3cret-1"));
  EXPECT_EQ(get_secret("s3:sealed").value(), "s3cret-1");
  EXPECT_EQ(keyring_value("sealed"), "");
  EXPECT_EQ(read_s3_secret_key("sealed").value(), "s3cret-1");

  sign_in(false);
  ASSERT_TRUE(s3_secret_key("os", "s3cret-2"));
  EXPECT_EQ(keyring_value("os"), "s3cret-2");
  EXPECT_EQ(read_s3_secret_key("os").value(), "s3cret-2");

  // With the key back, a secret not in the sealed store is still found in the credential store.
  sign_in(true);
  EXPECT_FALSE(get_secret("s3:os").value());
  EXPECT_EQ(read_s3_secret_key("os").value(), "s3cret-2");

  // Delete clears both places, and an id stored nowhere deletes too.
  sign_in(false);
  ASSERT_TRUE(s3_secret_key("sealed", "stale"));  // the same id in both places
  sign_in(true);
  for (const char* id : {"sealed", "os", "never-stored"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(delete_s3_profile(id));
    EXPECT_FALSE(get_secret(std::string("s3:") + id).value());
    EXPECT_EQ(keyring_value(id), "");
  }
  auto missing = read_s3_secret_key("sealed");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("OS keychain: ")) << missing.error().message;
  EXPECT_EQ(load_s3_profiles(), std::vector<Profile>{});
}

// The list and the secret go apart: the entry's removal leaves the secrets, and forgetting the
// secret tries both stores whatever the other answered.
TEST_F(ProfileStore, TheEntryAndItsSecretGoApart) {
  ASSERT_TRUE(keyring_->ok()) << keyring_->error();
  sign_in(false);
  ASSERT_TRUE(s3_secret_key("x", "in-keyring"));
  sign_in(true);
  ASSERT_TRUE(add_s3_profile(sample("x"), "sealed-x"));
  ASSERT_TRUE(add_s3_profile(sample("y"), "sealed-y"));
  ASSERT_TRUE(remove_s3_profile_entry("x"));
  EXPECT_EQ(load_s3_profiles(), std::vector<Profile>{sample("y")});
  EXPECT_EQ(get_secret("s3:x").value(), "sealed-x");
  EXPECT_EQ(keyring_value("x"), "in-keyring");

  ASSERT_TRUE(forget_s3_secret_key("x"));
  EXPECT_FALSE(get_secret("s3:x").value());
  EXPECT_EQ(keyring_value("x"), "");
  EXPECT_EQ(get_secret("s3:y").value(), "sealed-y");
  EXPECT_TRUE(forget_s3_secret_key("never-stored"));

  // No Secret Service: the sealed secret goes all the same, and the failure names the other store.
  testing::ProcessEnv dead_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_.path() + "/no-bus"};
  auto half = forget_s3_secret_key("y");
  EXPECT_FALSE(get_secret("s3:y").value());
  if (!half) {
    EXPECT_TRUE(half.error().message.starts_with("OS keychain: ")) << half.error().message;
  }
}

// Without a Secret Service, and nothing kept in the configuration root's credentials file yet, a
// missing secret cannot be told from an unreadable one: the failure names the store. A secret
// saved then goes to that file and reads back.
TEST_F(ProfileStore, ACredentialStoreThatDoesNotAnswerIsNamed) {
  testing::ProcessEnv dead_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_.path() + "/no-bus"};
  auto missing = read_s3_secret_key("p");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("OS keychain: ")) << missing.error().message;
  ::testing::internal::CaptureStderr();
  auto saved = s3_secret_key("p", "v");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_s3_secret_key("p").value(), "v");
  EXPECT_TRUE(fs::exists(root() / "credentials.json"));
}

}  // namespace
}  // namespace quarn::s3

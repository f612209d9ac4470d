// The start-up profile-key fetch: which hub it asks, which answers it takes as nothing to do, the
// texts of the answers it refuses, and the sealing of a plain profile with the key it got.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/tag/tests/tag_fixture.hpp"
#include "core/base64.hpp"
#include "core/identity.hpp"
#include "core/json.hpp"
#include "core/kept_profile_key.hpp"
#include "core/keychain.hpp"
#include "core/secrets.hpp"
#include "s3/profile_store.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;

const std::string KEY_HEX(64, 'a');

class ProfileKeyFetch : public TagCommandTest {
 protected:
  void SetUp() override {
    TagCommandTest::SetUp();
    // Signed in, the profile plain and no key held: what a first start after sign-in sees.
    set_active_account("alice");
    derive_profile_key(std::nullopt);
  }

  void TearDown() override {
    (void)forget_kept_profile_key("alice");
    TagCommandTest::TearDown();
  }

  Result<void> fetch(std::string signal_url = "ws://127.0.0.1:1/ws") {
    Runtime rt(2);
    auto f = boost::asio::co_spawn(rt.executor(), dispatch_services().fetch_profile_key(std::move(signal_url)),
                                   boost::asio::use_future);
    return f.get();
  }

  std::vector<std::string> folder_listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(account_dir())) names.push_back(e.path().string());
    return names;
  }
};

TEST_F(ProfileKeyFetch, AnswersThatLeaveTheProfileAlone) {
  fs::create_directories(account_dir());
  quarn::test::write_bytes(account_dir() / "gui_settings.json", "{}");
  const auto before = folder_listing();
  struct Case {
    unsigned status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{503, "{}"}, {401, "{}"}}) {
    reply("GET /tag/profile-key", StubResponse{c.status, c.body});
    auto r = fetch();
    EXPECT_TRUE(r) << c.status << ": " << r.error().message;
    EXPECT_EQ(folder_listing(), before);
    EXPECT_EQ(quarn::test::read_bytes(account_dir() / "gui_settings.json"), "{}");
  }
  EXPECT_FALSE(profile_sealed());

  set_active_account(std::nullopt);
  const auto asked = requests().size();
  EXPECT_TRUE(fetch());
  EXPECT_EQ(requests().size(), asked);
}

TEST_F(ProfileKeyFetch, RefusedKeyReplies) {
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {R"({"key":")" + std::string(62, 'a') + R"(","gen":1})", "bad profile key length (31)"},
      {R"({"key":"g)" + std::string(63, 'a') + R"(","gen":1})", "bad profile key encoding: "},
      {R"({"key":")" + KEY_HEX + R"("})", "bad response: "},
      {R"({"key":")" + KEY_HEX + R"(","gen":4294967296})", "bad response: "},
      {R"({"key":")" + KEY_HEX + R"(","key":")" + KEY_HEX + R"(","gen":1})", "bad response: "},
      {"[]", "bad response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply("GET /tag/profile-key", StubResponse{200, c.body});
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error().message;
    // The key's digits never reach a text.
    EXPECT_EQ(r.error().message.find("aaaaaaaa"), std::string::npos) << r.error().message;
    EXPECT_FALSE(profile_sealed());
    EXPECT_FALSE(cached_profile_key());
  }
  reply("GET /tag/profile-key", StubResponse{404, R"({"error":"gone"})"});
  EXPECT_EQ(fetch().error().message, "not found");
}

TEST_F(ProfileKeyFetch, TheSealMarkersHubIsAsked) {
  HttpStub other([](const StubRequest&) { return StubResponse{503, "{}"}; });
  quarn::testing::ScopedEnv no_override("QUARN_TAG_URL", std::nullopt);
  fs::create_directories(account_dir());
  ASSERT_TRUE(write_seal_marker(2, fmt::format("ws://127.0.0.1:{}/ws", other.port())));
  EXPECT_TRUE(fetch(fmt::format("ws://127.0.0.1:{}/ws", stub_.port())));
  EXPECT_TRUE(requests().empty());
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].target, "/tag/profile-key");
}

// A plain profile with a storage secret and a seed in the credential store, sealed by the key the
// hub hands out; a second run finds nothing left to do.
TEST_F(ProfileKeyFetch, SealsAPlainProfile) {
  quarn::s3::Profile storage;
  storage.id = "s3-7";
  storage.name = "backups";
  storage.provider_id = "aws";
  storage.bucket = "bk";
  storage.access_key = "AKID";
  ASSERT_TRUE(quarn::s3::add_s3_profile(storage, "s3cret"));
  Ed25519Seed seed{};
  seed.fill(9);
  ASSERT_TRUE(tag_identity_seed()->write(base64_encode(seed)));
  const auto dir = account_dir();
  quarn::test::write_bytes(dir / "gui_settings.json", R"({"tag_enabled":true})");
  quarn::test::write_bytes(dir / "tag_pins.json", R"({"version":1,"pins":{}})");
  fs::create_directories(dir / "diagnostics");
  quarn::test::write_bytes(dir / "diagnostics" / "ledger.json", "[]");
  ASSERT_EQ(keyring_->secret_tool({"lookup", "service", "quarn.s3", "entry", "s3-7"}).output, "s3cret");

  reply("GET /tag/profile-key", StubResponse{200, R"({"gen":4,"key":")" + KEY_HEX + "\\n\"}"});
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(cached_profile_key());
  EXPECT_EQ(cached_profile_key()->generation, 4u);
  auto marker = json::parse(quarn::test::read_bytes(dir / ".sealed"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker->as_object()->find("gen")->as_uint(), 4u);
  auto secrets = load_secrets_map();
  ASSERT_TRUE(secrets) << secrets.error().message;
  EXPECT_EQ(secrets->at("s3:s3-7"), "s3cret");
  EXPECT_EQ(secrets->at("tag:ed25519-seed"), base64_encode(seed));
  EXPECT_EQ(keyring_->secret_tool({"lookup", "service", "quarn.s3", "entry", "s3-7"}).output, "");
  EXPECT_EQ(tag_identity_seed()->read().value(), std::nullopt);
  const std::vector<fs::path> sealed = {dir / "gui_settings.json", dir / "s3_profiles.json", dir / "tag_pins.json",
                                        dir / "diagnostics" / "ledger.json", dir / "secrets.json.enc"};
  std::vector<std::string> bytes;
  for (const auto& p : sealed) {
    bytes.push_back(quarn::test::read_bytes(p));
    EXPECT_TRUE(bytes.back().starts_with("QRP1")) << p;
  }
  EXPECT_EQ(read_sealed_file(dir / "gui_settings.json").value(), R"({"tag_enabled":true})");

  ASSERT_TRUE(fetch());
  for (std::size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(quarn::test::read_bytes(sealed[i]), bytes[i]) << sealed[i];
}

// The hub hands out a key other than the one that sealed the profile (it lost or erased the
// account's): the profile stays locked and untouched, and the right key opens it again.
TEST_F(ProfileKeyFetch, AKeyThatOpensNothingSealedLeavesTheProfileLocked) {
  quarn::s3::Profile storage;
  storage.id = "s3-8";
  storage.name = "backups";
  storage.provider_id = "aws";
  storage.bucket = "bk";
  ASSERT_TRUE(quarn::s3::add_s3_profile(storage, "s3cret"));
  const auto dir = account_dir();
  quarn::test::write_bytes(dir / "gui_settings.json", R"({"tag_enabled":true})");
  reply("GET /tag/profile-key", StubResponse{200, R"({"gen":1,"key":")" + KEY_HEX + "\"}"});
  ASSERT_TRUE(fetch());
  const std::vector<fs::path> files = {dir / ".sealed", dir / "gui_settings.json", dir / "s3_profiles.json",
                                       dir / "secrets.json.enc"};
  std::vector<std::string> bytes;
  for (const auto& p : files) bytes.push_back(quarn::test::read_bytes(p));

  // A later process, once the copy of the key kept for the next starts is gone (an hour on, or
  // after the kept key failed), handed a key made anew.
  derive_profile_key(std::nullopt);
  ASSERT_TRUE(forget_kept_profile_key("alice"));
  reply("GET /tag/profile-key", StubResponse{200, R"({"gen":1,"key":")" + std::string(64, 'b') + "\"}"});
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Locked) << r.error().message;
  EXPECT_FALSE(cached_profile_key());
  EXPECT_TRUE(profile_sealed());
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(quarn::test::read_bytes(files[i]), bytes[i]) << files[i];

  reply("GET /tag/profile-key", StubResponse{200, R"({"gen":1,"key":")" + KEY_HEX + "\"}"});
  ASSERT_TRUE(fetch());
  auto secrets = load_secrets_map();
  ASSERT_TRUE(secrets) << secrets.error().message;
  EXPECT_EQ(secrets->at("s3:s3-8"), "s3cret");
}

}  // namespace
}  // namespace quarn::cli::testing

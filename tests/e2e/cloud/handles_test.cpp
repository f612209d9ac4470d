// @handles on the hosted hub, every request through the TLS front: two people claim their names,
// become contacts and chat; a folder sent to @bob is taken at his prompt, then by his listener with
// nobody at the keyboard; a new key of bob's stops alice's next send before any offer exists. A
// profile signed in at the tag hub is sealed with the key the hub hands out, and a later process
// opens its storage secret with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/identity.hpp"
#include "core/random.hpp"
#include "core/sealed.hpp"
#include "core/secrets.hpp"
#include "core/userdirs.hpp"
#include "tests/e2e/cloud/provider_token.hpp"
#include "tests/e2e/cloud/world.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

// Relative path → BLAKE3 of every regular file below `root`.
std::map<std::string, std::string> tree_digest(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = file_blake3(it->path().string());
  return out;
}

// The id of the recipient's pending offer, once the hub holds one. Read from the hub's table: every
// run of the program spends one of the account's few profile-key fetches a minute.
std::string pending_offer_id(const CloudWorld& world, const CloudUser& to) {
  for (int i = 0; i < 1200; ++i) {
    const std::string id =
        world.sql("select id from tag_offers where state = 'created' and recipient_sub = '" + to.login() + "'");
    if (!id.empty()) return id;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

class HandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    world_ = std::make_unique<CloudWorld>();
    ASSERT_EQ(world_->error(), "");
  }

  // alice and bob signed in, each with their @name, and contacts of each other.
  void two_contacts() {
    alice_ = &world_->signed_in("alice");
    bob_ = &world_->signed_in("bob");
    ASSERT_FALSE(HasFailure());
    for (CloudUser* u : {alice_, bob_}) {
      const Ran claimed = u->run(world_->tag_args({"claim", u->login()}));
      ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
    }
    const Ran asked = alice_->run(world_->tag_args({"contacts", "add", "bob"}));
    ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
    const Ran accepted = bob_->run(world_->tag_args({"contacts", "accept", "alice"}));
    ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  }

  std::unique_ptr<CloudWorld> world_;
  CloudUser* alice_ = nullptr;
  CloudUser* bob_ = nullptr;
};

TEST_F(HandlesTest, TwoPeopleClaimTheirNamesBecomeContactsAndTradeMessages) {
  two_contacts();
  if (HasFatalFailure()) return;
  // Each name is held with a published identity key; the contact stands in both directions.
  EXPECT_EQ(world_->sql("select user_sub, tag, pubkey is not null from tag_users order by tag"),
            "alice|alice|t\nbob|bob|t");
  EXPECT_EQ(world_->sql("select owner_sub, peer_sub, state from tag_contacts order by owner_sub"),
            "alice|bob|trusted\nbob|alice|trusted");

  struct Line {
    CloudUser* from;
    std::string to, text;
  };
  const std::vector<Line> chat = {{alice_, "bob", "hello bob"}, {bob_, "alice", "hi alice, got it"},
                                  {alice_, "bob", "see you"}};
  for (const auto& line : chat) {
    const Ran sent = line.from->run(world_->tag_args({"msg", line.to, line.text}));
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  }
  EXPECT_EQ(world_->sql("select sender_sub, recipient_sub, body from tag_messages order by seq"),
            "alice|bob|hello bob\nbob|alice|hi alice, got it\nalice|bob|see you");
  // Both sides read the same conversation, oldest first.
  for (auto [reader, peer] : {std::pair{alice_, "bob"}, std::pair{bob_, "alice"}}) {
    const Ran log = reader->run(world_->tag_args({"log", peer}));
    EXPECT_EQ(log.status, 0) << log.out << log.err;
    std::size_t at = 0;
    for (const auto& line : chat) {
      at = log.out.find(line.text, at);
      EXPECT_NE(at, std::string::npos) << reader->login() << " misses or misorders \"" << line.text << "\":\n"
                                       << log.out;
    }
  }
  const std::string front = world_->access_log();
  for (const char* route : {"POST /tag/claim", "POST /tag/contacts/request", "POST /tag/contacts/accept"})
    EXPECT_NE(front.find(route), std::string::npos) << route << " not through the front:\n" << front;
}

TEST_F(HandlesTest, AFolderByHandleIsTakenAtThePromptThenByTheListenerUntilANewKeyRaisesTheAlarm) {
  two_contacts();
  if (HasFatalFailure()) return;
  const fs::path album = fs::path(alice_->home()) / "album";
  write_random_file((album / "a.bin").string(), 1000, 1);
  write_random_file((album / "sub" / "b.bin").string(), 70000, 2);

  // The security code of a room opened by an offer is always asked; both answer "y" on a pipe.
  Proc send = alice_->start(world_->tag_args({"send", "bob", album.string()}), {}, "y\n");
  const std::string id = pending_offer_id(*world_, *bob_);
  ASSERT_FALSE(id.empty()) << send.err();
  const fs::path inbox = fs::path(bob_->home()) / "inbox";
  const Ran accepted = bob_->run(world_->tag_args({"offers", "accept", id, "--out", inbox.string()}), {}, "y\n");
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  ASSERT_EQ(send.wait(240s), 0) << send.out() << send.err();
  EXPECT_EQ(send.out(), "sent to @bob (71.0 KB)\n");
  // Both close the offer; whichever comes second finds it closed, and neither says so.
  for (const std::string& err : {send.err(), accepted.err})
    EXPECT_EQ(err.find("could not close the offer"), std::string::npos) << err;
  EXPECT_EQ(compare_trees((inbox / "album").string(), album.string()), "");
  EXPECT_EQ(tree_digest(inbox / "album"), tree_digest(album));
  // The offer is done at the hub, and its room was a tag room.
  EXPECT_EQ(world_->sql(fmt::format("select sender_sub, recipient_sub, state, file_count, total_bytes, "
                                    "room_token like 't#%' from tag_offers where id = '{}'",
                                    id)),
            "alice|bob|done|1|71000|t");
  for (CloudUser* u : {alice_, bob_}) {
    const Ran pins = u->run({"--json", "tag", "pins"});
    EXPECT_NE(pins.out.find(R"("verified":true)"), std::string::npos) << u->login() << ": " << pins.out;
  }

  // bob's listener, with nobody at its input, takes alice's next offer.
  const fs::path unattended = fs::path(bob_->home()) / "unattended";
  Proc listener = bob_->start(world_->tag_args({"listen", "--auto-accept-contacts", "--out", unattended.string()}), {},
                              SILENT_STDIN);
  ASSERT_TRUE(listener.wait_for_err("inbox connected\n", 120s)) << listener.err();
  const fs::path note = fs::path(alice_->home()) / "note.txt";
  std::ofstream(note) << "second\n";
  const Ran second = alice_->run(world_->tag_args({"send", "bob", note.string()}));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(tree_digest(unattended), (std::map<std::string, std::string>{{"note.txt", file_blake3(note.string())}}));
  EXPECT_EQ(world_->sql("select state, count(*) from tag_offers group by state"), "done|2");
  listener.kill(SIGTERM);
  listener.wait(30s);

  // bob moves to another key at the directory: alice's send stops at the resolve with the alarm.
  std::string why;
  const std::string token = provider_access_token(*world_, "bob", why);
  ASSERT_FALSE(token.empty()) << why;
  Ed25519Seed fresh{};
  random_bytes(fresh);
  const std::string pubkey = base64_encode(ed25519_public_key(fresh));
  const auto published = world_->curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + token,
                                       "-H", "Content-Type: application/json", "--data",
                                       nlohmann::json{{"pubkey", pubkey}}.dump()},
                                      "/tag/key");
  ASSERT_EQ(published.output, "200") << published.output;
  EXPECT_EQ(world_->sql("select pubkey from tag_users where user_sub = 'bob'"), pubkey);
  const Ran alarm = alice_->run(world_->tag_args({"send", "bob", note.string()}), {}, "y\n");
  EXPECT_EQ(alarm.status, 1) << alarm.out << alarm.err;
  EXPECT_NE(alarm.err.find("quarntag identity alarm"), std::string::npos) << alarm.err;
  EXPECT_NE(alarm.err.find("@bob's identity key CHANGED"), std::string::npos) << alarm.err;
  EXPECT_EQ(world_->sql("select state, count(*) from tag_offers group by state"), "done|2");
}

TEST_F(HandlesTest, SigningInAtTheTagHubSealsAStorageSecretThatALaterProcessOpens) {
  CloudUser& erin = world_->user("erin");
  // First signed in where no tag hub answers: the profile stays plain, the secret in the keyring.
  erin.env()["QUARN_TAG_URL"] = "https://127.0.0.1:9/tag";
  ASSERT_EQ(world_->sign_in(erin), "");
  auto* s3 = world_->s3();
  ASSERT_NE(s3, nullptr);
  const Ran added = erin.run({"s3", "add", "--name", "backups", "--provider", "other-s3", "--bucket", "quarn-cloud",
                              "--endpoint", s3->endpoint(), "--region", "us-east-1", "--access-key",
                              quarn::testing::S3rver::access_key, "--secret", quarn::testing::S3rver::secret_key,
                              "--path-style", "--allow-http"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  const fs::path folder = account_folder(erin.home() + "/config");
  ASSERT_FALSE(folder.empty());
  ASSERT_FALSE(fs::exists(folder / ".sealed"));
  const auto listed = nlohmann::json::parse(quarn::testing::read_file_text((folder / "s3_profiles.json").string()),
                                            nullptr, false);
  const auto& profiles = listed.is_object() ? listed["profiles"] : listed;
  ASSERT_TRUE(profiles.is_array() && profiles.size() == 1) << listed.dump();
  const std::string id = profiles[0].value("id", "");
  ASSERT_FALSE(id.empty()) << profiles.dump();
  const auto in_keyring = [&] {
    return erin.keyring().secret_tool({"lookup", "service", "quarn.s3", "entry", id}).output;
  };
  ASSERT_EQ(in_keyring(), quarn::testing::S3rver::secret_key);

  // Signed in at the tag hub: the key it hands out seals the profile and takes the secret in.
  erin.env()["QUARN_TAG_URL"] = world_->base_url() + "/tag";
  ASSERT_EQ(world_->sign_in(erin), "");
  EXPECT_TRUE(fs::exists(folder / ".sealed"));
  EXPECT_EQ(world_->sql("select count(*) from profile_keys where user_sub = 'erin'"), "1");
  EXPECT_EQ(in_keyring(), "");
  for (const char* name : {"secrets.json.enc", "s3_profiles.json"})
    EXPECT_TRUE(quarn::testing::read_file_text((folder / name).string()).starts_with("QRP1")) << name;
  const std::string sealed_store = quarn::testing::read_file_text((folder / "secrets.json.enc").string());
  EXPECT_EQ(sealed_store.find(quarn::testing::S3rver::secret_key), std::string::npos);
  const auto secrets = sealed_secrets(*world_, erin.login(), erin.home() + "/config");
  ASSERT_TRUE(secrets) << secrets.error().message;
  EXPECT_EQ(*secrets, (SecretsMap{{"s3:" + id, quarn::testing::S3rver::secret_key}}));

  // A later process fetches the key, opens the sealed store and reaches s3rver with the secret.
  const Ran tested = erin.run({"s3", "test", "backups"});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  EXPECT_EQ(tested.err.find("profile stays locked"), std::string::npos) << tested.err;
}

}  // namespace
}  // namespace quarn::e2e

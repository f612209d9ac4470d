// The client against the hub program itself, with PostgreSQL behind its tag service: what each
// operation sends is what the hub reads, and what the hub answers decodes. Two accounts, alice and
// bob, sign in with tokens from a key-set server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "core/random.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "tag/seed.hpp"
#include "tag/tests/hub_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::tag {
namespace {

std::string fresh_public_key() {
  Ed25519Seed seed{};
  random_bytes(seed);
  return tag_public_key_text(seed);
}

using test::TagHubTest;

TEST_F(TagHubTest, HandlesKeysAndTheProfileKeyRoundTrip) {
  auto alice = as("alice-sub");
  auto bob = as("bob-sub");
  const std::string key_a = fresh_public_key();

  // Before a claim the hub sends an empty tag and a handle that is on.
  EXPECT_EQ(run(fetch_tag_profile(alice)).value(), (TagProfile{false, "", false, true}));
  EXPECT_EQ(run(check_tag(alice, "alice")).value(), (TagAvailability{true, {}}));
  EXPECT_EQ(run(claim_tag(alice, "alice", key_a)).value(), (TagProfile{true, "alice", true, true}));
  EXPECT_EQ(run(fetch_tag_profile(alice)).value(), (TagProfile{true, "alice", true, true}));

  auto held = run(check_tag(bob, "alice"));
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_FALSE(held->available);
  EXPECT_FALSE(held->suggestions.empty());
  auto taken = run(claim_tag(bob, "alice", fresh_public_key()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().variant, TagError::Variant::Taken);
  EXPECT_FALSE(taken.error().suggestions.empty());
  EXPECT_TRUE(taken.error().display().starts_with("that tag is taken (try: ")) << taken.error().display();
  auto suggested = run(suggest_tags(bob, "alice"));
  ASSERT_TRUE(suggested) << suggested.error().display();
  EXPECT_FALSE(suggested->empty());
  for (const auto& s : *suggested) EXPECT_NE(s, "alice");
  EXPECT_TRUE(run(suggest_tags(bob)));

  EXPECT_EQ(run(resolve_tag(bob, "alice")).value(), (TagResolution{"alice", key_a}));
  EXPECT_EQ(run(set_tag_enabled(alice, false)).value(), TagSettings{false});
  EXPECT_EQ(run(resolve_tag(bob, "alice")).error().variant, TagError::Variant::NotFound);
  EXPECT_EQ(run(set_tag_enabled(alice, true)).value(), TagSettings{true});
  const std::string key_a2 = fresh_public_key();
  ASSERT_TRUE(run(publish_tag_pubkey(alice, key_a2)));
  EXPECT_EQ(run(resolve_tag(bob, "alice")).value(), (TagResolution{"alice", key_a2}));

  // Refusals the hub sends, as the client shows them.
  auto reserved = run(claim_tag(bob, "admin", fresh_public_key()));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().variant, TagError::Variant::BadRequest);
  EXPECT_EQ(reserved.error().display(), "reserved");
  auto unclaimed = run(publish_tag_pubkey(bob, fresh_public_key()));
  ASSERT_FALSE(unclaimed);
  EXPECT_EQ(unclaimed.error().variant, TagError::Variant::Conflict);
  EXPECT_EQ(unclaimed.error().display(), "claim a tag first");
  EXPECT_EQ(run(resolve_tag(alice, "nobody_here")).error().variant, TagError::Variant::NotFound);

  auto first = run(fetch_profile_key(alice));
  ASSERT_TRUE(first) << first.error().display();
  auto second = run(fetch_profile_key(alice));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(first->key.bytes, second->key.bytes);
  EXPECT_EQ(first->generation, second->generation);
  EXPECT_NE(run(fetch_profile_key(bob))->key.bytes, first->key.bytes);
}

TEST_F(TagHubTest, ContactsAndMessagesRoundTrip) {
  auto alice = as("alice-sub");
  auto bob = as("bob-sub");
  const std::string key_b = fresh_public_key();
  ASSERT_TRUE(run(claim_tag(alice, "alice", fresh_public_key())));
  ASSERT_TRUE(run(claim_tag(bob, "bob", key_b)));

  auto requested = run(request_contact(alice, "bob"));
  ASSERT_TRUE(requested) << requested.error().display();
  auto incoming = run(list_contacts(bob)).value();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].tag, "alice");
  EXPECT_EQ(incoming[0].state, "pendingIn");
  ASSERT_TRUE(run(accept_contact(bob, "alice")));
  auto trusted = run(list_contacts(alice)).value();
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0].tag, "bob");
  EXPECT_EQ(trusted[0].state, "trusted");
  EXPECT_EQ(trusted[0].pubkey, key_b);
  EXPECT_GT(trusted[0].since, 0);

  auto sent = run(send_message(alice, "bob", "hello \"bob\""));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_FALSE(sent->id.empty());
  auto seen = run(list_messages(bob, "alice", std::nullopt, 10));
  ASSERT_TRUE(seen) << seen.error().display();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].id, sent->id);
  EXPECT_EQ((*seen)[0].body, "hello \"bob\"");
  EXPECT_FALSE((*seen)[0].outgoing);
  EXPECT_EQ((*seen)[0].ts, sent->ts);
  auto mine = run(list_messages(alice, "bob"));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_TRUE((*mine)[0].outgoing);
  ASSERT_TRUE(run(delete_message(alice, sent->id)));
  EXPECT_TRUE(run(list_messages(bob, "alice"))->empty());

  ASSERT_TRUE(run(remove_contact(alice, "bob")));
  EXPECT_TRUE(run(list_contacts(alice))->empty());
}

// Handles that spell the hub's own contact routes are removed like any other, in each state a
// contact can be in: a request alice sent, one she got, and a trusted contact.
TEST_F(TagHubTest, ContactsWhoseHandlesAreRouteWordsAreRemoved) {
  auto alice = as("alice-sub");
  ASSERT_TRUE(run(claim_tag(alice, "alice", fresh_public_key())));
  struct Case {
    const char* handle;
    const char* state;  // alice's side once set up
  };
  for (const Case& c : {Case{"request", "pendingOut"}, Case{"accept", "pendingIn"}, Case{"decline", "trusted"}}) {
    SCOPED_TRACE(c.handle);
    auto other = as(std::string(c.handle) + "-sub");
    ASSERT_TRUE(run(claim_tag(other, c.handle, fresh_public_key())));
    if (std::string_view(c.state) == "pendingIn") {
      ASSERT_TRUE(run(request_contact(other, "alice")));
    } else {
      ASSERT_TRUE(run(request_contact(alice, c.handle)));
    }
    if (std::string_view(c.state) == "trusted") {
      ASSERT_TRUE(run(accept_contact(other, "alice")));
    }
    auto listed = run(list_contacts(alice)).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].state, c.state);
    auto removed = run(remove_contact(alice, c.handle));
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_TRUE(run(list_contacts(alice))->empty());
    EXPECT_TRUE(run(list_contacts(other))->empty());
  }
}

// Alice confirmed bob's key once; bob then publishes another. The hub hands out the new key, the
// pin still holds the confirmed one, and the comparison the transfer paths make sees the change
// before anything is sent.
TEST_F(TagHubTest, AKeySwapAtTheHubIsCaughtByThePin) {
  quarn::testing::TempDir state("quarn-pins");
  quarn::testing::ScopedEnv pins("QUARN_TAG_PINS_PATH", state.path() + "/tag_pins.json");
  auto alice = as("alice-sub");
  auto bob = as("bob-sub");
  ASSERT_TRUE(run(claim_tag(alice, "alice", fresh_public_key())));
  const std::string old_key = fresh_public_key();
  ASSERT_TRUE(run(claim_tag(bob, "bob", old_key)));

  const auto presented = run(resolve_tag(alice, "bob")).value();
  ASSERT_EQ(presented.pubkey, old_key);
  ASSERT_TRUE(record_verified_pin("@Bob", *presented.pubkey));

  const std::string new_key = fresh_public_key();
  ASSERT_TRUE(run(publish_tag_pubkey(bob, new_key)));
  const auto now_presented = run(resolve_tag(alice, "bob")).value();
  EXPECT_EQ(now_presented.pubkey, new_key);
  const auto pin = tag_pin("bob");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->pubkey, old_key);
  EXPECT_TRUE(pin->verified);
  const bool changed = pin && now_presented.pubkey && pin->pubkey != *now_presented.pubkey;
  EXPECT_TRUE(changed);
  // Resolving again did not touch the pin.
  EXPECT_EQ(tag_pin("bob"), pin);
}

}  // namespace
}  // namespace quarn::tag

// Two people by their handles, each with a daemon and a Chromium profile of their own (tags.js):
// alice and bob claim their handles through their pages, become contacts and chat; bob's chat
// preferences are in his daemon's sealed file and on his page after a reload. A folder offered to
// @bob is accepted into a picked folder and runs in the room the hub minted for the offer; it comes
// byte-equal, each side's key pinned verified by the other, and the offer is completed at the hub
// once bob's page ends the receive. After bob
// comes back with a new identity and publishes its key, alice's next offer asks her with the
// changed-key warning; she refuses, nothing reaches bob and her pin stays as it was. Last she
// removes three people of the command line whose handles are words of the contact routes, one in
// each state, and the hub keeps no contact of theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "core/json_writer.hpp"
#include "core/secrets.hpp"
#include "tag/chat_prefs.hpp"
#include "tag/pins.hpp"
#include "tag/seed.hpp"
#include "tests/e2e/daemon/daemon_world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Tags : public DaemonSuite {
 protected:
  // The daemon's tag inbox is up at the hub and its identity installed; what /api/tag/me last said
  // when not.
  static std::string tag_ready(DaemonUser& user) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::string body;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto me = user.client().get("/api/tag/me");
      body = me.body;
      if (me.status == 200 && body.find(R"("identityReady":true)") != std::string::npos &&
          body.find(R"("inboxUp":true)") != std::string::npos)
        return {};
      std::this_thread::sleep_for(100ms);
    }
    return user.login() + "'s tag state: " + body;
  }

  // The pin of `tag` in `user`'s sealed pin file: its key, then "verified" or "unverified"; "none"
  // without one.
  std::string pin_of(DaemonUser& user, const std::string& tag) const {
    const AccountFiles files(*world_, user.login(), user.daemon_home().config_dir());
    if (!files.error().empty()) return files.error();
    const auto pins = tag::decode_pin_file();
    if (!pins) return "unreadable: " + pins.error().message;
    const auto it = pins->pins.find(tag);
    if (it == pins->pins.end()) return "none";
    return it->second.pubkey + (it->second.verified ? " verified" : " unverified");
  }

  std::string hub_key(const std::string& login) const {
    return world_->sql("select pubkey from tag_users where user_sub = '" + login + "'");
  }

  // The hub's offers as "state|room prefix|room length" lines, oldest first, once the first of
  // them reads `first_state` (or the bound passed).
  std::string offers(const std::string& first_state) const {
    const std::string q =
        "select state, left(room_token, 2), length(room_token) from tag_offers order by created_at, id";
    std::string rows = world_->sql(q);
    for (int i = 0; i < 600 && !rows.starts_with(first_state + "|"); ++i) {
      std::this_thread::sleep_for(100ms);
      rows = world_->sql(q);
    }
    return rows;
  }
};

TEST_F(Tags, HandlesContactsAndChatThenAnOfferByHandleAndAChangedKeyRefused) {
  DaemonUser& alice = daemon_user("alice", true);
  DaemonUser& bob = daemon_user("bob", true);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start(alice));
  ASSERT_NO_FATAL_FAILURE(start(bob));

  const std::string top = alice.work("src/album");
  write_random_file(top + "/big.bin", 8 * 1024 * 1024 + 3, 151);
  write_random_file(top + "/nested/small.bin", 70'001, 152);
  write_random_file(top + "/zero.bin", 0, 153);
  const std::string second = alice.work("second.bin");
  write_random_file(second, 1024 * 1024, 154);
  const std::string dest = bob.work("inbox"), dest2 = bob.work("inbox2");
  fs::create_directories(dest);
  fs::create_directories(dest2);

  json::Object config = alice.page_config();
  config.set("handle", "alice");
  config.set("folder", top);
  config.set("files", 3);
  config.set("second", second);
  config.set("hello", "hello bob <b>!</b>");
  config.set("reply", "hi alice");
  json::Object b = bob.page_config();
  b.set("handle", "bob");
  b.set("dest", dest);
  b.set("dest2", dest2);
  config.set("b", std::move(b));
  auto script = run_script("tags.js", std::move(config));

  // Claimed: both handles at the hub with their keys, both inboxes up.
  ASSERT_TRUE(reached("claimed", script)) << ended(script);
  EXPECT_EQ(tag_ready(alice), "");
  EXPECT_EQ(tag_ready(bob), "");
  EXPECT_EQ(world_->sql("select user_sub, tag, length(pubkey) from tag_users order by tag"), "alice|alice|44\nbob|bob|44");
  const std::string alice_key = hub_key("alice"), bob_key = hub_key("bob");
  go("claimed");

  // bob's preferences of the conversation with alice, in his daemon's file.
  ASSERT_TRUE(reached("prefs", script)) << ended(script);
  {
    const AccountFiles files(*world_, bob.login(), bob.daemon_home().config_dir());
    ASSERT_EQ(files.error(), "");
    const auto path = tag::chat_prefs_path();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_TRUE(quarn::testing::read_file_text(path->string()).starts_with("QRP1")) << *path;
    const auto prefs = tag::read_chat_prefs();
    ASSERT_TRUE(prefs) << prefs.error().message;
    ASSERT_TRUE(prefs->contains("alice")) << prefs->size();
    const tag::ChatPref& pref = prefs->at("alice");
    EXPECT_TRUE(pref.pinned);
    EXPECT_TRUE(pref.muted);
    EXPECT_FALSE(pref.archived);
    EXPECT_EQ(pref.pinned_msg_body, "hello bob <b>!</b>");
    EXPECT_FALSE(pref.pinned_msg_id.empty());
  }
  go("prefs");

  // Received: the tree whole, the offer completed in its own room, each key pinned verified.
  ASSERT_TRUE(reached("received", script)) << ended(script);
  const std::string differs = compare_trees(alice.work("src"), dest);
  EXPECT_EQ(differs, "");
  const std::string sent = file_blake3(top + "/big.bin"), got = file_blake3(dest + "/album/big.bin");
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(got, sent);
  // Still open while bob's page holds the receive: it completes as his receive ends.
  EXPECT_EQ(world_->sql("select state, left(room_token, 2), length(room_token) from tag_offers"), "accepted|t#|34");
  const std::string alice_pins_bob = pin_of(alice, "bob"), bob_pins_alice = pin_of(bob, "alice");
  EXPECT_EQ(alice_pins_bob, bob_key + " verified");
  EXPECT_EQ(bob_pins_alice, alice_key + " verified");
  go("received");

  // bob's daemon again on its port, its identity seed gone: it makes a new one.
  ASSERT_TRUE(reached("rekey", script)) << ended(script);
  const std::string first_offer = offers("done");
  EXPECT_EQ(first_offer, "done|t#|34");
  const std::uint16_t port = bob.daemon().port();
  bob.stop_daemon();
  {
    const AccountFiles files(*world_, bob.login(), bob.daemon_home().config_dir());
    ASSERT_EQ(files.error(), "");
    ASSERT_TRUE(remove_secret(tag::TAG_SEED_SECRET));
    const auto left = get_secret(tag::TAG_SEED_SECRET);
    ASSERT_TRUE(left && !*left);
  }
  ASSERT_NO_FATAL_FAILURE(start(bob, {}, port));
  ASSERT_EQ(tag_ready(bob), "");
  json::Object next;
  next.set("entry", bob.daemon().entry_url());
  next.set("csrf", *bob.client().csrf);
  std::string next_text;
  json::Writer(next_text).value(json::Value(std::move(next)));
  hand("bob.json", next_text);
  go("rekey");

  ASSERT_TRUE(reached("published", script)) << ended(script);
  const std::string bob_new_key = hub_key("bob");
  EXPECT_EQ(bob_new_key.size(), 44u) << bob_new_key;
  EXPECT_NE(bob_new_key, bob_key);
  go("published");

  // Refused: nothing in bob's folder, alice's pin of bob as it was, the offer never completed.
  ASSERT_TRUE(reached("refused", script)) << ended(script);
  std::string arrived;
  for (const auto& e : fs::recursive_directory_iterator(dest2)) arrived += e.path().string() + " ";
  EXPECT_EQ(arrived, "");
  EXPECT_EQ(pin_of(alice, "bob"), bob_key + " verified");
  const std::string both_offers = offers("done");
  EXPECT_EQ(both_offers, "done|t#|34\naccepted|t#|34");
  go("refused");

  // People of the command line whose handles are words of the daemon's contact routes.
  ASSERT_TRUE(reached("words", script)) << ended(script);
  std::map<std::string, CloudUser*> words;
  for (const char* word : {"request", "accept", "decline"}) {
    words[word] = &world_->signed_in(word);
    ASSERT_FALSE(HasFailure());
    const Ran claimed = words[word]->run({"tag", "claim", word});
    ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  }
  go("words");
  ASSERT_TRUE(reached("asked", script)) << ended(script);
  const std::string contacts_q =
      "select owner_sub, peer_sub, state from tag_contacts where owner_sub in ('request', 'accept', 'decline') or "
      "peer_sub in ('request', 'accept', 'decline') order by owner_sub, peer_sub";
  const std::string asked = world_->sql(contacts_q);
  for (const auto& [word, verb] : {std::pair{"accept", "add"}, std::pair{"decline", "accept"}}) {
    const Ran r = words[word]->run({"tag", "contacts", verb, "alice"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  go("asked");
  ASSERT_TRUE(reached("removed", script)) << ended(script);
  const std::string removed = world_->sql(contacts_q);
  go("removed");

  auto out = script.get();
  ASSERT_EQ(out["error"], "") << bob.daemon().log();
  // alice's two requests, pending on both sides, before the other two answer from the command line.
  EXPECT_EQ(asked, "alice|decline|pending_out\nalice|request|pending_out\ndecline|alice|pending_in\nrequest|alice|pending_in");
  EXPECT_EQ(removed, "");
  EXPECT_EQ(out["removals"], "/api/tag/contacts/request 200\n/api/tag/contacts/accept 200\n/api/tag/contacts/decline 200");
  EXPECT_EQ(out["aliceTag"], "Your tag: @alice");
  EXPECT_EQ(out["bobTag"], "Your tag: @bob");
  EXPECT_EQ(out["aliceInbox"], "Inbox connected.");
  EXPECT_EQ(out["bobInbox"], "Inbox connected.");
  EXPECT_NE(out["aliceContact"].find("@bob"), std::string::npos) << out["aliceContact"];
  EXPECT_NE(out["bobContact"].find("@alice"), std::string::npos) << out["bobContact"];
  EXPECT_EQ(out["bobMark"], "1");
  EXPECT_EQ(out["aliceChat"], "> hello bob <b>!</b>|< hi alice");
  EXPECT_EQ(out["bobChat"], "< hello bob <b>!</b>|> hi alice");
  EXPECT_EQ(out["prefSaves"], "200 200 200");
  EXPECT_EQ(out["bobRowReloaded"], "@alice pinned muted");
  EXPECT_EQ(out["bobPinBar"], "Pinned: hello bob <b>!</b>");
  EXPECT_EQ(out["bobHeadReloaded"], "Unpin chat=true Unmute=true Archive=false");
  EXPECT_NE(out["incoming"].find("@alice wants to send you"), std::string::npos) << out["incoming"];
  EXPECT_EQ(out["stranger"], "false");
  EXPECT_EQ(out["aliceLead"],
            "This is your first transfer with bob. Compare the code once; the key is remembered when the codes match.");
  EXPECT_EQ(out["alicePeer"], "Peer: bob");
  EXPECT_EQ(out["bobLead"],
            "This is your first transfer with alice. Compare the code once; the key is remembered when the codes match.");
  EXPECT_EQ(out["bobPeer"], "Peer: alice");
  EXPECT_EQ(out["codesEqual"], "true");
  EXPECT_EQ(out["bobCardPeer"], "From @alice");
  EXPECT_EQ(out["aliceCardPeer"], "To @bob");
  EXPECT_EQ(out["ready"], "album/big.bin album/nested/small.bin album/zero.bin");
  EXPECT_EQ(out["published"], "200");
  EXPECT_EQ(out["changedLead"],
            "Warning: bob presents a different key than the one you verified before. Someone may be intercepting this "
            "transfer. Accept only if bob confirms a new device.");
  EXPECT_EQ(out["changedWarning"], "true");
  EXPECT_EQ(out["changedPeer"], "Peer: bob");
  EXPECT_EQ(out["bobAsked"], "false");
  // alice's tidying: the message gone from her side, the two offers answered, the setting saved
  // both ways, and bob neither pinned nor a contact of hers any more, his new request declined.
  EXPECT_EQ(out["aliceChatAfter"], "< hi alice");
  EXPECT_EQ(out["cancelled"], "200");
  EXPECT_EQ(out["suggest"], "200");
  EXPECT_EQ(out["declinedContact"], "200");
  EXPECT_EQ(out["tagSettingsfalse"], "200");
  EXPECT_EQ(out["tagSettingstrue"], "200");
  EXPECT_EQ(alice.client().get("/api/tag/pins").body.find("\"bob\""), std::string::npos);
  EXPECT_EQ(alice.client().get("/api/tag/contacts").body.find("\"bob\""), std::string::npos);
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["bobFaultsBefore"], "");
  EXPECT_EQ(out["bobFaults"], "");
  // The room code stays inside the daemons.
  for (DaemonUser* u : {&alice, &bob}) EXPECT_EQ(u->daemon().log().find("t#"), std::string::npos) << u->daemon().log();

  json::Object facts;
  facts.set("handles", world_->sql("select tag from tag_users order by tag"));
  facts.set("chat", out["aliceChat"]);
  facts.set("prefsAfterReload", out["bobRowReloaded"]);
  facts.set("treesEqual", differs.empty());
  facts.set("bigBlake3", got);
  facts.set("offers", both_offers);
  facts.set("pinsVerified", alice_pins_bob == bob_key + " verified" && bob_pins_alice == alice_key + " verified");
  facts.set("keyChanged", out["changedWarning"] == "true");
  facts.set("refusedSentNothing", arrived.empty());
  facts.set("aliceEnd", out["aliceEnd"]);
  facts.set("bobCard", out["bobCard"]);
  report("tags", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e

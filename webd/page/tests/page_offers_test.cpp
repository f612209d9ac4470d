// Offers to a person on the People view (page_people_hub.js), against the real hub with @bob at
// the command line: a picked folder offered to him runs under the card the acceptance names and
// arrives byte-equal, after which his verified pin is forgotten; his offer is accepted into a
// picked folder and arrives byte-equal, his next one is declined; a canceled offer leaves the
// list, and after a restart of the daemon an offer shows that its files are no longer held here.
#include <gtest/gtest.h>

#include "webd/page/tests/page_hub_fixture.hpp"

namespace quarn::webd::pagehub {
namespace {

class OffersPage : public HubPeopleTest {
 protected:
  // Waits until the two trees hold the same files, or the bound passes.
  static std::string same_trees(const std::string& a, const std::string& b) {
    const auto bound = std::chrono::steady_clock::now() + 180s;
    std::string diff = e2e::compare_trees(a, b);
    while (!diff.empty() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(50ms);
      diff = e2e::compare_trees(a, b);
    }
    return diff;
  }
};

TEST_F(OffersPage, AFolderOfferedToACommandLineUserRunsUnderItsAcceptedCardAndHisPinIsForgotten) {
  const std::string album = root_ + "/album";
  e2e::write_random_file(album + "/a.bin", 300'000, 1);
  e2e::write_random_file(album + "/sub/b.bin", 70'001, 2);
  json::Object extra;
  extra.set("album", album);
  auto script = start_script("page_people_hub.js", "send", std::move(extra));
  ASSERT_TRUE(reached("offered", script)) << ended(script);
  const std::string id = offer_to("bob");
  ASSERT_FALSE(id.empty());
  const std::string inbox = bob_.peer.home() + "/inbox";
  // bob's side answers its code question on a pipe.
  e2e::Proc accept = bob_.start({"tag", "offers", "accept", id, "--out", inbox}, "y\n");
  go("offered");
  ASSERT_TRUE(reached("sent", script)) << ended(script) << accept.err();
  EXPECT_EQ(accept.wait(180s), 0) << accept.out() << accept.err();
  EXPECT_EQ(same_trees(inbox + "/album", album), "");
  go("sent");
  auto out = script.get();
  ASSERT_EQ(out["error"], "") << daemon_->log();
  EXPECT_EQ(out["faults"], "");
  // Sent as the rules name the handle; listed as held here until accepted.
  EXPECT_EQ(out["offerBody"], R"({"to":"bob","paths":[")" + album + R"("]})");
  EXPECT_NE(out["outgoing"].find("@bob"), std::string::npos) << out["outgoing"];
  EXPECT_NE(out["outgoing"].find("files ready here"), std::string::npos) << out["outgoing"];
  EXPECT_EQ(out["sasPeer"], "Peer: bob");
  // Once accepted, the send this daemon started holds the files: nothing says they are missing,
  // and there is no Cancel.
  EXPECT_EQ(out["outgoingAccepted"].find("not held here"), std::string::npos) << out["outgoingAccepted"];
  EXPECT_EQ(out["outgoingAccepted"].find("Cancel"), std::string::npos) << out["outgoingAccepted"];
  EXPECT_NE(out["outgoingAccepted"].find("@bob"), std::string::npos) << out["outgoingAccepted"];
  EXPECT_NE(out["outgoingAccepted"].find("accepted — transfer starting"), std::string::npos) << out["outgoingAccepted"];
  // The one send the acceptance started is the page's card, listed and named for bob; no room.
  EXPECT_EQ(out["acceptedId"].size(), 32u) << out["acceptedId"];
  EXPECT_EQ(out["senderCards"], out["acceptedId"]);
  EXPECT_EQ(out["listed"], out["acceptedId"]);
  EXPECT_EQ(out["cardPeer"], "To @bob");
  EXPECT_EQ(out["room"], "false");
  EXPECT_EQ(out["pin"], "@bob verified");
  EXPECT_EQ(out["deletes"], "/api/tag/pins/bob");
  EXPECT_EQ(sql("select state from tag_offers where id = '" + id + "'"), "done");
}

TEST_F(OffersPage, AnOfferFromACommandLineUserIsAcceptedIntoAPickedFolderAndTheNextDeclined) {
  // Two files, one named as markup.
  const std::string album = bob_.peer.home() + "/album";
  e2e::write_random_file(album + "/c.bin", 200'000, 3);
  e2e::write_random_file(album + "/" + MARKUP + ".txt", 1'000, 4);
  const std::string inbox = root_ + "/inbox";
  fs::create_directories(inbox);
  json::Object extra;
  extra.set("inbox", inbox);
  auto script = start_script("page_people_hub.js", "receive", std::move(extra));
  ASSERT_TRUE(reached("ready", script)) << ended(script);
  e2e::Proc send = bob_.start({"tag", "send", "ann", album + "/c.bin", album + "/" + MARKUP + ".txt"}, "y\n");
  go("ready");
  ASSERT_TRUE(reached("receiving", script)) << ended(script) << send.err();
  EXPECT_EQ(same_trees(inbox, album), "");
  EXPECT_EQ(send.wait(180s), 0) << send.out() << send.err();
  go("receiving");

  ASSERT_TRUE(reached("second", script)) << ended(script);
  const std::string note = bob_.peer.home() + "/note.txt";
  std::ofstream(note) << "second\n";
  e2e::Proc again = bob_.start({"tag", "send", "ann", note}, "y\n");
  const std::string second = offer_to("ann");
  ASSERT_FALSE(second.empty()) << again.err();
  go("second");
  ASSERT_TRUE(reached("declined", script)) << ended(script) << "\ndaemon running: " << daemon_->running() << "\n" << daemon_->log();
  EXPECT_NE(again.wait(120s), 0) << again.out() << again.err();
  EXPECT_EQ(sql("select state from tag_offers where id = '" + second + "'"), "declined");
  go("declined");

  auto out = script.get();
  ASSERT_EQ(out["error"], "") << daemon_->log();
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["incoming"], "@bob wants to send you 2 files (201.0 KB).");
  EXPECT_EQ(out["names"], MARKUP + ".txt|c.bin");
  EXPECT_EQ(out["images"], "0");
  EXPECT_EQ(out["stranger"], "true");
  // Not a contact: nobody is trusted along with the acceptance.
  EXPECT_EQ(out["acceptBody"], R"({"outDir":")" + inbox + R"(","alsoTrust":false})");
  EXPECT_EQ(out["sasPeer"], "Peer: bob");
  EXPECT_EQ(out["cardPeer"], "From @bob");
  EXPECT_EQ(out["acceptedGone"], "true");
}

TEST_F(OffersPage, ACanceledOfferLeavesTheListAndAfterARestartAnOfferIsNoLongerHeldHere) {
  const std::string note = root_ + "/note.txt";
  std::ofstream(note) << "for bob\n";
  const std::string incoming = bob_.peer.home() + "/" + MARKUP + ".txt";
  std::ofstream(incoming) << "for ann\n";
  json::Object extra;
  extra.set("note", note);
  auto script = start_script("page_people_hub.js", "cancel", std::move(extra));
  ASSERT_TRUE(reached("offered", script)) << ended(script);
  const std::string first = offer_to("bob");
  e2e::Proc send = bob_.start({"tag", "send", "ann", incoming}, "y\n");
  ASSERT_FALSE(offer_to("ann").empty()) << send.err();
  go("offered");
  auto out = script.get();
  ASSERT_EQ(out["error"], "") << daemon_->log();
  EXPECT_EQ(out["faults"], "");
  for (const char* width : {"800", "1280"})
    for (const char* scheme : {"light", "dark"}) {
      const std::string key = fmt::format("people-offers-{}-{}", width, scheme);
      EXPECT_TRUE(out.contains(key)) << key;
      EXPECT_EQ(out[key], "") << key;
    }
  EXPECT_EQ(out["canceledId"], first);
  EXPECT_EQ(out["canceled"], "/api/tag/offers/" + first + "/cancel");
  EXPECT_EQ(sql("select state from tag_offers where id = '" + first + "'"), "canceled");
  send.kill(SIGTERM);

  ASSERT_NO_FATAL_FAILURE(restart_daemon());
  auto after = start_script("page_people_hub.js", "restarted", {}).get();
  ASSERT_EQ(after["error"], "") << daemon_->log();
  EXPECT_EQ(after["faults"], "");
  EXPECT_EQ(after["staged"],
            "small offer-staged not-staged: files not held here (made before a restart or on another device)");
  EXPECT_EQ(sql("select count(*) from tag_offers o join tag_users u on u.user_sub = o.recipient_sub where o.state in ('created', "
                "'delivered') and u.tag = 'bob'"), "0");
}

}  // namespace
}  // namespace quarn::webd::pagehub

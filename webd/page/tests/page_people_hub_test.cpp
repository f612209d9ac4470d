// The People view's contacts, handle and chat against the real hub, with @bob at the command line
// (page_people_hub.js, page_chat_hub.js): requests each way accepted, declined and removed with
// the list following the pushes; a taken handle, and a claim whose "profile" push reads the own
// handle again; a conversation by push and in pages, with its preferences kept over reloads; a
// long one drawn windowed.
#include <gtest/gtest.h>

#include "webd/page/tests/page_hub_fixture.hpp"

namespace quarn::webd::pagehub {
namespace {

class PeopleHubPage : public HubPeopleTest {
 protected:
  // bob's side: one verb of the command line, which must succeed.
  void bob(std::vector<std::string> args) {
    args.insert(args.begin(), "tag");
    const Ran r = bob_.run(std::move(args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  std::string contacts() const {
    return sql("select o.tag || '>' || p.tag || ':' || c.state from tag_contacts c join tag_users o on o.user_sub = "
               "c.owner_sub join tag_users p on p.user_sub = c.peer_sub order by 1");
  }
};

TEST_F(PeopleHubPage, ContactsFollowThePushesOfBothSides) {
  auto script = start_script("page_people_hub.js", "contacts");
  ASSERT_TRUE(reached("request-in", script)) << ended(script);
  bob({"contacts", "add", "ann"});
  go("request-in");
  ASSERT_TRUE(reached("removed", script)) << ended(script);
  EXPECT_EQ(contacts(), "");
  go("removed");
  ASSERT_TRUE(reached("request-again", script)) << ended(script);
  bob({"contacts", "add", "ann"});
  go("request-again");
  ASSERT_TRUE(reached("declined", script)) << ended(script);
  EXPECT_EQ(sql("select count(*) from tag_contacts where state = 'trusted'"), "0");
  go("declined");
  ASSERT_TRUE(reached("requested", script)) << ended(script);
  bob({"contacts", "accept", "ann"});
  go("requested");
  auto out = script.get();
  ASSERT_EQ(out["error"], "") << daemon_->log();
  EXPECT_EQ(out["faults"], "");
  EXPECT_NE(out["accepted"].find("@bob"), std::string::npos) << out["accepted"];
  EXPECT_NE(out["trusted"].find("contact ·"), std::string::npos) << out["trusted"];
  EXPECT_EQ(out["contactCalls"],
            R"(POST /api/tag/contacts/accept {"tag":"bob"} | DELETE /api/tag/contacts/bob  | )"
            R"(POST /api/tag/contacts/decline {"tag":"bob"} | POST /api/tag/contacts/request {"tag":"bob"})");
  EXPECT_EQ(contacts(), "ann>bob:trusted\nbob>ann:trusted");
}

class ClaimHubPage : public PeopleHubPage {
 protected:
  ClaimHubPage() { claim_in_setup_ = false; }
};

TEST_F(ClaimHubPage, ATakenHandleIsRefusedAClaimShowsItsHandleAndTheProfilePushReadsItAgain) {
  auto script = start_script("page_people_hub.js", "claim");
  ASSERT_TRUE(reached("signed-out", script)) << ended(script);
  const auto left = client_->post("/api/auth/logout", "{}");
  EXPECT_EQ(left.status, 200) << left.body;
  go("signed-out");
  auto out = script.get();
  ASSERT_EQ(out["error"], "") << daemon_->log();
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["before"], "No tag claimed yet.");
  EXPECT_EQ(out["taken"], "bob taken");
  EXPECT_EQ(out["available"], "ann available");
  EXPECT_EQ(out["claims"], R"({"tag":"ann"})");
  EXPECT_EQ(out["ownTag"], "Your tag: @ann");
  EXPECT_EQ(out["afterPush"], "No tag claimed yet.");
  EXPECT_EQ(sql("select tag, pubkey is not null from tag_users order by tag"), "ann|t\nbob|t");
}

class ChatHubPage : public PeopleHubPage {
 protected:
  // ann and bob trusted contacts of each other, and 60 older messages from bob, read already.
  void SetUp() override {
    PeopleHubPage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("insert into tag_contacts select a.user_sub, b.user_sub, 'trusted', 1, 1 from tag_users a, tag_users b "
        "where a.user_sub <> b.user_sub");
    sql("insert into tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) "
        "select 'old' || i, b.user_sub, a.user_sub, 'old ' || i, extract(epoch from now())::bigint - 1000 + i, 1 "
        "from generate_series(1, 60) i, tag_users a, tag_users b where a.tag = 'ann' and b.tag = 'bob'");
  }
  std::string chat_prefs() const { return client_->get("/api/tag/chat-prefs").body; }
};

TEST_F(ChatHubPage, MessagesBothWaysInPagesWithPreferencesThatSurviveAReload) {
  json::Object extra;
  extra.set("markup", MARKUP + " hello");
  auto script = start_script("page_chat_hub.js", "chat", std::move(extra));
  ASSERT_TRUE(reached("incoming", script)) << ended(script);
  bob({"msg", "ann", MARKUP + " hello"});
  go("incoming");
  ASSERT_TRUE(reached("sent", script)) << ended(script);
  const Ran log = bob_.run({"tag", "log", "ann"});
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_NE(log.out.find("hi bob"), std::string::npos) << log.out;
  go("sent");
  ASSERT_TRUE(reached("muted", script)) << ended(script);
  bob({"msg", "ann", "while muted"});
  go("muted");
  auto out = script.get();
  ASSERT_EQ(out["error"], "") << daemon_->log();
  EXPECT_EQ(out["faults"], "");
  // By push: marked and counted until opened, shown as text.
  EXPECT_EQ(out["mark"], "1");
  EXPECT_EQ(out["total"], "1 unread");
  EXPECT_EQ(out["markAfterOpen"], "false");
  EXPECT_EQ(out["shownMarkup"], MARKUP + " hello");
  EXPECT_EQ(out["images"], "0");
  // Pages of 50, the second from below the oldest sequence number held; oldest first.
  EXPECT_EQ(out["firstPage"], "50");
  EXPECT_EQ(out["allPages"], "61");
  EXPECT_EQ(out["older"], "false");
  const std::string oldest_held = sql("select seq from tag_messages where id = 'old12'");
  EXPECT_EQ(out["queries"], "?peer=bob&limit=50 ?peer=bob&limit=50&before=" + oldest_held);
  EXPECT_EQ(out["order"], "old 1|old 2|old 3");
  EXPECT_EQ(out["sent"], R"({"to":"bob","body":"hi bob"})");
  // Deleted for both at the hub; the rest kept here.
  EXPECT_EQ(sql("select count(*) from tag_messages where id = 'old60'"), "0");
  EXPECT_EQ(sql("select count(*) from tag_messages where id = 'old59'"), "1");
  EXPECT_EQ(out["pinBar"], "Pinned: old 58");
  EXPECT_EQ(out["archived"], "bob: @bobpinnedmuted");
  EXPECT_EQ(out["inMain"], "false");
  EXPECT_EQ(out["reloaded"], "old 57|old 58");
  EXPECT_EQ(out["pinBarReloaded"], "Pinned: old 58");
  EXPECT_EQ(out["mutedMark"], "false");
  EXPECT_EQ(out["mutedTotal"], "");
  EXPECT_EQ(out["afterClear"], "0");
  for (const char* width : {"800", "1280"})
    for (const char* scheme : {"light", "dark"}) {
      const std::string key = fmt::format("people-chat-{}-{}", width, scheme);
      EXPECT_TRUE(out.contains(key)) << key;
      EXPECT_EQ(out[key], "") << key;
    }
  // The one conversation's record, as the daemon keeps it.
  const std::string prefs = chat_prefs();
  for (const char* part : {R"("pinned":true)", R"("archived":true)", R"("muted":true)", R"("pinned_msg_id":"old58")",
                           R"("pinned_msg_body":"old 58")", R"("deleted":["old59"])"})
    EXPECT_NE(prefs.find(part), std::string::npos) << part << " in " << prefs;
  EXPECT_EQ(prefs.find(R"("cleared_seq":0)"), std::string::npos) << prefs;
}

// A history of 20,000 messages from bob, put straight into the hub's table: every seventh of
// several lines, the oldest with markup in it. Its 400 pages take the hub's budget of reads a
// minute, some six minutes.
class LongChatHubPage : public PeopleHubPage {
 protected:
  static constexpr int MESSAGES = 20000;
  void SetUp() override {
    PeopleHubPage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("insert into tag_contacts select a.user_sub, b.user_sub, 'trusted', 1, 1 from tag_users a, tag_users b "
        "where a.user_sub <> b.user_sub");
    sql(fmt::format("insert into tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) "
                    "select 'long' || i, b.user_sub, a.user_sub, case when i = 1 then 'old 1 ' || '{}' "
                    "when i % 7 = 0 then 'old ' || i || E'\\n' || repeat('a longer line ', 40) || E'\\nand one more' "
                    "else 'old ' || i end, extract(epoch from now())::bigint - 100000 + i, 1 "
                    "from generate_series(1, {}) i, tag_users a, tag_users b where a.tag = 'ann' and b.tag = 'bob'",
                    MARKUP, MESSAGES));
  }
};

TEST_F(LongChatHubPage, ALongHistoryIsDrawnWindowedAndKeepsTheReadersPlace) {
  auto script = start_script("page_chat_hub.js", "long");
  ASSERT_TRUE(reached("scrolled-up", script)) << ended(script);
  bob({"msg", "ann", "while scrolled up"});
  go("scrolled-up");
  ASSERT_TRUE(reached("at-bottom", script)) << ended(script);
  bob({"msg", "ann", "at the bottom"});
  go("at-bottom");
  auto out = script.get();
  ASSERT_EQ(out["error"], "") << daemon_->log();
  EXPECT_EQ(out["faults"], "");
  // Reaching the top asks for the older page by itself.
  EXPECT_EQ(out["scrollLoad0"], "50");
  EXPECT_EQ(out["scrollLoad1"], "50");
  EXPECT_EQ(out["held"], std::to_string(MESSAGES + 2));
  // Nodes under the list: a screenful and its margins, wherever the reader is.
  for (const char* key : {"bottomFirstPage", "bottomAll", "topNodes", "backNodes", "followedNodes"}) {
    EXPECT_LT(std::stoi("0" + out[key]), 600) << key << ": " << out[key];
    EXPECT_GT(std::stoi("0" + out[key]), 20) << key << ": " << out[key];
  }
  EXPECT_EQ(out["newest"], "at the bottom");
  EXPECT_EQ(out["oldest"], "old 1 " + MARKUP);
  EXPECT_EQ(out["images"], "0");
  EXPECT_EQ(out["backNewest"], "at the bottom");
  for (const char* key : {"bottomMiddle", "topMiddle", "halfMiddle"}) EXPECT_EQ(out[key], "true") << key;
  // A message while scrolled up leaves the reader's line where it was; at the bottom it is followed.
  EXPECT_EQ(out["heldPlace"], "held");
  EXPECT_EQ(out["pulledDown"], "false");
  EXPECT_EQ(out["followed"], "true");
  EXPECT_EQ(out["followedNewest"], "at the bottom");
  // The round trip leaves the held messages in memory, not their drawn rows (a few MB here; every
  // row kept drawn came to over 40).
  EXPECT_LT(std::stoi("0" + out["heapGrowthMB"]), 20) << out["heapGrowthMB"];
}

}  // namespace
}  // namespace quarn::webd::pagehub

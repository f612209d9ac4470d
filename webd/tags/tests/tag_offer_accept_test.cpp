// Accepting an offer through the daemon's real server in front of a scripted tag service: the
// folder checked before the hub hears of it, only incoming offers accepted, the hub's answer read
// strictly, and the receive session started under a new transfer id that never shows the room.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/json_writer.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/tags/tests/tag_offer_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

using TagOfferAccept = TagOfferTest;

// One offer in each direction, so an id can exist and still be on the wrong side: i1 may be
// accepted, o1 may not, and i9, used below, is in neither list.
constexpr const char* OFFERS = R"({"incoming":[{"id":"i1","from":"bob","files":[["a.txt",3]],"totalBytes":3}],)"
                               R"("outgoing":[{"id":"o1","to":"carl","state":"created"}]})";

std::string refused_folder(const std::string& path) {
  std::string out;
  // Replies are compared with this text as a whole, so the order of the keys counts: error before
  // ok.
  json::Writer(out).begin_object().key("error").string("refusing to save into a folder not chosen via the file picker: " + path)
      .key("ok").boolean(false).end_object();
  return out;
}

TEST_F(TagOfferAccept, TheFolderIsCheckedBeforeTheHubIsAsked) {
  start_routed();
  sign_in("bob-account");
  route("GET /tag/offers", 200, OFFERS);
  // The hub is scripted to agree, so a 403 below can only be the daemon's own refusal.
  route("POST /tag/offers/i1/accept", 200, R"({"room":"t#room","senderOnline":true})");
  const std::string downloads = state().download_dir.string();
  const std::string elsewhere = dir("elsewhere");
  // Nothing is picked in this test, so even the default is refused. A missing or blank outDir
  // falls back to download_dir, a padded one is trimmed before it is named, and alsoTrust does not
  // get round the check.
  const struct {
    std::string body, refused;
  } rows[] = {
      {"{}", downloads},
      {R"({"outDir":"  \t "})", downloads},
      {R"({"outDir":")" + elsewhere + R"("})", elsewhere},
      {R"({"outDir":" )" + elsewhere + R"( ","alsoTrust":true})", elsewhere},
  };
  for (const auto& row : rows) {
    const auto reply = client().post("/api/tag/offers/i1/accept", row.body);
    EXPECT_EQ(reply.status, 403) << row.body;
    EXPECT_EQ(reply.body, refused_folder(row.refused)) << row.body;
  }
  EXPECT_TRUE(sent("POST", "/tag/offers/i1/accept").empty());
  EXPECT_EQ(without_csrf().post("/api/tag/offers/i1/accept", "{}").status, 403);
  // The same default folder gave 403 above; 422 here shows that the type of alsoTrust is judged
  // before the folder.
  EXPECT_EQ(client().post("/api/tag/offers/i1/accept", R"({"alsoTrust":"yes"})").status, 422);
  EXPECT_TRUE(sent("POST", "/tag/offers/i1/accept").empty());
}

TEST_F(TagOfferAccept, OnlyAnIncomingOfferIsAcceptedAndTheAnswerNeedsItsRoom) {
  start_routed();
  sign_in("bob-account");
  const std::string into = dir("into");
  // Without this grant the accepts of i1 below would stop at 403 and never reach the hub's answer.
  pick({into});
  route("GET /tag/offers", 200, OFFERS);
  auto reply = client().post("/api/tag/offers/o1/accept", R"({"outDir":")" + into + R"("})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"not found","ok":false})");
  EXPECT_EQ(client().post("/api/tag/offers/i9/accept", R"({"outDir":")" + into + R"("})").status, 404);
  EXPECT_TRUE(sent("POST", "/tag/offers/o1/accept").empty());

  // Taken before the four failing accepts, so a session registered too early and left behind would
  // show in the count.
  const std::size_t sessions_before = state().sessions->entries.size();
  // Room missing, room not a string, and no object at all; each comes with status 200, so only the
  // body can give it away.
  for (const std::string bad : {R"({"senderOnline":true})", R"({"room":5})", "[]"}) {
    route("POST /tag/offers/i1/accept", 200, bad);
    reply = client().post("/api/tag/offers/i1/accept", R"({"outDir":")" + into + R"("})");
    EXPECT_EQ(reply.status, 502) << bad;
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
  }
  route("POST /tag/offers/i1/accept", 410, R"({"error":"offer expired"})");
  reply = client().post("/api/tag/offers/i1/accept", R"({"outDir":")" + into + R"("})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_NE(reply.body.find("offer expired"), std::string::npos) << reply.body;
  EXPECT_EQ(state().sessions->entries.size(), sessions_before);
  TagState& tag = *state().tag;
  // A successful accept files the sender under the room here, so a failed one must leave no entry.
  EXPECT_TRUE(tag.expected_peer.empty());
}

TEST_F(TagOfferAccept, AnAcceptedOfferStartsItsReceiveWithoutShowingTheRoom) {
  start_routed();
  sign_in("bob-account");
  const std::string into = dir("into");
  pick({into});
  route("GET /tag/offers", 200, OFFERS);
  route("POST /tag/offers/i1/accept", 200, R"({"room":"t#secretroom"})");
  // The grant on the picked folder also covers a subfolder of it.
  auto reply = client().post("/api/tag/offers/i1/accept", R"({"outDir":")" + into + R"(/sub","alsoTrust":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.find("secretroom"), std::string::npos);
  auto v = json::parse(reply.body);
  ASSERT_TRUE(v && v->as_object());
  EXPECT_EQ(field(*v->as_object(), "from"), R"("bob")");
  EXPECT_EQ(field(*v->as_object(), "ok"), "true");
  // The hub's answer left senderOnline out: unlike room it is optional and reads as false.
  EXPECT_EQ(field(*v->as_object(), "senderOnline"), "false");
  const std::string quoted = field(*v->as_object(), "transferId");
  // The field comes back as JSON text: 32 hex digits plus two quotes make 34, and the substr below
  // drops the quotes.
  ASSERT_EQ(quoted.size(), 34u) << quoted;
  const std::string id = quoted.substr(1, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  const auto accepted = sent("POST", "/tag/offers/i1/accept");
  ASSERT_EQ(accepted.size(), 1u);
  // Only the trust choice goes to the hub; outDir stays with the daemon.
  EXPECT_EQ(accepted[0].body, R"({"alsoTrust":true})");
  {
    TagState& tag = *state().tag;
    auto guard = run(tag.lock.lock());
    // Asserted first because operator[] on the next line would insert an empty entry for a missing
    // room.
    ASSERT_TRUE(tag.expected_peer.contains("t#secretroom"));
    EXPECT_EQ(tag.expected_peer["t#secretroom"], "bob");
  }
  auto entry = run(session_entry(state(), id));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->queues.selections && entry->queues.pauses);
  ASSERT_TRUE(entry->task);

  // The room cannot be reached here: a receive ended before anything arrived reports nothing
  // complete.
  EXPECT_EQ(client().post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
  // Checked without waiting: the disconnect answers only once the task has ended.
  EXPECT_TRUE(entry->task->finished());
  // An absent request cannot be waited for, so a stray report gets 300 ms to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(sent("POST", "/tag/offers/i1/complete").empty());
}

}  // namespace
}  // namespace quarn::webd::tagtest

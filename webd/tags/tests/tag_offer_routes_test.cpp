// The offer routes through the daemon's real server in front of a scripted tag service: what the
// list shows of the hub's offers and of what this daemon staged, offers made of picked paths (what
// reaches the hub, what is refused before it, what is staged), and decline and cancel with their
// ids as one path segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/catalog/catalog.hpp"
#include "core/json_writer.hpp"
#include "signal/limits.hpp"
#include "tag/pins.hpp"
#include "webd/tags/tests/tag_offer_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

using TagOfferList = TagOfferTest;
using TagOfferCreate = TagOfferTest;

// Every test here starts the daemon in front of a recording stub and signs in. route() sets the
// stub's reply for one method and path, and a request without a route gets the default 200 and
// "{}". Routes are looked up anew for each request, so a test can change them between calls. The
// checks compare the daemon's exact reply, the requests the stub recorded, and the staged offers,
// which are read as a copy taken under their lock. Create tests write their files and pass them to
// pick() before posting, since a path that was not picked is refused.
constexpr const char* EMPTY_FOLDER = "no files to send (folder empty or all entries skipped)";

TEST_F(TagOfferList, NoOffersGiveTwoEmptyArrays) {
  start_routed();
  sign_in("alice");
  route("GET /tag/offers", 200, R"({"incoming":[],"outgoing":[]})");
  auto reply = client().get("/api/tag/offers");
  EXPECT_EQ(reply.status, 200);
  // The hub's reply has no "ok": the daemon adds it and writes the keys in alphabetical order, so
  // the text can be compared whole.
  EXPECT_EQ(reply.body, R"({"incoming":[],"ok":true,"outgoing":[]})");
  // An entry with an id but no sender makes the whole list a bad response; it is not skipped or
  // shown in part.
  route("GET /tag/offers", 200, R"({"incoming":[{"id":"i"}]})");
  reply = client().get("/api/tag/offers");
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
  test::sign_out();
  EXPECT_EQ(client().get("/api/tag/offers").status, 401);
}

TEST_F(TagOfferList, PinsAndStagedEntriesEnrichTheHubsOffersWithoutTheirRoom) {
  start_routed();
  sign_in("alice");
  // The senders cover the three cases of "verified": bob's pin is verified, carl's is held but not
  // verified, and dora has none. Only bob's offer may show true.
  ASSERT_TRUE(tag::record_verified_pin("bob", KEY_ONE));
  ASSERT_TRUE(tag::record_tag_pin("carl", KEY_TWO, false));
  // The offers come in three shapes: i1 with all fields, i2 with just id and sender, and i3 as an
  // array read by position. Fields left out must appear in the reply as 0, an empty list, null or
  // false. The file pair ["a.txt",3] becomes an object with "n" and "s".
  route("GET /tag/offers", 200,
        R"({"incoming":[{"id":"i1","from":"bob","fromKey":"k","files":[["a.txt",3]],"totalBytes":3,"isContact":true,)"
        R"("createdAt":5,"expiresAt":9},{"id":"i2","from":"carl"},["i3","dora"]],)"
        R"("outgoing":[{"id":"o1","to":"dan","state":"accepted","room":"t#secret","totalBytes":4,"expiresAt":7},)"
        R"({"id":"o2","to":"dan","state":"declined"},{"id":"o3","to":"dan","state":"created"},)"
        R"({"id":"o4","to":"eve","state":"done"},{"id":"o5","to":"eve","state":"canceled"}]})");
  // o3 is left unstaged, so its false comes from having no entry, while o2, o4 and o5 have one and
  // must lose it because of their state. Everything is staged for "dan", yet o4 and o5 must show
  // "eve": the recipient in the list is the hub's.
  for (const char* id : {"o1", "o2", "o4", "o5"}) stage(id, "dan");
  const std::string incoming =
      R"({"incoming":[{"createdAt":5,"expiresAt":9,"files":[{"n":"a.txt","s":3}],"from":"bob","fromKey":"k",)"
      R"("id":"i1","isContact":true,"totalBytes":3,"verified":true},)"
      R"({"createdAt":0,"expiresAt":0,"files":[],"from":"carl","fromKey":null,"id":"i2","isContact":false,)"
      R"("totalBytes":0,"verified":false},)"
      R"({"createdAt":0,"expiresAt":0,"files":[],"from":"dora","fromKey":null,"id":"i3","isContact":false,)"
      R"("totalBytes":0,"verified":false}],"ok":true,)";
  auto reply = client().get("/api/tag/offers");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            incoming + R"("outgoing":[{"expiresAt":7,"id":"o1","staged":true,"state":"accepted","to":"dan","totalBytes":4},)"
                       R"({"expiresAt":0,"id":"o2","staged":false,"state":"declined","to":"dan","totalBytes":0},)"
                       R"({"expiresAt":0,"id":"o3","staged":false,"state":"created","to":"dan","totalBytes":0},)"
                       R"({"expiresAt":0,"id":"o4","staged":false,"state":"done","to":"eve","totalBytes":0},)"
                       R"({"expiresAt":0,"id":"o5","staged":false,"state":"canceled","to":"eve","totalBytes":0}]})");
  // Searching for the room's value, not its key, also catches it under another field name.
  EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  // An offer the hub reports ended is let go; the one still open stays.
  const auto kept = staged();
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.contains("o1"));

  // After a restart nothing is staged.
  daemon_.reset();
  // The stub and its routes live on, so the hub still reports o1 as accepted. Only the staged
  // entries went with the old daemon, which turns the flag to false.
  start_daemon(stub_signal(*stub_));
  reply = client().get("/api/tag/offers");
  EXPECT_NE(reply.body.find(R"({"expiresAt":7,"id":"o1","staged":false,)"), std::string::npos) << reply.body;
}

TEST_F(TagOfferList, DeclineAndCancelSendTheIdAsOneSegment) {
  start_routed();
  sign_in("alice");
  // route_id is what the client writes and hub_id what the hub must receive. The third row shows
  // that the id is decoded and encoded again, not copied: "%2E%2E%2Fx" becomes "../x" and goes out
  // as "..%2Fx", with plain dots but the slash still escaped, so it stays one segment.
  const struct {
    std::string route_id, hub_id;
  } rows[] = {{"o-._~1", "o-._~1"}, {"a%2Fb", "a%2Fb"}, {"%2E%2E%2Fx", "..%2Fx"},
               // As long as the hub's ids: a text that lives on the heap, kept through the hub call.
               {"9e4cd50fd40149655c1ddf51a7bb459e", "9e4cd50fd40149655c1ddf51a7bb459e"}};
  for (const auto& row : rows)
    for (const std::string action : {"decline", "cancel"}) {
      const auto reply = client().post("/api/tag/offers/" + row.route_id + "/" + action, "{}");
      EXPECT_EQ(reply.status, 200) << row.route_id << " " << action;
      EXPECT_EQ(reply.body, R"({"ok":true})");
      EXPECT_EQ(last_request().method, "POST");
      EXPECT_EQ(last_request().target, "/tag/offers/" + row.hub_id + "/" + action);
    }
  // An id that is just "." or ".." has nothing to escape, and as a segment of its own it would
  // change which hub path is meant. It is refused with 400, and the count taken here shows that
  // nothing was sent.
  const std::size_t before = hub_requests();
  EXPECT_EQ(client().post("/api/tag/offers/%2E%2E/decline", "{}").status, 400);
  EXPECT_EQ(client().post("/api/tag/offers/./cancel", "{}").status, 400);
  EXPECT_EQ(hub_requests(), before);
}

TEST_F(TagOfferList, CancelUnstagesFirstAndACsrfRefusalTouchesNothing) {
  start_routed();
  sign_in("alice");
  // Staging directly needs no hub request, so the count after the two refusals can be compared
  // with zero.
  stage("o1", "bob");
  stage("o2", "bob");
  auto reply = without_csrf().post("/api/tag/offers/o1/cancel", "{}");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "missing or invalid CSRF token");
  EXPECT_EQ(without_csrf().post("/api/tag/offers/o2/decline", "{}").status, 403);
  EXPECT_EQ(hub_requests(), 0u);
  EXPECT_EQ(staged().size(), 2u);

  // The hub refuses the cancel: its refusal is the reply, and the entry is gone all the same.
  route("POST /tag/offers/o1/cancel", 404, R"({"error":"no such offer"})");
  reply = client().post("/api/tag/offers/o1/cancel", "{}");
  EXPECT_EQ(reply.status, 404);
  EXPECT_FALSE(staged().contains("o1"));
  EXPECT_TRUE(staged().contains("o2"));
  // "created" is an open state, which does not unstage by itself, so the false below can only come
  // from the cancel.
  route("GET /tag/offers", 200, R"({"outgoing":[{"id":"o1","to":"bob","state":"created"}]})");
  EXPECT_NE(client().get("/api/tag/offers").body.find(R"("id":"o1","staged":false)"), std::string::npos);
  // A decline changes nothing here.
  EXPECT_EQ(client().post("/api/tag/offers/o2/decline", "{}").status, 200);
  // The list read just before did not mention o2 either, so an entry the hub leaves out is kept as
  // well.
  EXPECT_TRUE(staged().contains("o2"));
}

TEST_F(TagOfferCreate, PickedFilesReachTheHubUnderTheCanonicalTagAndAreStaged) {
  start_routed();
  sign_in("alice");
  const std::string folder = dir("trip");
  file("trip/a.txt", "hello");
  // The subfolder must not show in the offer: this file is listed as plain "b.bin". The total is 5
  // + 7 + 2 = 14.
  file("trip/sub/b.bin", std::string(7, 'b'));
  const std::string single = file("note.md", "12");
  pick({folder, single});
  route("POST /tag/offers", 200, R"({"offerId":"off-1","expiresAt":1700000000,"extra":true})");
  // "@Bob" loses its at sign and its capital once, and "bob" is then what the reply, the hub's
  // request and the staged entry all hold.
  auto reply = client().post("/api/tag/offers", R"({"to":"@Bob","paths":[")" + folder + R"(",")" + single + R"("]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"expiresAt":1700000000,"files":[{"n":"a.txt","s":5},{"n":"b.bin","s":7},{"n":"note.md","s":2}],)"
                        R"("id":"off-1","notices":[],"ok":true,"to":"bob","totalBytes":14})");
  const auto hub = sent("POST", "/tag/offers");
  ASSERT_EQ(hub.size(), 1u);
  EXPECT_EQ(hub[0].body, R"({"to":"bob","files":[{"n":"a.txt","s":5},{"n":"b.bin","s":7},{"n":"note.md","s":2}],)"
                         R"("totalBytes":14})");
  auto held = staged();
  ASSERT_TRUE(held.contains("off-1"));
  EXPECT_EQ(held["off-1"].to, "bob");
  ASSERT_TRUE(held["off-1"].catalog);
  EXPECT_EQ(catalog_snapshot(*held["off-1"].catalog).size(), 3u);

  // The hub hands out the same id again: the new offer replaces the staged one.
  route("POST /tag/offers", 200, R"({"offerId":"off-1","expiresAt":5})");
  reply = client().post("/api/tag/offers", R"({"to":"carl","paths":[")" + single + R"("]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // staged() returns a copy, so it has to be read again to see the replacement.
  held = staged();
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(held["off-1"].to, "carl");
  EXPECT_EQ(catalog_snapshot(*held["off-1"].catalog).size(), 1u);
}

TEST_F(TagOfferCreate, RefusalsBeforeTheHub) {
  start_routed();
  sign_in("alice");
  const std::string picked = file("a.txt", "x");
  // This file exists but is not picked, so its refusal is about the choice and not about a missing
  // file.
  const std::string typed = file("b.txt", "y");
  pick({picked});
  // Missing and empty "paths" are treated alike. "@" is empty once its sign is removed. In the
  // last row one unpicked path refuses the whole request, although the other was picked.
  const struct {
    std::string body;
    unsigned status;
    std::string reply;
  } rows[] = {
      {R"({"to":"bob"})", 400, R"({"error":"no files to offer","ok":false})"},
      {R"({"to":"bob","paths":[]})", 400, R"({"error":"no files to offer","ok":false})"},
      {R"({"to":"","paths":[")" + picked + R"("]})", 400, R"({"error":"empty","ok":false})"},
      {R"({"to":"@","paths":[")" + picked + R"("]})", 400, R"({"error":"empty","ok":false})"},
      {R"({"to":"bob","paths":[")" + picked + R"(",")" + typed + R"("]})", 403,
       R"({"error":"refusing to offer a path not chosen via the file picker: )" + typed + R"(","ok":false})"},
  };
  for (const auto& row : rows) {
    const auto reply = client().post("/api/tag/offers", row.body);
    EXPECT_EQ(reply.status, row.status) << row.body;
    EXPECT_EQ(reply.body, row.reply) << row.body;
  }
  // A missing "to" fails on the body's shape with 422, before the empty path list could give its
  // 400.
  EXPECT_EQ(client().post("/api/tag/offers", R"({"paths":[]})").status, 422);
  EXPECT_EQ(without_csrf().post("/api/tag/offers", R"({"to":"bob","paths":[")" + picked + R"("]})").status, 403);
  EXPECT_EQ(hub_requests(), 0u);
  EXPECT_TRUE(staged().empty());
}

TEST_F(TagOfferCreate, WhatTheCatalogLeavesOutBecomesNoticesOrTheRefusal) {
  start_routed();
  sign_in("alice");
  const std::string empty = dir("empty");
  const std::string big = dir("big");
  file("big/large.bin", std::string(2048, 'L'));
  const std::string small = file("small.txt", "abc");
  pick({empty, big, small});
  // The hub would accept any offer here, so the refusals below are the daemon's own.
  route("POST /tag/offers", 200, R"({"offerId":"o","expiresAt":1})");

  // An empty picked folder alone: the request ends with its notice.
  auto reply = client().post("/api/tag/offers", R"({"to":"bob","paths":[")" + empty + R"("]})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":")" + empty + ": " + EMPTY_FOLDER + R"(","ok":false})");

  // Beside a path that can be offered it is a notice, and the other path's files are offered.
  reply = client().post("/api/tag/offers", R"({"to":"bob","paths":[")" + empty + R"(",")" + small + R"("]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("files":[{"n":"small.txt","s":3}])"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("notices":[")" + empty + ": " + EMPTY_FOLDER + R"("])"), std::string::npos) << reply.body;

  // The plan's per-file limit, as the hub last announced it.
  set_hub_limits("free", 1024);
  // The plan is set without reference to this daemon, so resetting the fixture is not relied on to
  // drop it. The destructor clears it even when an ASSERT returns early, so later tests do not
  // meet the limit.
  struct Unplanned {
    ~Unplanned() { clear_hub_plan(); }
  } unplanned;
  // The offer of small.txt has already reached the hub, so the check is that this count does not
  // grow.
  const std::size_t offers_before = sent("POST", "/tag/offers").size();
  reply = client().post("/api/tag/offers", R"({"to":"bob","paths":[")" + big + R"("]})");
  EXPECT_EQ(reply.status, 400);
  // The expected text goes through the same JSON writer, so any escaping in the notice matches.
  // The file's 2048 bytes are over the limit of 1024.
  std::string refusal;
  json::Writer(refusal).begin_object().key("error").string(plan_limit_notice("large.bin", 2048, "free", 1024))
      .key("ok").boolean(false).end_object();
  EXPECT_EQ(reply.body, refusal);
  EXPECT_EQ(sent("POST", "/tag/offers").size(), offers_before);
}

TEST_F(TagOfferCreate, AHubReplyWithoutExpiryStagesNothing) {
  start_routed();
  sign_in("alice");
  const std::string one = file("a.txt", "x");
  pick({one});
  // A 200 is not enough: without an expiry, without an id, or without JSON at all the offer fails
  // with 502.
  for (const std::string bad : {R"({"offerId":"o"})", R"({"expiresAt":1})", "nonsense"}) {
    route("POST /tag/offers", 200, bad);
    const auto reply = client().post("/api/tag/offers", R"({"to":"bob","paths":[")" + one + R"("]})");
    EXPECT_EQ(reply.status, 502) << bad;
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
  }
  // A refusal by the hub keeps its status and error text, unlike the unreadable replies above.
  route("POST /tag/offers", 400, R"({"error":"cannot offer to yourself"})");
  const auto reply = client().post("/api/tag/offers", R"({"to":"bob","paths":[")" + one + R"("]})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"cannot offer to yourself","ok":false})");
  // One check at the end covers all four failed offers, as nothing in between removes an entry.
  EXPECT_TRUE(staged().empty());
}

}  // namespace
}  // namespace quarn::webd::tagtest

// The contact and pin routes through the daemon's real server: contacts asked for, accepted and
// removed on the real hub between accounts, what reaches a scripted hub from each route (and what
// never does), how the hub's list reaches the page with this account's pins, and the pin file
// listed and forgotten in its sealed, locked and unwritable states.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "webd/tags/tests/tag_people_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

namespace fs = std::filesystem;

using TagContactRoutes = TagPeopleTest;

// Gives the entry of the reply's `contacts` array whose `tag` is exactly `tag`. The pointer leads
// into `reply`, so it holds only while that value lives unchanged. Null means no such contact and
// also no `contacts` array at all, so a test for a contact that is gone should look for one that
// stayed too.
const json::Object* contact_named(const json::Value& reply, std::string_view tag) {
  const auto* list = reply.as_object() ? reply.as_object()->find("contacts") : nullptr;
  if (!list || !list->as_array()) return nullptr;
  for (const auto& c : *list->as_array()) {
    const auto* o = c.as_object();
    const auto* t = o ? o->find("tag") : nullptr;
    if (t && t->as_string() && *t->as_string() == tag) return o;
  }
  return nullptr;
}

// Gives 0 when the file cannot be looked up, so compare against a number taken while the file is
// known to exist.
std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Plays three accounts on one hub: alice through the daemon's routes, bob and carl through tag
// clients of their own. Each change made on one side is then read back from the other.
TEST_F(TagContactRoutes, ARequestAcceptedMovesTheContactToTrustedOnTheRealHub) {
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  // Comes before any client or sign-in: it sets the key and issuer that `token_for` signs with,
  // and a token made earlier would carry the fixture's own key.
  const std::string signal = start_on(hub);
  const tag::TagClient bob = hub_client(signal, "bob-sub");
  const tag::TagClient carl = hub_client(signal, "carl-sub");
  ASSERT_TRUE(run(tag::claim_tag(bob, "bob", KEY_ONE)));
  ASSERT_TRUE(run(tag::claim_tag(carl, "carl", KEY_TWO)));
  ASSERT_TRUE(run(tag::claim_tag(hub_client(signal, "alice-sub"), "alice", KEY_TWO)));
  sign_in("alice-sub");
  // Alice has seen bob's key once without confirming it.
  ASSERT_TRUE(tag::record_tag_pin("bob", KEY_ONE, false));
  const fs::path pins = tag::tag_pins_path().value();
  // The whole file is kept, so that a new pin, a lost one or a changed time would each show in the
  // later comparisons.
  const std::string pins_before = quarn::test::read_bytes(pins);

  // The typed "@Bob" loses its "@" and its capital before it is used; the reply names the tag as
  // the hub knows it, "bob".
  auto reply = client().post("/api/tag/contacts/request", R"({"tag":"@Bob"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"tag":"bob"})");
  // The same request seen from bob's account: what is `pendingOut` for alice is `pendingIn` for
  // him.
  auto incoming = run(tag::list_contacts(bob));
  ASSERT_TRUE(incoming);
  ASSERT_EQ(incoming->size(), 1u);
  EXPECT_EQ((*incoming)[0].tag, "alice");
  EXPECT_EQ((*incoming)[0].state, "pendingIn");
  auto listed = json::parse(client().get("/api/tag/contacts").body);
  ASSERT_TRUE(listed);
  const json::Object* b = contact_named(*listed, "bob");
  ASSERT_TRUE(b) << json::to_string(*listed);
  // `field` gives the member as JSON text, so a string is compared with its quotes and a boolean
  // or number without.
  EXPECT_EQ(field(*b, "state"), R"("pendingOut")");
  // These two members come from alice's pin file, not from the hub: bob was recorded there with
  // `false` for verified.
  EXPECT_EQ(field(*b, "pinned"), "true");
  EXPECT_EQ(field(*b, "verified"), "false");

  ASSERT_TRUE(run(tag::accept_contact(bob, "alice")));
  // Assigning `listed` destroys the value `b` points into, so `b` must be looked up again before
  // its next use.
  listed = json::parse(client().get("/api/tag/contacts").body);
  ASSERT_TRUE(listed);
  b = contact_named(*listed, "bob");
  ASSERT_TRUE(b);
  EXPECT_EQ(field(*b, "state"), R"("trusted")");
  // The key bob claimed his tag with, which the list carries once the contact is trusted.
  EXPECT_EQ(field(*b, "pubkey"), "\"" + KEY_ONE + "\"");
  EXPECT_NE(field(*b, "since"), "0");

  // Carl asks alice; she accepts from the page, and her pins stay as they were.
  ASSERT_TRUE(run(tag::request_contact(carl, "alice")));
  listed = json::parse(client().get("/api/tag/contacts").body);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(contact_named(*listed, "carl"));
  EXPECT_EQ(field(*contact_named(*listed, "carl"), "state"), R"("pendingIn")");
  EXPECT_EQ(field(*contact_named(*listed, "carl"), "pinned"), "false");
  reply = client().post("/api/tag/contacts/accept", R"({"tag":"CARL"})");
  EXPECT_EQ(reply.body, R"({"ok":true,"tag":"carl"})");
  // Accepting carl does not pin his key: becoming a contact and pinning a key are separate steps.
  EXPECT_EQ(quarn::test::read_bytes(pins), pins_before);
  auto carls = run(tag::list_contacts(carl));
  ASSERT_TRUE(carls);
  ASSERT_EQ(carls->size(), 1u);
  EXPECT_EQ((*carls)[0].state, "trusted");

  // Removing a contact works on a trusted one as well, and bob's pin outlives the contact.
  reply = client().del("/api/tag/contacts/Bob");
  EXPECT_EQ(reply.body, R"({"ok":true,"tag":"bob"})");
  listed = json::parse(client().get("/api/tag/contacts").body);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(contact_named(*listed, "bob"));
  EXPECT_TRUE(contact_named(*listed, "carl"));
  EXPECT_EQ(quarn::test::read_bytes(pins), pins_before);

  test::sign_out();
  // All three requests are sent while the list is built, before the first check runs; reading the
  // list needs an account just as changing it does.
  for (const auto& r : {client().post("/api/tag/contacts/request", R"({"tag":"bob"})"),
                        client().del("/api/tag/contacts/carl"), client().get("/api/tag/contacts")}) {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"not signed in","ok":false,"signedOut":true})");
  }
}

TEST_F(TagContactRoutes, EachOperationReachesTheHubAsItsOwnRequest) {
  start_scripted();
  sign_in("alice");
  // Each row holds what the page sends (method, route, body), what the hub must then receive, and
  // the tag the reply names. For example, DELETE on `%40Carl` is decoded to "@Carl", becomes
  // "carl", and reaches the hub as DELETE /tag/contacts/carl with no body. An unknown member such
  // as `extra` is dropped, and `["bob"]` is read as the body's one field by position.
  const struct {
    std::string method, route, body, hub_method, hub_target, hub_body, tag;
  } rows[] = {
      {"POST", "/api/tag/contacts/request", R"({"tag":"@Bob"})", "POST", "/tag/contacts/request", R"({"tag":"bob"})", "bob"},
      {"POST", "/api/tag/contacts/accept", R"({"tag":"Bob","extra":1})", "POST", "/tag/contacts/accept", R"({"tag":"bob"})", "bob"},
      {"POST", "/api/tag/contacts/decline", R"(["bob"])", "POST", "/tag/contacts/decline", R"({"tag":"bob"})", "bob"},
      {"DELETE", "/api/tag/contacts/%40Carl", "", "DELETE", "/tag/contacts/carl", "", "carl"},
      // The literal paths remove the contact of that very name. The hub's own POST routes hold
      // those paths, so the removal goes as the decline, which removes the same rows.
      {"DELETE", "/api/tag/contacts/request", "", "POST", "/tag/contacts/decline", R"({"tag":"request"})", "request"},
      {"DELETE", "/api/tag/contacts/accept", "", "POST", "/tag/contacts/decline", R"({"tag":"accept"})", "accept"},
      {"DELETE", "/api/tag/contacts/decline", "", "POST", "/tag/contacts/decline", R"({"tag":"decline"})", "decline"},
  };
  // Whatever the hub's success body is, the page gets ok.
  const StubResponse answers[] = {{200, R"({"ok":true})"}, {200, ""}, {200, "not json", "text/plain"}};
  // Three answers times seven rows make 21 requests, each checked against the stub's latest one,
  // so they must run one after another.
  for (const auto& a : answers) {
    answer(a.status, a.body, a.content_type);
    for (const auto& row : rows) {
      const auto reply = row.method == "POST" ? client().post(row.route, row.body) : client().del(row.route);
      EXPECT_EQ(reply.status, 200) << row.route << " " << a.body;
      EXPECT_EQ(reply.body, R"({"ok":true,"tag":")" + row.tag + R"("})") << row.route;
      const auto sent = last_request();
      EXPECT_EQ(sent.method, row.hub_method) << row.route;
      EXPECT_EQ(sent.target, row.hub_target) << row.route;
      EXPECT_EQ(sent.body, row.hub_body) << row.route;
    }
  }
  // A refusal, unlike a success, passes through: the page gets the hub's status and its error
  // text, with `ok` false.
  answer(409, R"({"error":"already contacts"})");
  auto reply = client().post("/api/tag/contacts/request", R"({"tag":"bob"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"already contacts","ok":false})");
}

TEST_F(TagContactRoutes, RefusedRequestsNeverReachTheHub) {
  start_scripted();
  sign_in("alice");
  // Adding one more letter below gives 33 characters, which is too long. The other samples each
  // break one rule: "ab" has two characters, while "1abc" and "a-b" are long enough and fail on
  // their characters alone.
  const std::string letters32(32, 'a');
  const struct {
    std::string typed, refusal;
  } tags[] = {
      {"", "empty"},          {"@", "empty"},         {"ab", "too short"}, {letters32 + "a", "too long"},
      {"1abc", "must start with a letter"}, {"a-b", "invalid character"},
  };
  for (const auto& t : tags) {
    auto reply = client().post("/api/tag/contacts/request", R"({"tag":")" + t.typed + R"("})");
    EXPECT_EQ(reply.status, 400) << t.typed;
    EXPECT_EQ(reply.body, R"({"error":")" + t.refusal + R"(","ok":false})") << t.typed;
    // An empty tag leaves no name in the path to refuse, so removal is tried with the four other
    // samples only.
    if (t.typed.empty() || t.typed == "@") continue;
    reply = client().del("/api/tag/contacts/" + t.typed);
    EXPECT_EQ(reply.status, 400) << t.typed;
    EXPECT_EQ(reply.body, R"({"error":")" + t.refusal + R"(","ok":false})") << t.typed;
  }
  auto reply = without_csrf().post("/api/tag/contacts/accept", R"({"tag":"bob"})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "missing or invalid CSRF token");
  EXPECT_EQ(without_csrf().del("/api/tag/contacts/bob").status, 403);
  // The literal paths have routes of their own, so their CSRF check is tested apart from that of
  // the path with a tag.
  EXPECT_EQ(without_csrf().del("/api/tag/contacts/accept").status, 403);
  // The body is read first: a body that is not JSON is refused as such, whatever the headers.
  EXPECT_EQ(without_csrf().post("/api/tag/contacts/request", "{").status, 400);
  // Valid JSON without the `tag` member is 422, where broken JSON is 400.
  EXPECT_EQ(client().post("/api/tag/contacts/request", "{}").status, 422);
  EXPECT_EQ(hub_requests(), 0u);
  // Not signed in: the checks above come first, then the hub is not asked.
  test::sign_out();
  // Shows the order of the checks while signed out: a bad tag still gives 400 and a missing CSRF
  // token 403; only a request that passes both gets 401.
  EXPECT_EQ(client().post("/api/tag/contacts/request", R"({"tag":"ab"})").status, 400);
  EXPECT_EQ(without_csrf().del("/api/tag/contacts/bob").status, 403);
  EXPECT_EQ(client().post("/api/tag/contacts/decline", R"({"tag":"bob"})").status, 401);
  EXPECT_EQ(hub_requests(), 0u);
}

TEST_F(TagContactRoutes, TheListShowsKnownStatesWithThisAccountsPins) {
  start_scripted();
  sign_in("alice");
  // Dora's key is pinned but not verified, erin's is verified; the hub's answer below says nothing
  // of either fact.
  ASSERT_TRUE(tag::record_tag_pin("dora", "kd", false));
  ASSERT_TRUE(tag::record_verified_pin("erin", "ke"));
  // Seven entries go in and four come out. `pending_in` and `pendingOut` are both understood and
  // leave in the one spelling `pendingIn` or `pendingOut`; ben's unknown state, cid's missing one
  // and gus's capital "Trusted" drop just their own entries.
  answer(200, R"([{"tag":"ann","state":"pending_in"},{"tag":"ben","state":"blocked"},{"tag":"cid"},)"
              R"({"tag":"dora","state":"trusted","pubkey":"kd","since":5,"online":true},)"
              R"({"tag":"erin","state":"pendingOut","pubkey":null},{"tag":"fay","state":"pending_out","x":[1]},)"
              R"({"tag":"gus","state":"Trusted"}])");
  auto reply = client().get("/api/tag/contacts");
  EXPECT_EQ(reply.status, 200);
  // Members the hub left out get defaults: `online` false, `since` 0, `pubkey` null. Erin counts
  // as pinned although the hub gave no key for her, since `pinned` tells that a pin exists for the
  // tag.
  EXPECT_EQ(reply.body,
            R"({"contacts":[)"
            R"({"online":false,"pinned":false,"pubkey":null,"since":0,"state":"pendingIn","tag":"ann","verified":false},)"
            R"({"online":true,"pinned":true,"pubkey":"kd","since":5,"state":"trusted","tag":"dora","verified":false},)"
            R"({"online":false,"pinned":true,"pubkey":null,"since":0,"state":"pendingOut","tag":"erin","verified":true},)"
            R"({"online":false,"pinned":false,"pubkey":null,"since":0,"state":"pendingOut","tag":"fay","verified":false}],)"
            R"("ok":true})");
  EXPECT_EQ(last_request().target, "/tag/contacts");
  answer(200, "[]");
  EXPECT_EQ(client().get("/api/tag/contacts").body, R"({"contacts":[],"ok":true})");

  // An entry of the wrong shape is not skipped as an unknown state is: a missing tag, a repeated
  // member or a `since` that is a string refuses the whole list with 502.
  for (const std::string bad : {R"([{"state":"trusted"}])", R"({"tag":"a"})", R"([{"tag":"a","tag":"b"}])",
                                R"([{"tag":"a","since":"5"}])", "nonsense"}) {
    answer(200, bad);
    reply = client().get("/api/tag/contacts");
    EXPECT_EQ(reply.status, 502) << bad;
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
  }
  // A pin file that cannot be read holds no pins: the list still answers.
  answer(200, R"([{"tag":"dora","state":"trusted"}])");
  // The text starts with the mark of a sealed file but cannot be opened, so dora, pinned above, is
  // now listed as not pinned.
  quarn::test::write_bytes(tag::tag_pins_path().value(), "QRP1 not sealed by anyone");
  EXPECT_EQ(client().get("/api/tag/contacts").body,
            R"({"contacts":[{"online":false,"pinned":false,"pubkey":null,"since":0,"state":"trusted","tag":"dora",)"
            R"("verified":false}],"ok":true})");
}

// Pin routes against a scripted hub, with no account signed in by the set-up; a test that needs a
// sealed file signs in itself.
class TagPinRoutes : public TagPeopleTest {
 protected:
  void SetUp() override {
    TagPeopleTest::SetUp();
    // A skip in the base set-up does not stop this function, so it has to return before a daemon
    // is started.
    if (IsSkipped()) return;
    start_scripted();
  }
  // The values are key, verified, first seen and last verified. "first" and "third" share the time
  // 200 on purpose, to give the listing a tie.
  static tag::PinFile three() {
    tag::PinFile f;
    f.pins["first"] = {"k1", true, 10, 200};
    f.pins["second"] = {"k2", false, 20, 100};
    f.pins["third"] = {"k3", true, 30, 200};
    return f;
  }
  std::string listed() {
    const auto reply = client().get("/api/tag/pins");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    return reply.body;
  }
};

TEST_F(TagPinRoutes, PinsListNewestFirstAndAreForgottenOnce) {
  EXPECT_EQ(listed(), R"({"ok":true,"pins":[]})");
  ASSERT_TRUE(tag::save_pin_file(three()));
  // Ordered by `lastVerified`, not `firstSeen`: 200, 200, 100. In the tie "first" stays ahead of
  // "third", though "third" was seen later.
  EXPECT_EQ(listed(),
            R"({"ok":true,"pins":[{"firstSeen":10,"lastVerified":200,"pubkey":"k1","tag":"first","verified":true},)"
            R"({"firstSeen":30,"lastVerified":200,"pubkey":"k3","tag":"third","verified":true},)"
            R"({"firstSeen":20,"lastVerified":100,"pubkey":"k2","tag":"second","verified":false}]})");

  const fs::path file = tag::tag_pins_path().value();
  EXPECT_EQ(without_csrf().del("/api/tag/pins/first").status, 403);
  auto reply = client().del("/api/tag/pins/ab");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"too short","ok":false})");
  EXPECT_EQ(tag::decode_pin_file().value(), three()) << "nothing forgotten by a refused request";

  reply = client().del("/api/tag/pins/%40First");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_FALSE(tag::tag_pin("first"));
  EXPECT_TRUE(tag::tag_pin("third"));
  // Again: nothing to remove, and the file is not written (a rewrite replaces it by a new one).
  const std::string text = quarn::test::read_bytes(file);
  const auto inode = inode_of(file);
  // The time is compared as well as the inode, because a write into the same file would keep the
  // inode.
  const auto mtime = fs::last_write_time(file);
  reply = client().del("/api/tag/pins/%40First");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(inode_of(file), inode);
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(quarn::test::read_bytes(file), text);
  EXPECT_EQ(hub_requests(), 0u);
}

TEST_F(TagPinRoutes, ALockedProfileListsNoneAndForgetsNothing) {
  sign_in("alice");
  derive_profile_key(quarn::test::key_material("alice"));
  ASSERT_TRUE(tag::save_pin_file(three()));
  const fs::path file = tag::tag_pins_path().value();
  ASSERT_TRUE(quarn::test::read_bytes(file).starts_with("QRP1"));
  // Only the key is dropped; alice stays signed in, so the routes still look at her sealed file
  // but cannot open it.
  derive_profile_key(std::nullopt);
  EXPECT_EQ(listed(), R"({"ok":true,"pins":[]})");
  const std::string sealed = quarn::test::read_bytes(file);
  auto reply = client().del("/api/tag/pins/first");
  // A file that cannot be opened counts as holding no pins, so there is nothing to remove and the
  // answer is ok, as for an unknown tag. The sealed bytes must stay as they are, or unlocking
  // would not bring the three pins back.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(quarn::test::read_bytes(file), sealed);
  derive_profile_key(quarn::test::key_material("alice"));
  EXPECT_EQ(tag::decode_pin_file().value(), three());
  // An undecodable file lists no pins either.
  quarn::test::write_bytes(file, "{not json");
  EXPECT_EQ(listed(), R"({"ok":true,"pins":[]})");
}

TEST_F(TagPinRoutes, ARewriteThatFailsIsReportedAndKeepsThePin) {
  const fs::path disk = fs::path(root_.path()) / "ro";
  fs::create_directories(disk);
  // Moves the pin file into a folder of its own, so that making it read-only leaves the rest of
  // the daemon's files writable.
  quarn::testing::ScopedEnv over("QUARN_TAG_PINS_PATH", (disk / "tag_pins.json").string());
  bool mounted = false;
  if (geteuid() == 0) {
    // Root writes through permission bits; a read-only mount refuses everyone.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs here";
    mounted = true;
  }
  // Undoes the mount or the permissions on every way out, a failed assertion included. It is
  // declared after `over` and so runs first, and it runs before the fixture deletes its temporary
  // folder, which a live mount would prevent.
  struct Restore {
    fs::path at;
    bool mounted;
    ~Restore() {
      if (mounted)
        ::umount2(at.c_str(), MNT_DETACH);
      else
        fs::permissions(at, fs::perms::owner_all);
    }
  } restore{disk, mounted};
  // The pins must be written while the folder still accepts writes; only afterwards is it made
  // read-only.
  ASSERT_TRUE(tag::save_pin_file(three()));
  if (mounted)
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  else
    fs::permissions(disk, fs::perms::owner_read | fs::perms::owner_exec);
  const auto reply = client().del("/api/tag/pins/first");
  EXPECT_EQ(reply.status, 500);
  // The error text depends on which of the two ways made the write fail, so only the reply's shape
  // is checked.
  EXPECT_TRUE(reply.body.starts_with(R"({"error":")")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"(","ok":false})")) << reply.body;
  // The pin is still there both when read from the file and in the page's list, so the failed
  // rewrite left nothing half done.
  EXPECT_TRUE(tag::tag_pin("first"));
  EXPECT_NE(listed().find(R"("tag":"first")"), std::string::npos);
}

}  // namespace
}  // namespace quarn::webd::tagtest

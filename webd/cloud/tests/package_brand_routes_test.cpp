// The package and brand routes through the daemon's real guard and table against a scripted hub:
// the listing's query, the package object, the deletion that takes only the folder the hub names,
// the logo's type and size rules, the fetched picture's type, the brand decoded with every member
// optional, and every route of both families signed out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "webd/cloud/tests/sharing_stub_fixture.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::StubResponse;
using test::HOSTILE_TEXT;

// Each test scripts the hub with answer(), which ties a reply to one request target, then calls
// the daemon and checks two things: the reply the page gets, and the requests the hub recorded. A
// later answer() for the same target replaces the earlier one, so a test can change the hub's mind
// halfway. Where a refusal must stay inside the daemon, the request count is taken first and
// compared afterwards, so that order of steps has to be kept.
class PackageRoutes : public test::SharingStub {};

// A missing query becomes since=0 towards the hub, and parameters other than since are dropped.
// The hub's number comes back under `now`, negative values included, so both directions are
// signed.
TEST_F(PackageRoutes, TheSinceQueryIsASigned64BitNumberAndNothingElse) {
  answer("/storage/portals/packages?since=0", StubResponse{200, R"({"packages":[],"now":1234})"});
  answer("/storage/portals/packages?since=-5", StubResponse{200, R"({"packages":[],"now":-7})"});
  const auto client = daemon_.client();
  // Served without the CSRF header, which a GET never carries.
  EXPECT_EQ(client.get("/api/cloud/portals/packages").body, R"({"now":1234,"ok":true,"packages":[]})");
  EXPECT_EQ(client.get("/api/cloud/portals/packages?since=0&other=x").body, R"({"now":1234,"ok":true,"packages":[]})");
  EXPECT_EQ(client.get("/api/cloud/portals/packages?since=-5").body, R"({"now":-7,"ok":true,"packages":[]})");
  // The whole list is compared in order, so a second hub call for one page request would fail here
  // as well as a wrong target.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /storage/portals/packages?since=0",
                                                 "GET /storage/portals/packages?since=0",
                                                 "GET /storage/portals/packages?since=-5"}));
  // 9223372036854775808 is one more than the largest signed 64-bit number. An empty value, a
  // fraction and a repeated parameter are refused too, rather than falling back to 0 or to one of
  // the two values.
  for (const std::string query : {"since=", "since=x", "since=9223372036854775808", "since=1&since=2", "since=1.5"}) {
    SCOPED_TRACE(query);
    const auto reply = client.get("/api/cloud/portals/packages?" + query);
    EXPECT_EQ(reply.status, 400);
    // This refusal is plain text with status 400, unlike the JSON errors that come with status
    // 200. Only the start is compared, since the rest of the sentence differs from case to case.
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  // Still the three requests from above: none of the five refused queries was passed on to the
  // hub.
  EXPECT_EQ(hub_.requests().size(), 3u) << targets().back();
  // The same target is scripted again, now without `now`. The listing over all portals cannot do
  // without that member, so the reply counts as bad even though its package list is valid.
  answer("/storage/portals/packages?since=0", StubResponse{200, R"({"packages":[]})"});
  EXPECT_EQ(client.get("/api/cloud/portals/packages").body, R"({"error":"bad response: missing field `now`","ok":false})");
}

// One set of four packages is served through both listings, so the per-portal POST and the GET
// over all portals must produce the same package objects.
TEST_F(PackageRoutes, EachPackageIsListedWithItsSenderStatusAndNullsForWhatIsAbsent) {
  // Doubled braces are literal ones for fmt, and {0} puts the hostile text in twice. It goes into
  // the JSON unescaped here and is expected unchanged in the output, so the constant has to be
  // valid inside a JSON string already and in the form the serializer writes.
  const std::string packages = fmt::format(
      R"([{{"id":"p1","portalToken":"t","portalName":"In","senderName":"   ","senderEmail":"  a@b.c ","status":"weird"}},)"
      R"({{"id":"p2","portalToken":"t","status":"complete","senderName":" Ann ","senderEmail":"x@y.z","files":2,)"
      R"("bytes":10,"declaredFiles":3,"declaredBytes":11,"createdAt":5,"completedAt":6,"path":"Requests/In/p2",)"
      R"("folder":"p2","packageName":"{0}","message":"{0}","tag":"t1","error":"e"}},)"
      R"({{"id":"p3","portalToken":"t","status":"uploading","senderName":" ","senderEmail":"\t"}},)"
      R"({{"id":"p4","portalToken":"t","status":"abandoned"}}])",
      HOSTILE_TEXT);
  answer("/storage/portals/t/packages", StubResponse{200, R"({"packages":)" + packages + "}"});
  answer("/storage/portals/packages?since=0", StubResponse{200, R"({"now":99,"packages":)" + packages + "}"});
  for (const bool one_portal : {true, false}) {
    SCOPED_TRACE(one_portal);
    const auto reply = one_portal ? post("/api/cloud/portals/packages", R"({"token":"t"})")
                                  : daemon_.client().get("/api/cloud/portals/packages");
    auto listed = json::parse(reply.body);
    ASSERT_TRUE(listed && listed->as_object()) << reply.body;
    // Only the listing over all portals carries `now`; the reply for a single portal must leave
    // the member out altogether rather than send null.
    EXPECT_EQ(listed->as_object()->find("now") != nullptr, !one_portal);
    const auto& list = *listed->as_object()->find("packages")->as_array();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(json::to_string(list[0]),
              R"({"bytes":0,"completedAt":null,"createdAt":0,"declaredBytes":0,"declaredFiles":0,"error":null,)"
              R"("files":0,"folder":null,"id":"p1","message":null,"packageName":null,"path":null,"portalName":"In",)"
              R"("portalToken":"t","sender":"a@b.c","senderEmail":"  a@b.c ","senderName":"   ","status":"other",)"
              R"("tag":null})");
    // With a name present the trimmed " Ann " wins over the address. An absent portalName is the
    // empty string, not null like the other absent texts.
    EXPECT_EQ(json::to_string(list[1]),
              fmt::format(R"({{"bytes":10,"completedAt":6,"createdAt":5,"declaredBytes":11,"declaredFiles":3,)"
                          R"("error":"e","files":2,"folder":"p2","id":"p2","message":"{0}","packageName":"{0}",)"
                          R"("path":"Requests/In/p2","portalName":"","portalToken":"t","sender":"Ann",)"
                          R"("senderEmail":"x@y.z","senderName":" Ann ","status":"complete","tag":"t1"}})",
                          HOSTILE_TEXT));
    // The third package has a blank name and a tab for its address, the fourth has neither member;
    // both end in a null sender, not an empty one.
    EXPECT_EQ(json::to_string(*list[2].as_object()->find("sender")), "null");
    EXPECT_EQ(json::to_string(*list[3].as_object()->find("sender")), "null");
    EXPECT_EQ(json::to_string(*list[2].as_object()->find("status")), R"("uploading")");
    EXPECT_EQ(json::to_string(*list[3].as_object()->find("status")), R"("abandoned")");
  }
  // A refusal by the hub is relayed with its status twice, as a prefix of the error text and as a
  // number of its own.
  answer("/storage/portals/gone/packages", StubResponse{404, R"({"error":"no such portal"})"});
  EXPECT_EQ(post("/api/cloud/portals/packages", R"({"token":"gone"})").body,
            R"({"error":"404: no such portal","ok":false,"status":404})");
}

// When a path is given, the daemon fetches the listing first, compares the trimmed path with the
// one the hub gives for that id, deletes the folder and last the record. Without a path, or with a
// blank one, it deletes the record alone and needs no listing.
TEST_F(PackageRoutes, DeleteTakesOnlyTheFolderTheHubNamesForThePackage) {
  answer("/storage/portals/packages?since=0",
         StubResponse{200, R"({"now":1,"packages":[)"
                           R"({"id":"p1","portalToken":"t","status":"complete","path":"Requests/In/p1"},)"
                           R"({"id":"p2","portalToken":"t","status":"complete","path":"Requests/In/p2"},)"
                           R"({"id":"gone","portalToken":"t","status":"complete","path":"Requests/In/gone"},)"
                           R"({"id":"locked","portalToken":"t","status":"complete","path":"Requests/In/locked"},)"
                           R"({"id":"new","portalToken":"t","status":"uploading"}]})"});
  // Answers the DELETE requests that have no script of their own, which are the record deletions
  // and the folder of p1. The two folders below get their own replies to show how a failure is
  // handled.
  fallback(StubResponse{200, R"({"ok":true})"});
  answer("/storage/file?path=Requests/In/gone&dir=1", StubResponse{404, R"({"error":"no such folder"})"});
  answer("/storage/file?path=Requests/In/locked&dir=1", StubResponse{403, R"({"error":"not yours"})"});
  const std::string listing = "GET /storage/portals/packages?since=0";
  const std::string not_its = R"({"error":"path is not this package's folder","ok":false})";
  // `sent` is the full, ordered list of hub requests a case may cause. The refused paths stop
  // after the listing: the top, another package's folder, the parent folder, a folder for a
  // package that has no path yet, and a real folder under an unknown id.
  const struct {
    std::string body, answer;
    std::vector<std::string> sent;
  } cases[] = {
      {R"({"id":"p1","path":" Requests/In/p1 "})", R"({"ok":true})",
       {listing, "DELETE /storage/file?path=Requests/In/p1&dir=1", "DELETE /storage/portals/packages/p1"}},
      {R"({"id":"p1"})", R"({"ok":true})", {"DELETE /storage/portals/packages/p1"}},
      {R"({"id":"p1","path":" \t "})", R"({"ok":true})", {"DELETE /storage/portals/packages/p1"}},
      {R"({"id":"p1","path":"/"})", not_its, {listing}},
      {R"({"id":"p1","path":"Requests/In/p2"})", not_its, {listing}},
      {R"({"id":"p1","path":"Requests/In"})", not_its, {listing}},
      {R"({"id":"new","path":"Requests/In/new"})", not_its, {listing}},
      {R"({"id":"p9","path":"Requests/In/p1"})", not_its, {listing}},
      // A folder already gone is no reason to keep the record; a refusal is.
      {R"({"id":"gone","path":"Requests/In/gone"})", R"({"ok":true})",
       {listing, "DELETE /storage/file?path=Requests/In/gone&dir=1", "DELETE /storage/portals/packages/gone"}},
      {R"({"id":"locked","path":"Requests/In/locked"})", R"({"error":"403: not yours","ok":false,"status":403})",
       {listing, "DELETE /storage/file?path=Requests/In/locked&dir=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken before the call, because since() returns the requests recorded from this position on;
    // the hub's record keeps growing over all cases.
    const std::size_t before = hub_.requests().size();
    EXPECT_EQ(post("/api/cloud/portals/package-delete", c.body).body, c.answer);
    std::vector<std::string> sent;
    for (const auto& r : since(before)) sent.push_back(r.method + " " + r.target);
    // Order counts in this comparison. The folder has to go first: for "locked" the hub refuses it
    // with 403, and the record must then still be there, so no second DELETE may follow.
    EXPECT_EQ(sent, c.sent);
  }
}

class BrandRoutes : public test::SharingStub {};

TEST_F(BrandRoutes, TheBrandIsDecodedWithEveryMemberOptional) {
  // What the page gets when the hub names nothing: false for the flags, an empty name, and null
  // for the logo's size, its type and the update time.
  const std::string defaults =
      R"({"allowed":false,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"","ok":true,"updatedAt":null})";
  // Doubles as the mark of a failing case. A case that gives only this prefix accepts whatever
  // reason follows, while the one for seven array elements pins the full text.
  const std::string bad = "bad response: ";
  // The brand may come as an object or as an array read by position, where [true,"Acme"] fills
  // allowed and name. Null is accepted for the three nullable members but not for allowed or name.
  // Unknown members such as plan are ignored, a repeated one is an error, and 1e3 is not taken as
  // a whole number although its value is one.
  const struct {
    std::string hub, answer;
  } cases[] = {
      {"{}", defaults},
      {" {} \r\n", defaults},
      {R"({"allowed":true,"name":"Acme","hasLogo":true,"logoMime":"image/png","logoBytes":4,"updatedAt":-3,"plan":"max"})",
       R"({"allowed":true,"hasLogo":true,"logoBytes":4,"logoMime":"image/png","name":"Acme","ok":true,"updatedAt":-3})"},
      {R"({"logoMime":null,"logoBytes":null,"updatedAt":null})", defaults},
      {R"([true,"Acme"])",
       R"({"allowed":true,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"Acme","ok":true,"updatedAt":null})"},
      {fmt::format(R"({{"name":"{}"}})", HOSTILE_TEXT),
       fmt::format(R"({{"allowed":false,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"{}","ok":true,)"
                   R"("updatedAt":null}})",
                   HOSTILE_TEXT)},
      {R"({"logoBytes":-1})", bad},
      {R"({"logoBytes":1.5})", bad},
      {R"({"updatedAt":1e3})", bad},
      {R"({"updatedAt":9223372036854775808})", bad},
      {R"({"allowed":null})", bad},
      {R"({"name":null})", bad},
      {R"({"allowed":true,"allowed":false})", bad},
      {R"([true,"a",false,null,null,null,1])", bad + "invalid length 7, expected fewer elements in array"},
      {"{} {}", bad},
      {R"("brand")", bad},
      {"null", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hub);
    answer("/storage/branding", StubResponse{200, c.hub});
    const auto reply = daemon_.client().get("/api/cloud/branding");
    // A reply the daemon cannot decode still gives status 200, so a caller has to look at `ok` to
    // tell the two outcomes apart.
    EXPECT_EQ(reply.status, 200);
    if (c.answer.starts_with(bad)) {
      // The reason varies, so the two ends of the body are checked instead: the error text must
      // open with the expected words, and ok:false must close the object.
      EXPECT_TRUE(reply.body.starts_with(R"({"error":")" + c.answer)) << reply.body;
      EXPECT_TRUE(reply.body.ends_with(R"(","ok":false})")) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.answer);
    }
  }
}

TEST_F(BrandRoutes, NameAndLogoRemovalRelayOneRequestEach) {
  answer("/storage/branding", StubResponse{200, R"({"allowed":true,"name":"Acme","hasLogo":false})"});
  // Removing the logo answers with the whole brand, just as renaming does, so both routes are
  // expected to return the same body.
  answer("/storage/branding/logo", StubResponse{200, R"({"allowed":true,"name":"Acme","hasLogo":false})"});
  const std::string brand =
      R"({"allowed":true,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"Acme","ok":true,"updatedAt":null})";
  // The name is trimmed before it is sent: "  Acme  " goes out as "Acme", and a blank or missing
  // name goes out as "". The removal accepts any valid JSON, even an array or a string, and
  // forwards none of it.
  const struct {
    std::string route, body, hub_request, hub_body;
  } cases[] = {
      {"branding", R"({"name":"  Acme  "})", "PUT /storage/branding", R"({"name":"Acme"})"},
      {"branding", R"({"name":" \t "})", "PUT /storage/branding", R"({"name":""})"},
      {"branding", R"({"other":1})", "PUT /storage/branding", R"({"name":""})"},
      {"branding", fmt::format(R"({{"name":"{}"}})", HOSTILE_TEXT), "PUT /storage/branding",
       fmt::format(R"({{"name":"{}"}})", HOSTILE_TEXT)},
      {"branding/logo-delete", "{}", "DELETE /storage/branding/logo", ""},
      {"branding/logo-delete", "[1,\"x\"]", "DELETE /storage/branding/logo", ""},
      {"branding/logo-delete", "\"x\"", "DELETE /storage/branding/logo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const std::size_t before = hub_.requests().size();
    EXPECT_EQ(post("/api/cloud/" + c.route, c.body).body, brand);
    const auto sent = since(before);
    // Must hold before sent[0] is read below, and it also shows that the changed brand comes from
    // the reply itself, without a second request to fetch it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, c.hub_request);
    EXPECT_EQ(sent[0].body, c.hub_body);
  }
  // The body is judged before the CSRF token, and nothing reaches the hub.
  const std::size_t before = hub_.requests().size();
  auto client = daemon_.client();
  // Takes the token off this client only, so each request in the table below would end in 403 if
  // the token were looked at first.
  client.csrf.reset();
  // The first four cases give 422, 400 or 415 even though the token is missing, so the body and
  // its content type are judged earlier. The last two have bodies that decode, and only those get
  // as far as the 403.
  const struct {
    std::string route, body, content_type;
    int status;
    std::string answer;
  } refused[] = {
      {"branding", R"({"name":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: name: invalid type: null, expected a string at line 1 "
       "column 13"},
      {"branding", R"({"name":"a","name":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column 19"},
      {"branding/logo-delete", "{", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 2"},
      {"branding/logo-delete", "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"branding/logo-delete", "{}", "application/json", 403, "missing or invalid CSRF token"},
      {"branding", "{}", "application/json", 403, "missing or invalid CSRF token"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.route + " " + c.body);
    const auto reply = client.post("/api/cloud/" + c.route, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_EQ(hub_.requests().size(), before);
  // A plan without branding: the hub's refusal with its status, which the page looks for.
  answer("/storage/branding", StubResponse{403, R"({"error":"branding requires Premium or Max"})"});
  EXPECT_EQ(post("/api/cloud/branding", R"({"name":"x"})").body,
            R"({"error":"403: branding requires Premium or Max","ok":false,"status":403})");
}

TEST_F(BrandRoutes, TheLogoIsJudgedByTypeThenSizeBeforeItIsForwarded) {
  // Logo uploads are answered with a brand that has no logoMime, which the page then sees as null
  // rather than as the type it has just sent.
  answer("/storage/branding/logo", StubResponse{200, R"({"allowed":true,"name":"","hasLogo":true,"logoBytes":4})"});
  const std::string stored =
      R"({"allowed":true,"hasLogo":true,"logoBytes":4,"logoMime":null,"name":"","ok":true,"updatedAt":null})";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  // The j delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string too early.
  const std::string type_refusal = R"j({"error":"unsupported image type (use PNG, JPEG or WebP)","ok":false})j";
  // The limit is 524288 bytes: exactly that many pass and one more is refused. Both sizes print as
  // 524.3 KB because the message divides by 1000 and rounds. An empty image/gif gets the type
  // refusal and an empty image/webp the one for emptiness, which shows that the type is judged
  // first.
  const struct {
    std::string content_type, body, answer, forwarded_type;
  } cases[] = {
      {"Image/PNG; charset=x", png, stored, "image/png"},
      {" image/webp ", "RIFF", stored, "image/webp"},
      // Only the hub looks at the bytes.
      {"image/jpeg", png, stored, "image/jpeg"},
      {"image/png", std::string(524288, 'p'), stored, "image/png"},
      {"image/gif", png, type_refusal, ""},
      {"", png, type_refusal, ""},
      {"image/pngx", png, type_refusal, ""},
      {"image/gif", "", type_refusal, ""},
      {"", "", type_refusal, ""},
      {"image/webp", "", R"({"error":"empty image","ok":false})", ""},
      {"image/png", std::string(524289, 'p'), R"j({"error":"logo too large (524.3 KB; max 524.3 KB)","ok":false})j", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + std::to_string(c.body.size()));
    const std::size_t before = hub_.requests().size();
    EXPECT_EQ(daemon_.client().send("POST", "/api/cloud/branding/logo", c.body, c.content_type).body, c.answer);
    const auto sent = since(before);
    // An empty forwarded_type marks a case that is refused inside the daemon, so the hub must not
    // have seen a request for it.
    if (c.forwarded_type.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "PUT /storage/branding/logo");
    // The hub gets the cleaned type, not the one that came in: "Image/PNG; charset=x" is forwarded
    // as "image/png", with the case folded and the parameter dropped.
    EXPECT_EQ(sent[0].headers.at("content-type"), c.forwarded_type);
    EXPECT_EQ(sent[0].headers.at("x-quarn-size"), std::to_string(c.body.size()));
    // A plain truth check keeps a failure from printing both bodies, which can be half a megabyte
    // each.
    EXPECT_TRUE(sent[0].body == c.body);
  }
  // The body is read before the CSRF token is looked at: too long is too long either way.
  const std::size_t before = hub_.requests().size();
  auto without = daemon_.client();
  without.csrf.reset();
  for (const auto& client : {without, daemon_.client()}) {
    // 3 << 20 is 3145728 bytes. This is a second, higher limit: the 524289 bytes above were still
    // read and got the JSON refusal, whereas here reading stops with a 413 in plain text, with or
    // without the token.
    const auto reply = client.send("POST", "/api/cloud/branding/logo", std::string(3 << 20, 'p'), "image/png");
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
  }
  // The same client with a small picture now gets the 403, so it was the length and not the token
  // that decided above.
  const auto refused = without.send("POST", "/api/cloud/branding/logo", png, "image/png");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  EXPECT_EQ(hub_.requests().size(), before);
}

TEST_F(BrandRoutes, TheFetchedLogoIsServedAsSentWithAnExactTypeOrAsBytes) {
  // The length is given because the fifth byte is zero, and a string built from the bare literal
  // would end after four bytes. The bytes are no valid text either, so they come back intact only
  // if nothing treats them as text.
  const std::string bytes = std::string("\x89PNG\0\x01\xff", 7);
  // Spaces and parameters are removed before the type is compared, but its case is not folded:
  // "IMAGE/PNG" is served as plain bytes, although the upload route accepts mixed case. A type
  // outside the three, such as image/svg+xml, is never passed on to the browser.
  const struct {
    std::string hub_type, served;
  } cases[] = {
      {"image/png; charset=x", "image/png"},
      {" image/webp", "image/webp"},
      {"image/jpeg", "image/jpeg"},
      {"IMAGE/PNG", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hub_type);
    answer("/storage/branding/logo", StubResponse{200, bytes, c.hub_type});
    // The page's version parameter is not the hub's business.
    const auto reply = daemon_.client().get("/api/cloud/branding/logo?v=17");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == bytes);
    EXPECT_EQ(reply.header("content-type").value_or(""), c.served);
    EXPECT_EQ(reply.header("cache-control").value_or(""), "no-store");
  }
  for (const auto& r : hub_.requests()) EXPECT_EQ(r.target, "/storage/branding/logo");

  // A missing logo is the one hub refusal here that keeps its HTTP status. The daemon replaces the
  // hub's wording with "no logo", while the 403 below is relayed in the hub's words under status
  // 200.
  answer("/storage/branding/logo", StubResponse{404, R"({"error":"no logo stored"})"});
  const auto none = daemon_.client().get("/api/cloud/branding/logo");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"no logo","ok":false,"status":404})");
  EXPECT_EQ(none.header("content-type").value_or(""), "application/json");
  answer("/storage/branding/logo", StubResponse{403, R"({"error":"branding requires Premium or Max"})"});
  const auto refused = daemon_.client().get("/api/cloud/branding/logo");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"error":"403: branding requires Premium or Max","ok":false,"status":403})");
}

class SignedOutSharing : public test::SharingStub {};

// Three checks run in a fixed order, and each shows up as its own answer: a body that does not
// parse gives 400, then a missing token gives 403, and only then is the missing sign-in reported,
// with status 200.
TEST_F(SignedOutSharing, EveryRouteAnswersSignedOutAfterItsBodyAndCsrfChecks) {
  test::sign_out();
  const std::string signed_out =
      "{\"error\":\"not signed in: not signed in \u2014 run `quarn login`\",\"ok\":false,\"signedOut\":true}";
  // The bodies are all valid, so nothing but the missing sign-in can refuse them. The package
  // deletion appears with and without a path, since the first would begin with the listing and the
  // second with the record.
  const struct {
    std::string method, route, body, content_type;
  } routes[] = {
      {"GET", "shares", "", ""},
      {"POST", "share", R"({"path":"a"})", "application/json"},
      {"POST", "share-update", R"({"token":"t"})", "application/json"},
      {"POST", "share-revoke", R"({"token":"t"})", "application/json"},
      {"GET", "portals", "", ""},
      {"POST", "portals/create", R"({"name":"n"})", "application/json"},
      {"POST", "portals/update", R"({"token":"t"})", "application/json"},
      {"POST", "portals/enable", R"({"token":"t","enabled":true})", "application/json"},
      {"POST", "portals/delete", R"({"token":"t"})", "application/json"},
      {"POST", "portals/duplicate", R"({"token":"t"})", "application/json"},
      {"GET", "portals/packages?since=3", "", ""},
      {"POST", "portals/packages", R"({"token":"t"})", "application/json"},
      {"POST", "portals/package-delete", R"({"id":"p","path":"Requests/x"})", "application/json"},
      {"POST", "portals/package-delete", R"({"id":"p"})", "application/json"},
      {"GET", "branding", "", ""},
      {"POST", "branding", R"({"name":"n"})", "application/json"},
      {"POST", "branding/logo", "png", "image/png"},
      {"POST", "branding/logo-delete", "{}", "application/json"},
      // Not 404: the hub was never asked.
      {"GET", "branding/logo", "", ""},
  };
  auto without = daemon_.client();
  without.csrf.reset();
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.route);
    const auto reply = daemon_.client().send(r.method, "/api/cloud/" + r.route, r.body, r.content_type);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, signed_out);
    // The GET routes need no token and send no body here, so the two checks below do not apply to
    // them.
    if (r.method == "GET") continue;
    EXPECT_EQ(without.send(r.method, "/api/cloud/" + r.route, r.body, r.content_type).status, 403);
    // The logo upload is left out because its body is picture bytes, for which "{" is not a parse
    // error.
    if (r.content_type == "application/json") {
      EXPECT_EQ(without.send(r.method, "/api/cloud/" + r.route, "{", r.content_type).status, 400);
    }
  }
  // Covers all the calls above at once. The streamed part runs only when the check fails, so
  // front() is not called on an empty list.
  EXPECT_TRUE(hub_.requests().empty()) << targets().front();
}

}  // namespace
}  // namespace quarn::webd

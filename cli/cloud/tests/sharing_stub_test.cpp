// The share, portal, package and brand verbs against a scripted hub on loopback, where the answers
// are the point: listings of every shape, malformed replies, hostile texts, routes built from odd
// tokens, inputs refused before anything is sent, and the package verbs' folder-then-record steps.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_fixture.hpp"
#include "core/json.hpp"

namespace quarn::cli::testing {
namespace {

// ESC[2J, a right-to-left override and a line break, as JSON text and as the terminal sees them.
constexpr const char* HOSTILE_JSON = R"(a\u001b[2Jb\u202ec\nd)";
// The same text after JSON decoding. Event lines are expected to hold this value, quoted again by
// `json::quote`.
constexpr const char* HOSTILE_RAW = "a\x1b[2Jb\u202e" "c\nd";
// For people, each such character is written out as its code in braces. The line break is escaped
// too, so a name cannot start a row of its own in a listing.
constexpr const char* HOSTILE_SHOWN = "a\\u{1b}[2Jb\\u{202e}c\\u{a}d";

// `base` with the members of `changes` (an object's members without its braces) set over it.
std::string with(const std::string& base, const std::string& changes) {
  auto object = json::parse(base);
  auto extra = json::parse("{" + changes + "}");
  // Not fatal, since the function returns a value; the early return below keeps a typing mistake
  // in `changes` from reaching the dereferences.
  EXPECT_TRUE(object && extra) << changes;
  if (!object || !extra) return base;
  json::Object out = *object->as_object();
  // A member already in `base` is replaced and a new one is added. Empty `changes` parses as "{}"
  // and leaves the record as it was.
  for (const auto& [key, value] : *extra->as_object()) out.set(key, value);
  return json::to_string(out);
}

// The base link has no name, message, expiry or cap member at all, so rows that do not set them
// also show how missing members are read.
std::string link(const std::string& changes) {
  return with(R"({"token":"t1","url":"https://h/s/t1","path":"docs/report.pdf","isDir":false,"hasPassword":false,)"
              R"("downloads":2,"createdAt":50,"revoked":false})",
              changes);
}

// Two of three declared files have arrived, 1536 bytes in all, which prints as 1.5 KB. Sender,
// package name, path, tag, message and error are absent unless a row adds them.
std::string package(const std::string& changes) {
  return with(R"({"id":"p1","portalToken":"pt","portalName":"Invoices","status":"complete","files":2,"bytes":1536,)"
              R"("declaredFiles":3,"declaredBytes":4096,"createdAt":77})",
              changes);
}

// Needs no database: `serve` sets the answers, `cloud` runs a verb against them, and `targets`
// tells what was asked. Each test has to call `serve` before its first run.
class SharingStubTest : public ::testing::Test {
 protected:
  // A hub answering with `handler`; every run goes to it.
  void serve(std::function<StubResponse(const StubRequest&)> handler) {
    // Replaces the previous stub, so the recorded requests start from nothing again; tests count
    // on this when they compare the whole list after a new `serve`.
    stub_.emplace(std::move(handler));
    ASSERT_TRUE(stub_->ok());
  }
  CloudRun cloud(std::vector<std::string> args, bool json = false) {
    // The port is read on every run because each `serve` starts a new stub. The address is a
    // WebSocket one, yet the requests that arrive are plain HTTP calls under /storage.
    args.insert(args.begin(), {"--signal", fmt::format("ws://127.0.0.1:{}/ws", stub_->port())});
    return run_cloud(std::move(args), json);
  }
  // Uses the target as sent, with its escapes and query, where the handlers mostly look at `path`.
  // The order is that of arrival, so comparing the list also checks the sequence of steps.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : stub_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  CloudCliState state_;
  std::optional<HttpStub> stub_;
  quarn::testing::TempDir files_{"quarn-sharing-stub"};
};

TEST_F(SharingStubTest, ShareListingsShowTagsHeadlinesAndNotes) {
  struct Row {
    std::string links;
    std::string out;
  };
  // The headline is the trimmed name, else the path's last part; "///" has neither, which leaves
  // four spaces in a row. Tags keep one order: password, expiry, downloads, REVOKED. A null cap
  // prints "2 downloads", a cap of 5 prints "2/5". A blank message gives no note line.
  const std::vector<Row> rows = {
      {link(R"("hasPassword":true,"expiresAt":100,"revoked":true,"name":null,"maxDownloads":null)"),
       "t1  report.pdf  [password, expires @100, 2 downloads, REVOKED]\n  docs/report.pdf\n  https://h/s/t1\n"},
      {link(R"("maxDownloads":5,"name":"  Q3  ","message":"  read me  ")"),
       "t1  Q3  [2/5 downloads]\n  docs/report.pdf\n  https://h/s/t1\n  note: read me\n"},
      {link(R"("path":"photos/","name":"   ","message":"  ")"), "t1  photos  [2 downloads]\n  photos/\n  https://h/s/t1\n"},
      {link(R"("path":"///")"), "t1    [2 downloads]\n  ///\n  https://h/s/t1\n"},
      {link(fmt::format(R"("name":"{0}","message":"{0}","path":"{0}")", HOSTILE_JSON)),
       fmt::format("t1  {0}  [2 downloads]\n  {0}\n  https://h/s/t1\n  note: {0}\n", HOSTILE_SHOWN)},
  };
  for (const auto& row : rows) {
    serve([&row](const StubRequest&) { return StubResponse{200, R"({"shares":[)" + row.links + "]}"}; });
    auto r = cloud({"shares"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.out, row.out);
  }

  // Events carry the values as received, the hostile ones raw.
  serve([](const StubRequest&) {
    return StubResponse{200, R"({"shares":[)" + link(fmt::format(R"("name":"{}")", HOSTILE_JSON)) + "]}"};
  });
  auto events = cloud({"shares"}, true);
  ASSERT_TRUE(events.ok()) << events.error();
  const std::string raw = json::quote(HOSTILE_RAW);
  // Members the hub left out appear as null, so each event has the same set of members whatever
  // the reply held.
  EXPECT_EQ(events.out, R"({"createdAt":50,"downloads":2,"event":"share","expiresAt":null,"hasPassword":false,)"
                        R"("isDir":false,"maxDownloads":null,"message":null,"name":)" +
                            raw + R"(,"path":"docs/report.pdf","revoked":false,"token":"t1","url":"https://h/s/t1"})"
                                  "\n");

  // One bad link spoils the listing; an empty one has its own line, or nothing at all.
  const std::string no_password = R"({"token":"t2","url":"u","path":"p","isDir":false,"downloads":0,"createdAt":1,"revoked":false})";
  // The good link comes first and the one without "hasPassword" second. The empty output below
  // shows that nothing is printed until the whole reply has been decoded.
  serve([&](const StubRequest&) { return StubResponse{200, R"({"shares":[)" + link("") + "," + no_password + "]}"}; });
  auto bad = cloud({"shares"});
  EXPECT_TRUE(bad.error().starts_with("bad response: ")) << bad.error();
  EXPECT_EQ(bad.out, "");
  serve([](const StubRequest&) { return StubResponse{200, R"({"shares":[]})"}; });
  EXPECT_EQ(cloud({"shares"}).out, "(no share links)\n");
  auto quiet = cloud({"shares"}, true);
  EXPECT_TRUE(quiet.ok());
  EXPECT_EQ(quiet.out, "");
}

TEST_F(SharingStubTest, TokensAreOneRouteSegment) {
  // Duplicating needs a token and an address in its reply; the others get an empty object. The
  // loop looks at what was sent and does not ask whether the run then succeeded.
  serve([](const StubRequest& r) {
    if (r.method == "POST" && r.path.ends_with("/duplicate")) return StubResponse{200, R"({"token":"n","url":"u"})"};
    return StubResponse{200, "{}"};
  });
  struct Row {
    std::vector<std::string> args;
    std::string target;
  };
  // Unescaped, "/" would add a segment, "?" would begin the query and "#" would cut the route
  // short, so the request would name something else than the token. Dots inside a longer token are
  // harmless once the slashes round them are escaped.
  const std::vector<Row> rows = {
      {{"unshare", "a b"}, "DELETE /storage/share/a%20b"},
      {{"edit-share", "a/b", "--max-downloads", "1"}, "PATCH /storage/share/a%2Fb"},
      {{"portal", "enable", "x/../y"}, "PATCH /storage/portals/x%2F..%2Fy"},
      {{"portal", "delete", "t?x"}, "DELETE /storage/portals/t%3Fx"},
      {{"portal", "duplicate", "t#"}, "POST /storage/portals/t%23/duplicate"},
      {{"portal", "packages", "a b"}, "GET /storage/portals/a%20b/packages"},
  };
  for (const auto& row : rows) {
    const std::size_t before = stub_->requests().size();
    auto r = cloud(row.args);
    // Fatal, and it demands exactly one new request; otherwise `targets().back()` could be the
    // target of an earlier row.
    ASSERT_EQ(stub_->requests().size(), before + 1) << row.target << ": " << r.error();
    EXPECT_EQ(targets().back(), row.target);
  }
  auto revoked = cloud({"unshare", "a b"}, true);
  // The event gives the token as typed; the escaping belongs to the route alone.
  EXPECT_EQ(revoked.out, R"({"event":"revoked","token":"a b"})" "\n");
}

TEST_F(SharingStubTest, ChangesReportOneEventEach) {
  serve([](const StubRequest& r) {
    // Creating and duplicating are the two POSTs here, and both need the new token and address for
    // their events.
    if (r.method == "POST") return StubResponse{200, R"({"token":"new","url":"https://h/p/new"})"};
    return StubResponse{200, "{}"};
  });
  struct Row {
    std::vector<std::string> args;
    std::string event;
  };
  // The order matters: each row sends one request, and the body checks after the loop pick rows 0,
  // 2 and 3 by index. The reply to "create" holds just a token and an address, so the name and the
  // trimmed destination "x" in its event come from the request.
  const std::vector<Row> rows = {
      {{"edit-share", "t 1", "--expires-secs", "0"}, R"({"event":"shareUpdated","token":"t 1"})"},
      {{"portal", "edit", "pt", "--name", "N"}, R"({"event":"portalUpdated","token":"pt"})"},
      {{"portal", "enable", "pt"}, R"({"enabled":true,"event":"portalEnabled","token":"pt"})"},
      {{"portal", "disable", "pt"}, R"({"enabled":false,"event":"portalEnabled","token":"pt"})"},
      {{"portal", "delete", "pt"}, R"({"event":"portalDeleted","token":"pt"})"},
      {{"portal", "duplicate", "pt"}, R"({"duplicatedFrom":"pt","event":"portalCreated","token":"new","url":"https://h/p/new"})"},
      {{"portal", "create", "In", "--dest", "/x/"},
       R"({"destPath":"x","event":"portalCreated","name":"In","token":"new","url":"https://h/p/new"})"},
  };
  for (const auto& row : rows) {
    auto r = cloud(row.args, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.out, row.event + "\n");
  }
  // Enabling and disabling change nothing else.
  const auto requests = stub_->requests();
  EXPECT_EQ(requests[2].body, R"({"enabled":true})");
  EXPECT_EQ(requests[3].body, R"({"enabled":false})");
  EXPECT_EQ(requests[0].body, R"({"expiresSecs":0})");
}

TEST_F(SharingStubTest, RefusedInputSendsNothing) {
  // This hub would accept everything, so each refusal below has to be the program's own.
  serve([](const StubRequest&) { return StubResponse{200, "{}"}; });
  std::ofstream(files_.path() + "/gif.png", std::ios::binary) << "GIF89a";
  std::ofstream(files_.path() + "/big.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) + std::string(524289 - 8, '\0');
  const std::string gif = files_.path() + "/gif.png";
  const std::string big = files_.path() + "/big.png";
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // Dots are not escaped in a route, so a token of "." or ".." would be taken as a path step and
  // is refused. The limits are tried at one over: 101 for 100, 61 for 60, 524289 bytes for 524288.
  // A valid name given with a bad logo is not sent either: the file is checked first, while a
  // refusal by the hub comes after the name is saved.
  const std::vector<Row> rows = {
      {{"share", "p", "--name", std::string(101, 'n')}, "package name is 101 characters; the limit is 100"},
      {{"share", "p", "--expires-hours", "4611686018427387904"}, "--expires-hours 4611686018427387904 is too large"},
      {{"edit-share", "t"},
       "nothing to change \u2014 pass --expires-secs / --max-downloads / --password / --clear-password / --name / "
       "--clear-name / --message / --clear-message"},
      {{"unshare", ".."}, "share token: \"..\" cannot be a route segment"},
      {{"portal", "create", "   "}, "portal name is required"},
      {{"portal", "create", std::string(101, 'n')}, "portal name is 101 characters; the limit is 100"},
      {{"portal", "edit", "t", "--dest", "/"},
       "nothing to change \u2014 pass --name / --dest / --message / --clear-message / --require-email / "
       "--optional-email / --password / --clear-password / --max-package / --max-daily / --notify / --expires-days"},
      {{"portal", "edit", "t", "--expires-days", "213503982334602"}, "--expires-days 213503982334602 is too large"},
      {{"portal", "delete-package", "."}, "package id: \".\" cannot be a route segment"},
      {{"brand", "set"}, "nothing to set \u2014 pass --name and/or --logo <file>"},
      {{"brand", "set", "--name", std::string(61, 'n')}, "brand name is 61 characters; the limit is 60"},
      {{"brand", "set", "--name", "Acme", "--logo", gif},
       gif + ": not a PNG, JPEG or WebP image (checked by content, not by name)"},
      {{"brand", "set", "--logo", big},
       big + ": the logo is 524.3 KB; the limit is 524.3 KB \u2014 scale it down (at most 1024\u00d71024 px, "
             "PNG/JPEG/WebP) and try again"},
  };
  for (const auto& row : rows) {
    auto r = cloud(row.args, true);
    ASSERT_FALSE(r.ok()) << row.error;
    EXPECT_EQ(r.error(), row.error);
    // Run with --json, so this also shows that no event line precedes the error.
    EXPECT_EQ(r.out, "") << row.error;
  }
  // Checked once after all rows, since the stub keeps its record across them. The message is built
  // only on failure, when there is a first target to read.
  EXPECT_TRUE(stub_->requests().empty()) << targets().front();
}

TEST_F(SharingStubTest, PortalListingsShowStateLimitsAndHostileNames) {
  // Read before the runs, so a portal expiring at `now` has reached its time by the moment the
  // program looks at its own clock.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto portal = [](const std::string& changes) {
    return with(R"({"token":"pt","url":"https://h/p/pt","name":"Inbox","message":"","destPath":"Requests/Inbox",)"
                R"("notifyEmails":"","requireEmail":true,"hasPassword":false,"enabled":true,"revoked":false,)"
                R"("maxPackageBytes":1024,"maxDailyBytes":2048,"packages":1,"bytes":1536,"createdAt":5,"expiresAt":null})",
                changes);
  };
  const std::string tail = "  \u2192 Requests/Inbox  \u00b7  1 package(s), 1.5 KB\n";
  struct Row {
    std::string portal;
    std::string out;
  };
  // A portal that is both disabled and past its expiry reads "disabled", but the expiry tag stays.
  // Recipients are trimmed and get a line of their own only when there are some.
  const std::vector<Row> rows = {
      {portal(""), "pt  Inbox  [open, max package 1.0 KB, 2.0 KB/day]\n" + tail + "  https://h/p/pt\n"},
      // Expiring at this very second is already expired; the state words go by precedence.
      {portal(fmt::format(R"("expiresAt":{})", now)),
       fmt::format("pt  Inbox  [expired, expires @{}, max package 1.0 KB, 2.0 KB/day]\n", now) + tail + "  https://h/p/pt\n"},
      {portal(fmt::format(R"("expiresAt":{},"enabled":false,"hasPassword":true,"requireEmail":false)", now - 10)),
       fmt::format("pt  Inbox  [disabled, password, e-mail optional, expires @{}, max package 1.0 KB, 2.0 KB/day]\n",
                   now - 10) +
           tail + "  https://h/p/pt\n"},
      // Only the four members a portal cannot do without: open, asking for an address, no caps.
      {R"({"token":"pt","url":"https://h/p/pt","name":"Inbox","destPath":"Requests/Inbox"})",
       "pt  Inbox  [open, max package 0 B, 0 B/day]\n  \u2192 Requests/Inbox  \u00b7  0 package(s), 0 B\n"
       "  https://h/p/pt\n"},
      {portal(fmt::format(R"("name":"{0}","notifyEmails":" {0} ")", HOSTILE_JSON)),
       fmt::format("pt  {0}  [open, max package 1.0 KB, 2.0 KB/day]\n", HOSTILE_SHOWN) + tail +
           fmt::format("  notify: {}\n  https://h/p/pt\n", HOSTILE_SHOWN)},
  };
  for (const auto& row : rows) {
    serve([&row](const StubRequest&) { return StubResponse{200, R"({"portals":[)" + row.portal + "]}"}; });
    auto r = cloud({"portal", "list"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.out, row.out);
  }
  // The hub returns the revoked portal whether or not it is wanted, so leaving it out of the plain
  // listing is the program's work.
  serve([&](const StubRequest&) {
    return StubResponse{200, R"({"portals":[)" + portal(fmt::format(R"("name":"{}","revoked":true)", HOSTILE_JSON)) + "]}"};
  });
  EXPECT_EQ(cloud({"portal", "list"}, true).out, "");
  auto all = cloud({"portal", "list", "--all"}, true);
  EXPECT_EQ(all.out, R"({"bytes":1536,"createdAt":5,"destPath":"Requests/Inbox","enabled":true,"event":"portal",)"
                     R"("expiresAt":null,"hasPassword":false,"maxDailyBytes":2048,"maxPackageBytes":1024,"message":"",)"
                     R"("name":)" + json::quote(HOSTILE_RAW) +
                         R"(,"notifyEmails":"","packages":1,"requireEmail":true,"revoked":true,"token":"pt","url":"https://h/p/pt"})"
                         "\n");
}

TEST_F(SharingStubTest, PackagesAreListedPerPortalOrSinceATime) {
  struct Row {
    std::string package;
    std::string out;
  };
  const std::string head = "p1  complete  ";
  // The sender is the trimmed name, else the address, else "anonymous"; a name of blanks counts as
  // missing. A missing package name shows as "-", a missing path as "(no files yet)", and a status
  // the program does not know as "other". Tag and note are trimmed and dropped when blank, while
  // the error keeps its spaces, hence the two before "disk".
  const std::vector<Row> rows = {
      {package(""), head + "anonymous  -  2/3 file(s)  1.5 KB  @77\n  Invoices \u2192 (no files yet)\n"},
      {package(R"("senderName":"  ","senderEmail":" s@x ","packageName":" Q3 ","path":"Requests/Invoices/Q3",)"
               R"("tag":" t ","message":" hi ","error":" disk ","status":"weird")"),
       "p1  other  s@x  Q3  2/3 file(s)  1.5 KB  @77\n  Invoices \u2192 Requests/Invoices/Q3\n  tag: t\n  note: hi\n"
       "  error:  disk \n"},
      {package(R"("senderName":"Ann","senderEmail":"a@x","tag":"  ","message":"","error":"","status":"uploading")"),
       "p1  uploading  Ann  -  2/3 file(s)  1.5 KB  @77\n  Invoices \u2192 (no files yet)\n"},
      {package(fmt::format(R"("senderName":"{0}","packageName":"{0}","path":"{0}","portalName":"{0}","tag":"{0}",)"
                           R"("message":"{0}","error":"{0}")",
                           HOSTILE_JSON)),
       fmt::format("p1  complete  {0}  {0}  2/3 file(s)  1.5 KB  @77\n  {0} \u2192 {0}\n  tag: {0}\n  note: {0}\n"
                   "  error: {0}\n",
                   HOSTILE_SHOWN)},
  };
  for (const auto& row : rows) {
    // Two routes give two reply shapes: the list of one portal has no "now", the list across
    // portals has one.
    serve([&row](const StubRequest& r) {
      if (r.path == "/storage/portals/pt/packages") return StubResponse{200, R"({"packages":[)" + row.package + "]}"};
      return StubResponse{200, R"({"now":900,"packages":[)" + row.package + "]}"};
    });
    auto one = cloud({"portal", "packages", "pt"});
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(one.out, row.out);
    auto all = cloud({"portal", "packages", "--since", "5"});
    ASSERT_TRUE(all.ok()) << all.error();
    // The time to continue from is the hub's "now", 900, and not the local clock, so a difference
    // between the two clocks does not matter. The list of a single portal has no such line.
    EXPECT_EQ(all.out, row.out + "(next time: --since 900)\n");
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /storage/portals/pt/packages",
                                                   "GET /storage/portals/packages?since=5"}));
  }

  serve([](const StubRequest&) {
    return StubResponse{200, R"({"now":901,"packages":[)" + package(fmt::format(R"("senderName":"{}")", HOSTILE_JSON)) + "]}"};
  });
  auto events = cloud({"portal", "packages"}, true);
  ASSERT_TRUE(events.ok()) << events.error();
  EXPECT_EQ(events.out,
            R"({"bytes":1536,"completedAt":null,"createdAt":77,"declaredBytes":4096,"declaredFiles":3,"error":null,)"
            R"("event":"package","files":2,"id":"p1","message":null,"packageName":null,"path":null,"portalName":"Invoices",)"
            R"("portalToken":"pt","senderEmail":null,"senderName":)" +
                json::quote(HOSTILE_RAW) +
                R"(,"status":"complete","tag":null})"
                "\n"
                R"({"event":"packagesNow","now":901})"
                "\n");
  // Without --since the program asks from 0.
  EXPECT_EQ(targets().back(), "GET /storage/portals/packages?since=0");

  serve([](const StubRequest&) { return StubResponse{200, R"({"now":902,"packages":[]})"}; });
  // An empty list still gives the next starting time, in both forms, so a caller that polls can
  // move on.
  EXPECT_EQ(cloud({"portal", "packages"}).out, "(no packages)\n(next time: --since 902)\n");
  EXPECT_EQ(cloud({"portal", "packages"}, true).out, R"({"event":"packagesNow","now":902})" "\n");
  // A package with nothing but an id does not decode, and the valid "now" beside it is not printed
  // either.
  serve([](const StubRequest&) { return StubResponse{200, R"({"now":902,"packages":[{"id":"p1"}]})"}; });
  auto bad = cloud({"portal", "packages"});
  EXPECT_TRUE(bad.error().starts_with("bad response: ")) << bad.error();
  EXPECT_EQ(bad.out, "");
}

TEST_F(SharingStubTest, DeletingAPackageRemovesItsFolderThenItsRecord) {
  struct Row {
    std::vector<std::string> args;
    unsigned folder_status;
    std::vector<std::string> targets;
    std::string out_or_error;
    bool ok = true;
  };
  const std::string list = "GET /storage/portals/packages?since=0";
  // In the query the slashes of the path stay and the space is escaped; in a token, as a route
  // segment, slashes are escaped too.
  const std::string folder = "DELETE /storage/file?path=Requests/Inv%20oices/Q3&dir=1";
  const std::string record = "DELETE /storage/portals/packages/p1";
  // The list comes first because the folder's path is known only from the package's record. A 404
  // on the folder counts as already gone and the record is still deleted. Any other failure stops
  // there, so the record survives and the command can be repeated. With --keep-files, or for an id
  // that is not in the list, only the record is deleted.
  const std::vector<Row> rows = {
      {{"p1"}, 200, {list, folder, record}, "Deleted package p1 and its folder Requests/Inv oices/Q3\n"},
      {{"p1"}, 404, {list, folder, record}, "Deleted package p1 and its folder Requests/Inv oices/Q3\n"},
      {{"p1"}, 500, {list, folder}, "500: disk on fire", false},
      {{"p1", "--keep-files"}, 200, {list, record}, "Deleted the record of package p1\n"},
      {{"p2"}, 200, {list, "DELETE /storage/portals/packages/p2"}, "Deleted the record of package p2\n"},
  };
  for (const auto& row : rows) {
    // The list holds p1 alone, so p2 has no folder to find. The error text is the same for each
    // folder status; just the 500 makes it visible.
    serve([&row](const StubRequest& r) {
      if (r.method == "GET")
        return StubResponse{200, R"({"now":1,"packages":[)" + package(R"("path":"Requests/Inv oices/Q3")") + "]}"};
      if (r.path == "/storage/file") return StubResponse{row.folder_status, R"({"error":"disk on fire"})"};
      return StubResponse{200, "{}"};
    });
    std::vector<std::string> args = {"portal", "delete-package"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = cloud(args);
    // Compared before the fatal check below, so a wrong sequence is reported even when the outcome
    // is wrong as well.
    EXPECT_EQ(targets(), row.targets) << row.out_or_error;
    ASSERT_EQ(r.ok(), row.ok) << r.error();
    EXPECT_EQ(row.ok ? r.out : r.error(), row.out_or_error);
  }
  serve([](const StubRequest& r) {
    if (r.method == "GET") return StubResponse{200, R"({"now":1,"packages":[]})"};
    return StubResponse{200, "{}"};
  });
  // The id is missing from the list here as well, and the record's deletion is still reported with
  // its event.
  EXPECT_EQ(cloud({"portal", "delete-package", "p1"}, true).out, R"({"event":"packageDeleted","id":"p1"})" "\n");
}

TEST_F(SharingStubTest, TheLogoGoesWithItsKindAndSize) {
  const std::string brand = R"({"allowed":true,"name":"Acme","hasLogo":true,"logoMime":"image/jpeg","logoBytes":4})";
  // Every request gets the same brand, so the printed text shows that the output follows the hub's
  // reply.
  serve([&](const StubRequest&) { return StubResponse{200, brand}; });
  const std::string jpeg = files_.path() + "/logo.png";
  std::ofstream(jpeg, std::ios::binary) << "\xff\xd8\xff\xe0";
  auto r = cloud({"brand", "set", "--name", " Acme ", "--logo", jpeg});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.out, "Brand updated.\nBranding: included in your plan\nName:     Acme\nLogo:     image/jpeg, 4 B\n");
  const auto requests = stub_->requests();
  // Two requests and no third: the brand that is printed comes from a reply to the changes,
  // without another read.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target + " " + requests[0].body, R"(PUT /storage/branding {"name":"Acme"})");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "PUT /storage/branding/logo");
  // The type follows the JPEG bytes and not the file's ".png" name, and the declared size of 4
  // equals the length of the body.
  EXPECT_EQ(requests[1].headers.at("content-type"), "image/jpeg");
  EXPECT_EQ(requests[1].headers.at("x-quarn-size"), "4");
  EXPECT_EQ(requests[1].body, "\xff\xd8\xff\xe0");

  // A hostile name is escaped; a brand record that does not decode is a bad response.
  // The change time reads as the other commands' times do; the event keeps the seconds.
  const std::int64_t two_hours_ago =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 7200;
  serve([two_hours_ago](const StubRequest&) {
    return StubResponse{200, fmt::format(R"({{"allowed":false,"name":"{}","hasLogo":true,"updatedAt":{}}})", HOSTILE_JSON,
                                         two_hours_ago)};
  });
  // The reply has a logo but neither its kind nor its size, so the line says just "image". The
  // stored name is shown although the plan does not include branding. 7200 seconds back reads as
  // "2h ago".
  EXPECT_EQ(cloud({"brand", "show"}).out,
            fmt::format("Branding: not included in your plan (Premium / Max) \u2014 what is stored stays, but is not "
                        "shown\nName:     {}\nLogo:     image\nUpdated:  2h ago\n",
                        HOSTILE_SHOWN));
  EXPECT_EQ(cloud({"brand", "show"}, true).out,
            R"({"allowed":false,"event":"brand","hasLogo":true,"logoBytes":null,"logoMime":null,"name":)" +
                json::quote(HOSTILE_RAW) + fmt::format(R"(,"updatedAt":{}}})", two_hours_ago) + "\n");
  // A negative logo size is enough to reject the record, although "hasLogo" is false and the size
  // would not be shown.
  serve([](const StubRequest&) { return StubResponse{200, R"({"allowed":true,"hasLogo":false,"logoBytes":-1})"}; });
  auto bad = cloud({"brand", "clear-logo"});
  EXPECT_TRUE(bad.error().starts_with("bad response: ")) << bad.error();
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace quarn::cli::testing

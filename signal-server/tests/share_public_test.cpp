// The public share routes and the archive routes on the hub in-process, against PostgreSQL, tokens
// of the key-set server and the folder store: the opening steps in their order, the description of
// a shared file or folder, downloads counted before their bytes, races for the last download, the
// archive routes' folders and names, and the server-wide bound on archives built at once.
#include "signal-server/pages/share_public.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/tests/share_public_fixture.hpp"

namespace quarn::hub::testing {
namespace {

constexpr std::string_view NO_CLOUD = "cloud storage is not configured on this server";
constexpr std::string_view LIMIT_REACHED = "this share reached its download limit";
constexpr std::string_view NO_LONGER = "this share is no longer available";
constexpr std::string_view RECIPIENT = "the recipient cannot accept more files right now";

// Builds a quoted PostgreSQL hex literal for a bytea column, ready to splice into a statement: the
// two bytes 07 and ff become '\x07ff', quotes included.
std::string hex_bytes(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "'\\x";
  for (const char c : bytes) {
    // The cast comes before the shift because a plain char may be signed, and a byte from 0x80 up
    // would then give a negative index into HEX.
    out.push_back(HEX[static_cast<unsigned char>(c) >> 4]);
    out.push_back(HEX[static_cast<unsigned char>(c) & 15]);
  }
  return out + "'";
}

// Gives the seconds of the header, or 0 when it is absent, which a lower bound in the calling test
// then rejects. The search text is lower case and 13 characters long; stoull stops at the line's
// carriage return.
std::uint64_t retry_after(const Answer& a) {
  const auto at = a.head.find("retry-after: ");
  if (at == std::string::npos) return 0;
  return std::stoull(a.head.substr(at + 13));
}

class SharePublic : public SharePublicFixture {
 protected:
  // A request whose answer is left unread after its head: the body stalls, its archive slot held.
  int stalled(const std::string& target, const std::string& headers) {
    // The descriptor passes to the caller, who must close it. As long as it stays open and unread,
    // the server can send no more than the socket buffers take.
    const int fd = connect_loopback(port);
    EXPECT_GE(fd, 0);
    // The headers go into the request as they stand, so each line in them has to bring its own
    // CRLF; the last CRLF here is the blank line that ends the head.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n" + headers + "\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Reading one byte at a time stops exactly behind the blank line and leaves the body in the
    // socket. A connection closed early also ends the loop, and the check below then prints the
    // partial head.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns int.
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    return fd;
  }
  std::string owner_auth() { return "Authorization: " + bearer(ALICE) + "\r\n"; }
};

// The first half needs no database and runs everywhere; the second starts the hub again with one
// and spends the archive route's budget of a single client address.
TEST_F(SharePublic, OpeningStepsComeFirstOnEveryRoute) {
  // Without a database the hub keeps cloud storage off.
  start({.with_database = false});
  for (const std::string route : {"meta", "dl", "zip"}) {
    const auto a = get("/storage/s/0123/" + route);
    EXPECT_EQ(a.status, 503) << route;
    EXPECT_EQ(a.body, error_json(NO_CLOUD)) << route;
    EXPECT_TRUE(public_no_store(a)) << route;
  }

  start();
  // A skip raised inside start() leaves only start() itself, so the test body has to look for it
  // and return on its own. The tests below do the same.
  if (IsSkipped()) return;
  // Each request costs one unit of its route's budget, unknown tokens included; a proxied client
  // pays under its own address.
  for (int i = 0; i < 20; ++i) {
    // The last argument is the address the client appears under. ASSERT ends the test at the first
    // wrong status, since the limit checked after the loop depends on exactly 20 units spent.
    const auto a = get("/storage/s/none/zip", {}, "203.0.113.9");
    ASSERT_EQ(a.status, 404) << i;
    EXPECT_EQ(a.body, error_json("no such share"));
    EXPECT_TRUE(public_no_store(a));
  }
  // The 21st request is refused before the token is looked at: it gets 429 where the same unknown
  // token got 404.
  const auto limited = get("/storage/s/none/zip", {}, "203.0.113.9");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, error_json("too many requests from your network; try again later"));
  // The lower bound leaves ten seconds for the requests above to run.
  EXPECT_GE(retry_after(limited), 170u);
  EXPECT_LE(retry_after(limited), 180u);
  EXPECT_TRUE(public_no_store(limited));
  // A neighbouring address still gets 404, so the budget is per address; the meta and dl requests
  // below, from the exhausted address, show that it is also per route.
  EXPECT_EQ(get("/storage/s/none/zip", {}, "203.0.113.10").status, 404);
  const auto meta = get("/storage/s/none/meta", {}, "203.0.113.9");
  EXPECT_EQ(meta.status, 404);
  EXPECT_TRUE(meta.json());
  EXPECT_EQ(get("/storage/s/none/dl", {}, "203.0.113.9").status, 404);
}

// Three shares point at the same file, one with a password, one revoked and one expired, so that
// the differences in the answers come from the gate and not from the content.
TEST_F(SharePublic, TheGateAnswersEveryRouteAndShowsTheBrandOnlyOnMeta) {
  start();
  if (IsSkipped()) return;
  plan("premium");
  sql("INSERT INTO cloud_branding (user_sub, name, updated_at) VALUES ('" + ALICE + "', 'Acme', 1)");
  put("doc.txt", "document");
  const std::string salt(16, '\x07');
  auto hash = on_hub(hash_share_password(salt, std::string("pw")));
  ASSERT_TRUE(hash);
  // The last two arguments are extra column names and their values, spliced into the INSERT; both
  // start with a comma and must list the same columns in the same order.
  share("pass", "doc.txt", false, ", pass_salt, pass_hash",
        ", " + hex_bytes(salt) + ", " + hex_bytes(std::string(hash->begin(), hash->end())));
  share("gone", "doc.txt", false, ", revoked", ", true");
  share("old", "doc.txt", false, ", expires_at", ", 1000");

  // The brand opens the object because the keys are expected in alphabetical order. Bodies are
  // compared as whole strings, so a new key has to be put in its sorted place.
  const std::string brand = R"("brand":{"logo":false,"name":"Acme"},)";
  struct Case {
    std::string target;
    std::string headers;
    int status;
    std::string body;  // empty: not compared
  };
  // The brand is expected with the password refusals and the description, but not in the 410 for
  // the revoked share. The last row repeats a query parameter on the password share and sends no
  // password: 400 instead of 401 shows that the query is checked first.
  const std::vector<Case> cases = {
      {"/storage/s/pass/meta", "", 401, "{" + brand + R"("error":"password required","passwordRequired":true})"},
      {"/storage/s/pass/meta", "X-Quarn-Share-Pass: nope\r\n", 401,
       "{" + brand + R"("error":"wrong password","passwordRequired":true})"},
      {"/storage/s/pass/dl", "", 401, R"({"error":"password required","passwordRequired":true})"},
      {"/storage/s/pass/zip", "", 401, R"({"error":"password required","passwordRequired":true})"},
      // The header wins over the link's password.
      {"/storage/s/pass/dl?p=pw", "X-Quarn-Share-Pass: nope\r\n", 401,
       R"({"error":"wrong password","passwordRequired":true})"},
      {"/storage/s/pass/dl?p=pw", "", 200, "document"},
      {"/storage/s/pass/zip?p=pw", "", 400, error_json("not a folder share; download the file itself")},
      {"/storage/s/pass/meta", "X-Quarn-Share-Pass: pw\r\n", 200,
       "{" + brand +
           R"("downloadsLeft":null,"expiresAt":null,"isDir":false,"message":null,"name":"doc.txt","size":8,"title":"doc.txt"})"},
      {"/storage/s/gone/meta", "", 410, error_json("this share was revoked")},
      {"/storage/s/gone/dl", "", 410, error_json("this share was revoked")},
      {"/storage/s/old/zip", "", 410, error_json("this share has expired")},
      {"/storage/s/pass/meta?path=a&path=b", "", 400, ""},
  };
  for (const auto& c : cases) {
    const auto a = get(c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.headers;
    // Only the repeated parameter leaves its body open; there just the status and the caching
    // headers count.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.target << " " << c.headers;
    }
    EXPECT_TRUE(public_no_store(a)) << c.target;
  }
}

// One set of files, shares and uploads serves the whole table. Later steps add a stored copy, an
// upload and a brand, so they have to stay behind the table, whose rows expect none of them.
TEST_F(SharePublic, MetadataDescribesTheFileOrOneFolderLevel) {
  start();
  if (IsSkipped()) return;
  put("docs/report.pdf", "pdf!");
  put("docs/sub/a.txt", "a");
  // Neither .keep nor the .send folder may appear in a listing: the rows for docs and for the root
  // below name only the visible entries.
  put("docs/.keep", "");
  put(".send/0123/x", "hidden");
  // Fixed times make the modified values in the expected bodies exact.
  set_modified("docs/report.pdf", 1'700'000'000);
  set_modified("docs/sub/a.txt", 1'700'000'100);
  // With 3 allowed and 1 used, downloadsLeft has to be 2. The title comes from the share's name,
  // while name stays that of the file.
  share("f1", "docs/report.pdf", false, ", name, message, expires_at, max_downloads, downloads",
        ", 'Q3', 'hi', 4102444800, 3, 1");
  // Past its limit, a folder share is still described to the client counted within the hour.
  share("over", "docs/sub", true, ", max_downloads, downloads", ", 1, 2");
  // Requests without a client address of their own reach the hub from loopback, so this entry is
  // what lets them see the share. Its 1 allowed and 2 used must show as 0 left, not as -1.
  record_share_client(*cloud().share_access, "over", IpAddr::v4({127, 0, 0, 1}));
  share("f2", "docs/report.pdf", false);
  share("d1", "docs", true, ", max_downloads, downloads", ", 4, 1");
  share("root", "", true);
  // This path has neither a stored copy nor an upload and must answer 410; the next two have only
  // an upload and must answer 202.
  share("gone", "docs/missing.txt", false);
  share("up", "docs/coming.bin", false);
  share("pf", "incoming", true);
  // The numbers are the declared and the received bytes. This upload lies inside docs, so it shows
  // in the answers of two shares: as the whole answer for up, and as the pending part of the
  // listing for d1.
  uploading("u1", "docs/coming.bin", 100, 40);
  uploading("u2", "incoming/x.bin", 7, 0);

  const std::string report = R"({"isDir":false,"modified":1700000000,"name":"report.pdf","size":4})";
  const std::string pending_up = R"({"declaredBytes":100,"error":"this package is still being uploaded","files":1,)"
                                 R"("pending":true,"uploadedBytes":40})";
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // In a listing folders come before files and carry size 0 and no modified time. A path of /sub/
  // is answered as sub, and a file share ignores the path. The text for ../x is taken from the
  // validator itself, so rewording it there does not break this row. The root share has an empty
  // name and title, and its pending is null even with uploads under way in its folders.
  const std::vector<Case> cases = {
      {"/storage/s/f1/meta", 200,
       R"({"downloadsLeft":2,"expiresAt":4102444800,"isDir":false,"message":"hi","name":"report.pdf","size":4,"title":"Q3"})"},
      {"/storage/s/over/meta", 200,
       R"({"downloadsLeft":0,"entries":[{"isDir":false,"modified":1700000100,"name":"a.txt","size":1}],)"
       R"("expiresAt":null,"isDir":true,"message":null,"name":"sub","path":"","pending":null,"title":"sub"})"},
      {"/storage/s/f2/meta?path=ignored", 200,
       R"({"downloadsLeft":null,"expiresAt":null,"isDir":false,"message":null,"name":"report.pdf","size":4,"title":"report.pdf"})"},
      {"/storage/s/d1/meta", 200,
       R"({"downloadsLeft":3,"entries":[{"isDir":true,"name":"sub","size":0},)" + report +
           R"(],"expiresAt":null,"isDir":true,"message":null,"name":"docs","path":"",)"
           R"("pending":{"declaredBytes":100,"files":1,"uploadedBytes":40},"title":"docs"})"},
      {"/storage/s/d1/meta?path=/sub/", 200,
       R"({"downloadsLeft":3,"entries":[{"isDir":false,"modified":1700000100,"name":"a.txt","size":1}],)"
       R"("expiresAt":null,"isDir":true,"message":null,"name":"docs","path":"sub","pending":null,"title":"docs"})"},
      {"/storage/s/d1/meta?path=../x", 400, error_json(validate_cloud_path("../x", true).error().message)},
      {"/storage/s/root/meta", 200,
       R"({"downloadsLeft":null,"entries":[{"isDir":true,"name":"docs","size":0}],"expiresAt":null,"isDir":true,)"
       R"("message":null,"name":"","path":"","pending":null,"title":""})"},
      {"/storage/s/gone/meta", 410, error_json("the shared file no longer exists")},
      {"/storage/s/up/meta", 202, pending_up},
      {"/storage/s/pf/meta", 202,
       R"({"declaredBytes":7,"error":"this package is still being uploaded","files":1,"pending":true,"uploadedBytes":0})"},
  };
  for (const auto& c : cases) {
    const auto a = get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_TRUE(a.json()) << c.target;
    EXPECT_TRUE(public_no_store(a)) << c.target;
  }

  // Once a copy is stored the file is described; an upload under a folder with files is shown.
  put("docs/coming.bin", "now");
  // The upload u1 is still registered here. A description prefers the stored copy, whereas a
  // download of a path with an upload under way answers 202, as the next test checks.
  EXPECT_EQ(get("/storage/s/up/meta").status, 200);
  uploading("u3", "docs/sub/new.bin", 9, 2);
  const auto folder = get("/storage/s/d1/meta?path=sub");
  // Files already stored in the folder keep the status at 200; the upload is reported beside the
  // entries instead of replacing them.
  EXPECT_EQ(folder.status, 200);
  EXPECT_NE(folder.body.find(R"("pending":{"declaredBytes":9,"files":1,"uploadedBytes":2})"), std::string::npos)
      << folder.body;
  // A Basic owner shows no brand even with one stored.
  sql("INSERT INTO cloud_branding (user_sub, name, updated_at) VALUES ('" + ALICE + "', 'Acme', 1)");
  // The stored brand row stays as it is; changing the plan alone hides the brand and brings it
  // back.
  plan("basic");
  EXPECT_EQ(get("/storage/s/f2/meta").body.find("brand"), std::string::npos);
  plan("max");
  EXPECT_TRUE(get("/storage/s/f2/meta").body.starts_with(R"({"brand":{"logo":false,"name":"Acme"},)"));

  // Describing is no download and moves no traffic.
  EXPECT_EQ(downloads("f1"), 1);
  EXPECT_EQ(downloads("over"), 2);
  EXPECT_EQ(downloads("d1"), 1);
  EXPECT_EQ(egress(), 0);
}

// The steps run in order against the same shares, and each count is the running total of its
// token, so moving or adding a row changes what the later rows must expect.
TEST_F(SharePublic, DownloadsAreCountedBeforeTheirBytes) {
  start();
  if (IsSkipped()) return;
  put("docs/a.txt", "alpha");
  put("docs/b.txt", "beta");
  put("docs/sub/c.txt", "gamma");
  put("solo.txt", "solo");
  put("busy.txt", "older copy");
  // A file share counts the same client every time: two fetches from one address use up both
  // downloads and the third is refused. The folder share named one takes a single download and
  // counts its first client once.
  share("two", "solo.txt", false, ", max_downloads", ", 2");
  share("dir", "docs", true);
  share("one", "docs", true, ", max_downloads", ", 1");
  share("busy", "busy.txt", false);
  share("miss", "nothing.txt", false);
  share("head", "solo.txt", false);
  uploading("u1", "busy.txt", 10, 1);

  // Two addresses stand for two clients, because a folder share recognises a client it has counted
  // by its address.
  const std::string x = "192.0.2.10";
  const std::string y = "192.0.2.11";
  struct Step {
    std::string target;
    std::string from;
    int status;
    std::string body;
    // An empty body is not compared. That applies to the HEAD row and to the archive, whose bytes
    // the later tests look at.
    std::string token;  // whose count is checked after the step
    std::int64_t count;
    std::string method = "GET";
  };
  // A folder download without a path is refused before it is counted, so dir stays at 0. HEAD
  // answers 200 and leaves the count alone.
  const std::vector<Step> steps = {
      {"/storage/s/dir/dl", x, 400, error_json("empty path"), "dir", 0},
      {"/storage/s/dir/dl?path=sub/c.txt", x, 200, "gamma", "dir", 1},
      // An upload into the very path answers pending, though an older copy is stored.
      {"/storage/s/busy/dl", x, 202,
       R"({"declaredBytes":10,"error":"this package is still being uploaded","files":1,"pending":true,"uploadedBytes":1})",
       "busy", 0},
      {"/storage/s/head/dl", x, 200, "", "head", 0, "HEAD"},
      {"/storage/s/two/dl?path=ignored", x, 200, "solo", "two", 1},
      {"/storage/s/two/dl", x, 200, "solo", "two", 2},
      {"/storage/s/two/dl", x, 410, error_json(LIMIT_REACHED), "two", 2},
      // A folder's counted client fetches on for the hour uncounted, the archive too; others are
      // refused at the limit.
      {"/storage/s/one/dl?path=a.txt", x, 200, "alpha", "one", 1},
      {"/storage/s/one/dl?path=b.txt", x, 200, "beta", "one", 1},
      {"/storage/s/one/zip", x, 200, "", "one", 1},
      {"/storage/s/one/dl?path=a.txt", y, 410, error_json(LIMIT_REACHED), "one", 1},
      {"/storage/s/one/zip", y, 410, error_json(LIMIT_REACHED), "one", 1},
      // A missing object still costs its download.
      {"/storage/s/miss/dl", x, 404, error_json("no such file"), "miss", 1},
  };
  for (const auto& s : steps) {
    const auto a = get(s.target, {}, s.from, s.method);
    EXPECT_EQ(a.status, s.status) << s.method << " " << s.target << " from " << s.from;
    if (!s.body.empty()) {
      EXPECT_EQ(a.body, s.body) << s.target << " from " << s.from;
    }
    EXPECT_TRUE(public_no_store(a)) << s.target;
    // Checked after every step, so a wrong count is reported at the request that caused it and not
    // at the end.
    EXPECT_EQ(downloads(s.token), s.count) << s.method << " " << s.target << " from " << s.from;
  }

  // The whole file whatever the Range, as an attachment.
  const auto whole = get("/storage/s/dir/dl?path=a.txt", "Range: bytes=0-1\r\n", x);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "alpha");
  EXPECT_TRUE(has_header(whole, "content-type: application/octet-stream"));
  EXPECT_TRUE(has_header(whole, "content-length: 5"));
  EXPECT_TRUE(has_header(whole, "content-disposition: attachment; filename=\"a.txt\"; filename*=utf-8''a.txt"));

  // The owner out of traffic: counted, then refused in the recipient's words.
  EXPECT_TRUE(eventually([&] { return egress() > 0; }));
  // Sets the owner's used traffic to 10 GiB, that is 10,737,418,240 bytes.
  set_egress(std::int64_t(10) << 30);
  // A new address has to be used here: x would fetch on uncounted, and the rise from 1 to 2 at the
  // end could not show that counting comes before the refusal.
  const auto refused = get("/storage/s/dir/dl?path=b.txt", {}, "192.0.2.12");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, error_json(RECIPIENT));
  EXPECT_TRUE(public_no_store(refused));
  EXPECT_EQ(downloads("dir"), 2);
}

TEST_F(SharePublic, OfTwoRacingLastDownloadsOneIsCounted) {
  start();
  if (IsSkipped()) return;
  put("solo.txt", "solo");
  put("docs/a.txt", "alpha");
  share("race", "solo.txt", false, ", max_downloads", ", 1");
  share("zrace", "docs", true, ", max_downloads", ", 1");

  // Both pass the gate, then wait for the row this test holds; one update finds the last download.
  auto race = [&](const std::string& target) {
    pqxx::connection c(url());
    pqxx::work hold(c);
    hold.exec("SELECT 1 FROM cloud_shares WHERE token IN ('race', 'zrace') FOR UPDATE");
    // The async policy forces real threads; a deferred call would start only at get(), and the
    // wait for two blocked updates would never be met. The addresses differ so that neither
    // request counts as the other's returning client.
    auto first = std::async(std::launch::async, [&] { return get(target, {}, "198.51.100.1"); });
    auto second = std::async(std::launch::async, [&] { return get(target, {}, "198.51.100.2"); });
    EXPECT_TRUE(eventually([&] { return waiting_updates() == 2; }));
    // The lock must go before the answers are collected, since both requests hang on it and get()
    // would block.
    hold.commit();
    std::vector<Answer> answers = {first.get(), second.get()};
    // Either request may win. Sorting by status puts the 200 first and the 410 second, whichever
    // address it went to.
    std::sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.status < b.status; });
    return answers;
  };

  const auto files = race("/storage/s/race/dl");
  EXPECT_EQ(files[0].status, 200);
  EXPECT_EQ(files[0].body, "solo");
  EXPECT_EQ(files[1].status, 410);
  // The loser was past the gate when the last download went, so it gets this text and not the one
  // about the limit, which the gate gives to later requests.
  EXPECT_EQ(files[1].body, error_json(NO_LONGER));
  EXPECT_EQ(downloads("race"), 1);
  // The 4 bytes of the file must be recorded before the archive race starts, because the sum at
  // the end builds on them.
  ASSERT_TRUE(eventually([&] { return egress() == 4; }));

  // The refused archive gives back the traffic it had booked.
  const auto archives = race("/storage/s/zrace/zip");
  EXPECT_EQ(archives[0].status, 200);
  EXPECT_TRUE(dechunk(archives[0].body).complete);
  EXPECT_EQ(archives[1].status, 410);
  EXPECT_EQ(archives[1].body, error_json(NO_LONGER));
  EXPECT_TRUE(public_no_store(archives[1]));
  EXPECT_EQ(downloads("zrace"), 1);
  // The last 5 is the content "alpha"; the next test expects the same sum with 4 for "beta". It
  // comes to 261, so the traffic must settle at 265. If the loser's booking had stayed as well, it
  // would be 526.
  const std::int64_t total = 98 + 148 + 2 * 5 + 5;
  EXPECT_TRUE(eventually([&] { return egress() == 4 + total; })) << egress();
  // The refused archive must hand back its slot as well as its traffic.
  EXPECT_EQ(cloud().zip_slots->in_use.load(), 0u);
}

TEST_F(SharePublic, ArchiveRoutesChooseTheFolderAndItsName) {
  start();
  if (IsSkipped()) return;
  put("docs/a.txt", "alpha");
  put("docs/sub/b.txt", "beta");
  // The escapes are the UTF-8 bytes of é. A hex escape takes in every hex digit that follows; here
  // an s and a space end it, but a letter from a to f would need the literal split.
  put("R\xC3\xA9sum\xC3\xA9 2024/cv.txt", "cv");
  // A folder holding only .keep counts as empty: its archive is answered with 404 below.
  put("hollow/.keep", "");
  share("docs", "docs", true);
  share("file", "docs/a.txt", false, ", max_downloads", ", 5");
  share("pend", "incoming", true);
  share("hollow", "hollow", true);
  uploading("u1", "incoming/x.bin", 3, 0);

  const auto no_path = get("/storage/zip", owner_auth());
  // With a valid token the missing path is the fault reported; the next request has a path but no
  // token and gets 401.
  EXPECT_EQ(no_path.status, 400);
  EXPECT_EQ(no_path.body, error_json("empty path"));
  EXPECT_EQ(get("/storage/zip?path=docs").status, 401);

  const auto file = get("/storage/s/file/zip");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, error_json("not a folder share; download the file itself"));

  // A sub-folder's archive holds only it and is named after it.
  const auto sub = get("/storage/s/docs/zip?path=sub", {}, "192.0.2.20");
  EXPECT_EQ(sub.status, 200);
  EXPECT_TRUE(has_header(sub, "content-disposition: attachment; filename=\"sub.zip\"; filename*=utf-8''sub.zip"));
  // The sum is 260. The carriage return closes the match, so a longer number that merely starts
  // with 260 does not pass.
  EXPECT_TRUE(has_header(sub, "x-quarn-total: " + std::to_string(98 + 148 + 2 * 5 + 4) + "\r"));
  const Dechunked sub_zip = dechunk(sub.body);
  EXPECT_TRUE(sub_zip.complete);
  // File names stand uncompressed in a ZIP, so a plain search in the bytes finds them. The a.txt
  // of the parent folder must be missing.
  EXPECT_NE(sub_zip.data.find("b.txt"), std::string::npos);
  EXPECT_EQ(sub_zip.data.find("a.txt"), std::string::npos);
  // The same client again within the hour: not counted twice.
  EXPECT_EQ(get("/storage/s/docs/zip", {}, "192.0.2.20").status, 200);
  EXPECT_EQ(downloads("docs"), 1);

  // Nothing stored yet but an upload under way: pending, nothing counted or booked.
  EXPECT_TRUE(eventually([&] { return cloud().zip_slots->in_use.load() == 0; }));
  const std::int64_t booked = egress();
  const auto pending = get("/storage/s/pend/zip");
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.body,
            R"({"declaredBytes":3,"error":"this package is still being uploaded","files":1,"pending":true,"uploadedBytes":0})");
  EXPECT_TRUE(public_no_store(pending));
  const auto hollow = get("/storage/s/hollow/zip");
  EXPECT_EQ(hollow.status, 404);
  EXPECT_EQ(hollow.body, error_json("no such folder (or it is empty)"));
  // The address is new to this share, so a HEAD that counted would lift the count of docs from 1
  // to 2.
  const auto head = get("/storage/s/docs/zip", {}, "192.0.2.21", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(downloads("pend"), 0);
  EXPECT_EQ(downloads("hollow"), 0);
  EXPECT_EQ(downloads("docs"), 1);
  EXPECT_EQ(egress(), booked);

  // Read raw: the helper lower-cases the head, and the case of the name matters here.
  const std::string raw = http_request(
      port, "GET /storage/zip?path=R%C3%A9sum%C3%A9%202024 HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n" + owner_auth() +
                "\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200"));
  // The plain filename has one underscore for each é, although it is two bytes long, and one for
  // the space. The second form keeps the exact name in percent-encoded UTF-8.
  EXPECT_NE(raw.find("\r\nContent-Disposition: attachment; filename=\"R_sum__2024.zip\"; "
                     "filename*=UTF-8''R%C3%A9sum%C3%A9%202024.zip\r\n"),
            std::string::npos)
      << raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_TRUE(dechunk(parse_answer(raw).body).complete);
}

// Each start() in this test brings up a hub with another setting. The stored file outlives the
// restart, so it is put only once.
TEST_F(SharePublic, ArchiveSlotsBoundTheArchivesBuiltAtOnce) {
  start({.env = {{"QUARN_CLOUD_MAX_CONCURRENT_ZIPS", "1"}}});
  if (IsSkipped()) return;
  // 32 MiB are far more than the socket buffers take, so an archive whose reader stops cannot
  // finish and keeps its slot.
  put("big/blob.bin", std::string(std::size_t(32) << 20, 'z'));
  const std::string target = "/storage/zip?path=big";

  const int first = stalled(target, owner_auth());
  // Asking twice shows that a refusal changes nothing: the slot stays with the stalled archive and
  // the second answer is the same.
  for (int i = 0; i < 2; ++i) {
    const auto busy = get(target, owner_auth());
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"busy":true,"error":"server is busy building archives; retry shortly","retryAfterMs":5000})");
    EXPECT_TRUE(has_header(busy, "x-quarn-busy: 1"));
    EXPECT_TRUE(has_header(busy, "retry-after: 5"));
  }
  ::close(first);
  // The hub notices the closed connection a little later. Without this wait the next request could
  // still meet the taken slot and get 503.
  ASSERT_TRUE(eventually([&] { return cloud().zip_slots->in_use.load() == 0; }));
  const auto after = get(target, owner_auth());
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(dechunk(after.body).complete);

  // No cap at 0.
  start({.env = {{"QUARN_CLOUD_MAX_CONCURRENT_ZIPS", "0"}}});
  const int a = stalled(target, owner_auth());
  const int b = stalled(target, owner_auth());
  // Without a cap the archives are still counted, so the figure shows both being built at the same
  // time.
  EXPECT_EQ(cloud().zip_slots->in_use.load(), 2u);
  ::close(a);
  ::close(b);

  // Text that is no number and a negative number fall back to 8, and blanks around a number are
  // dropped. The limit is read straight from the hub, so no archive is needed.
  for (const auto& [setting, limit] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"abc", 8}, {"-2", 8}, {" 12 ", 12}}) {
    start({.env = {{"QUARN_CLOUD_MAX_CONCURRENT_ZIPS", setting}}});
    EXPECT_EQ(cloud().zip_slots->limit, limit) << setting;
  }
}

}  // namespace
}  // namespace quarn::hub::testing

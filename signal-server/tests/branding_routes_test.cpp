// The branding routes on the hub in-process, against PostgreSQL, tokens of the key-set server and
// the folder store: the owner's name and logo, the public logos of shares and portals with their
// caching, and the brand block of public pages.
#include "signal-server/branding/branding_routes.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub::testing {
namespace {

using namespace std::chrono_literals;
using Op = quarn::testing::FaultyObjectStore::Op;

// Replies are compared as whole strings, so this must match the hub's JSON byte for byte, with no
// space after the colon. json::quote supplies the surrounding quotes and any escaping.
std::string error_body(std::string_view message) { return R"({"error":)" + json::quote(message) + "}"; }

// Most significant byte first, as PNG stores its sizes: 1025 (0x0401) becomes 00 00 04 01. The top
// byte needs no mask, since the shift leaves only eight bits.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
// Just the start of a PNG, 33 bytes: signature, IHDR length and name (16), the two sizes (8), then
// zeros for the rest of the header and its checksum (9). The explicit 16 is needed because the
// literal holds zero bytes, at which a plain conversion to a string would stop.
std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(w) + be32(h) + std::string(9, '\0');
}
// The VP8X header of a WebP file, 34 bytes in all, with no picture data. Each side is stored as
// its length minus one in three bytes, lowest first: 20 goes out as 19, 0, 0. So w and h must be
// at least 1, or the subtraction wraps around.
std::string webp(std::uint32_t w, std::uint32_t h) {
  std::string chunk = "VP8X" + std::string("\x0a\0\0\0", 4) + std::string(4, '\0');
  for (std::uint32_t v : {w - 1, h - 1}) chunk += std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char(v >> 16)};
  return "RIFF" + std::string("\x1e\0\0\0", 4) + "WEBP" + chunk + std::string(4, '\0');
}

// Drives the branding routes over real HTTP while tests set up and check rows by SQL beside the
// hub. A test calls start() first, since the other helpers need the port and the tables; then
// share() and portal() insert a row and return the path of its logo, upload() and logo() make the
// requests, and has(), reply_header() and public_headers() read the reply. The owner's plan
// travels in the bearer token, while the public routes go by the plan stored in cloud_usage. The
// budget clock is used only where a test installs it.
class BrandingRoutes : public CloudHubFixture {
 protected:
  // The change counts live as long as the process: each test, and each repeat of it, brands an
  // account of its own.
  static inline std::atomic<int> runs{0};
  // The test's name separates accounts between tests, the counter between repeats of one test. The
  // value is spliced into SQL text without escaping, so it must never contain a single quote.
  const std::string ALICE = std::string("alice-5c0e-") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                            std::to_string(runs++);

  // Whatever routes the caller set are replaced by the branding ones. The database is opened
  // through the hub before returning, so a test can insert rows straight away. A failed assertion
  // here leaves only this method, not the test that called it.
  void start(CloudHubOptions options = {}) {
    options.routes = ServedRows{branding_routes()};
    // Read before the options are moved from on the next line.
    const bool tables = options.with_database;
    start_hub(std::move(options));
    if (tables) {
      ASSERT_TRUE(on_hub(cloud_db(cloud())));
    }
  }
  // The head is the request line and header lines, each already ended by a line break; the blank
  // line that closes the head is added here. No Content-Length is worked out, so a test can
  // declare a size it does not send.
  Answer raw(const std::string& head, const std::string& body = {}) {
    return parse_answer(http_request(port, head + "Host: hub\r\nConnection: close\r\n\r\n" + body));
  }
  // Written by hand rather than through send(), so that the test chooses the exact Content-Type
  // text. The plan is a claim of the token, so successive calls can act for one account on
  // different plans.
  Answer upload(const std::string& bytes, const std::string& type, const std::string& plan = "premium") {
    return raw("PUT /storage/branding/logo HTTP/1.1\r\nAuthorization: " + bearer(ALICE, plan) +
                   "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n",
               bytes);
  }
  // Each header line in extra must end in its own line break, or it would run into the Host line
  // that raw() appends.
  Answer logo(const std::string& target, const std::string& extra = {}) {
    return raw("GET " + target + " HTTP/1.1\r\n" + extra);
  }
  // Extra columns and their values each begin with a comma, as in ", expires_at" with ", 5"; two
  // empty strings give a plain live share. The row is inserted at the call, so a token can be used
  // once per test.
  std::string share(const std::string& token, const std::string& columns, const std::string& values) {
    sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at" + columns + ") VALUES ('" + token + "', '" +
        ALICE + "', 'a.txt', 1" + values + ")");
    return "/storage/s/" + token + "/logo";
  }
  // The state is three SQL values in the order enabled, revoked, expires_at: "true, false, NULL"
  // is a live portal without an expiry.
  std::string portal(const std::string& token, const std::string& state) {
    sql("INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, "
        "created_at, enabled, revoked, expires_at) VALUES ('" + token + "', '" + ALICE + "', 'p', 'f', 1, 1, 1, " +
        state + ")");
    return "/storage/p/" + token + "/logo";
  }
  // A case-sensitive search for part of the head, so header names are given in lower case. A bare
  // "retry-after: " matches whatever the value is.
  static bool has(const Answer& a, const std::string& line) { return a.head.find(line) != std::string::npos; }
  // The value of a reply header; empty when there is none.
  static std::string reply_header(const Answer& a, const std::string& name) {
    // The leading line break keeps a name from matching the tail of a longer one. The 4 added
    // below covers that break and the colon with its space: for etag the value starts 8 characters
    // after the match. If no line break follows the value, substr simply runs to the end of the
    // head.
    const auto at = a.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 4;
    return a.head.substr(from, a.head.find("\r\n", from) - from);
  }
  // The entity tag the row gives now.
  std::string stored_tag() { return "\"" + sql("SELECT updated_at FROM cloud_branding")[0][0].as<std::string>() + "\""; }
  // Returns once the Unix second has turned over, so the hub's next change falls in a later second.
  static void wait_for_next_second() {
    // Polling every 5 ms returns shortly after the second begins, which leaves nearly all of it
    // for the requests that follow.
    const auto start = unix_now();
    while (unix_now() == start) std::this_thread::sleep_for(5ms);
  }
  // The hub's budgets run on this clock when a test asks: it moves only when the test moves it.
  BudgetClock budget_clock() {
    // The function holds the fixture's address, not a copy of the time, so adding to budget_ms
    // later moves the clock of a hub already running. The fixture must therefore outlive the hub's
    // use of it.
    return BudgetClock{[this] { return budget_epoch + std::chrono::milliseconds(budget_ms.load()); }, {}};
  }
  // Fixed once per test; on its own it never advances, which makes refill times exact.
  const std::chrono::steady_clock::time_point budget_epoch = std::chrono::steady_clock::now();
  // Atomic because the hub may read it while the test body adds to it.
  std::atomic<std::int64_t> budget_ms{0};
  // Three of the four headers are the same on successes and refusals; only the caching differs. A
  // served logo or a 304 is checked with "public, max-age=3600", a refusal with "no-store", so
  // that no cache keeps a refusal.
  static bool public_headers(const Answer& a, const std::string& cache) {
    return has(a, "cache-control: " + cache) && has(a, "referrer-policy: no-referrer") &&
           has(a, "x-content-type-options: nosniff") && has(a, "x-robots-tag: noindex");
  }
};

// One uploaded logo is requested through shares and portals in every state, then with conditional
// headers, and last after the plan, the row and the object are changed underneath it. The order
// matters: the final steps destroy what the earlier ones serve.
TEST_F(BrandingRoutes, PublicLogosFollowTheShareOrPortalAndCache) {
  start();
  const std::string image = png(64, 32);
  // Upper case and a parameter in the type are accepted; the replies below carry plain image/png.
  ASSERT_EQ(upload(image, "image/PNG; q=.5").status, 200);
  const auto updated = sql("SELECT updated_at FROM cloud_branding")[0][0].as<std::string>();
  const std::string tag = "\"" + updated + "\"";

  struct Case {
    const char* what;
    std::string target;
    int status;
    std::string body;  // empty: the logo
  };
  // Building this list inserts the rows. A password does not hide the logo, and a share is used up
  // once downloads reach the maximum: 2 of 3 serves, 3 of 3 does not. An expiry of 5 is five
  // seconds into 1970, long past. The encoded space makes a different token, not one that is
  // trimmed to s-live. Where portal states overlap, removed wins over closed and closed over
  // expired.
  const std::vector<Case> cases = {
      {"live share", share("s-live", "", ""), 200, ""},
      {"protected share", share("s-pass", ", pass_salt, pass_hash", ", '\\x01', '\\x02'"), 200, ""},
      {"share at 2 of 3", share("s-two", ", max_downloads, downloads", ", 3, 2"), 200, ""},
      {"share at 3 of 3", share("s-three", ", max_downloads, downloads", ", 3, 3"), 410,
       error_body("this share reached its download limit")},
      {"revoked share", share("s-rev", ", revoked", ", true"), 410, error_body("this share was revoked")},
      {"expired share", share("s-exp", ", expires_at", ", 5"), 410, error_body("this share has expired")},
      {"no such share", "/storage/s/s-live%20/logo", 404, error_body("no such share")},
      {"live portal", portal("p-live", "true, false, NULL"), 200, ""},
      {"closed and expired portal", portal("p-closed", "false, false, 5"), 410,
       R"({"error":"this portal is closed","reason":"closed"})"},
      {"revoked portal", portal("p-rev", "false, true, NULL"), 410,
       R"({"error":"this portal was removed","reason":"removed"})"},
      {"expired portal", portal("p-exp", "true, false, 5"), 410,
       R"({"error":"this portal has expired","reason":"expired"})"},
      {"no such portal", "/storage/p/none/logo", 404, error_body("no such portal")},
  };
  for (const auto& c : cases) {
    const auto a = logo(c.target);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.body.empty()) {
      EXPECT_EQ(a.body, image) << c.what;
      EXPECT_TRUE(has(a, "content-type: image/png")) << c.what;
      EXPECT_TRUE(has(a, "content-disposition: inline; filename=\"logo.png\"")) << c.what;
      EXPECT_TRUE(has(a, "etag: " + tag)) << c.what;
      EXPECT_TRUE(public_headers(a, "public, max-age=3600")) << c.what;
    } else {
      EXPECT_EQ(a.body, c.body) << c.what;
      EXPECT_TRUE(public_headers(a, "no-store")) << c.what;
    }
  }
  // Serving the logo is no download.
  EXPECT_EQ(sql("SELECT downloads FROM cloud_shares WHERE token = 's-two'")[0][0].as<int>(), 2);

  const std::string live = "/storage/s/s-live/logo";
  // Each form counts as a match: the exact tag, the star, the weak form, and a list with the tag
  // in the middle and spaces around the commas. The 304 has no body but repeats the tag and the
  // caching headers.
  for (const std::string& header : std::vector<std::string>{tag, "*", "W/" + tag, "\"x\" , " + tag + " ,\"y\""}) {
    const auto a = logo(live, "If-None-Match: " + header + "\r\n");
    EXPECT_EQ(a.status, 304) << header;
    EXPECT_EQ(a.body, "") << header;
    EXPECT_TRUE(has(a, "etag: " + tag)) << header;
    EXPECT_TRUE(public_headers(a, "public, max-age=3600")) << header;
  }
  // None of these matches, so the logo is sent in full: the number without its quotes, another
  // tag, and the right tag with a non-ASCII letter stuck to its end.
  for (const std::string& header : std::vector<std::string>{updated, "\"1\"", tag + "\xC3\xA9"})
    EXPECT_EQ(logo(live, "If-None-Match: " + header + "\r\n").status, 200) << header;

  // A plan below Premium hides the logo at once; the object stays.
  sql("UPDATE cloud_usage SET plan = 'basic'");
  // A visitor sends no token, so the plan comes from cloud_usage, and changing that row is enough.
  const auto hidden = logo(live);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, error_body("no logo"));
  EXPECT_TRUE(public_headers(hidden, "no-store"));
  sql("UPDATE cloud_usage SET plan = 'max'");
  // The stored type goes out as it is, and names the file; the bytes are not looked at.
  for (const auto& [mime, file] : std::vector<std::pair<std::string, std::string>>{
           {"image/jpeg", "logo.jpg"}, {"image/webp", "logo.webp"}, {"image/gif", "logo.img"}}) {
    // GIF cannot be uploaded, so only a direct update puts it in the row; the file name then falls
    // back to logo.img.
    sql("UPDATE cloud_branding SET logo_mime = '" + mime + "'");
    const auto other = logo(live);
    EXPECT_EQ(other.body, image) << mime;
    EXPECT_EQ(reply_header(other, "content-type"), mime);
    EXPECT_EQ(reply_header(other, "content-disposition"), "inline; filename=\"" + file + "\"");
  }
  // A row without a logo has none to serve, though the object is still there.
  sql("UPDATE cloud_branding SET logo_mime = NULL, logo_bytes = NULL");
  EXPECT_EQ(logo(live).body, error_body("no logo"));
  sql("UPDATE cloud_branding SET logo_mime = 'image/png'");
  // Now the row names a type again but the object is gone. The visitor gets the ordinary "no logo"
  // answer, not a storage error.
  ASSERT_TRUE(on_hub(cloud().object_store->remove(logo_object_key(ALICE))));
  EXPECT_EQ(logo(live).body, error_body("no logo"));
}

// Follows one account through names, two uploads, reads on several plans and a removal, then a
// second account through its daily limit. The first account makes eight accepted changes, five
// names, two uploads and one removal, which stays within the ten allowed per day; adding more than
// two would turn later answers into 429.
TEST_F(BrandingRoutes, OwnerChangesNameAndLogo) {
  start();
  const auto put_name = [&](const std::string& body, const std::string& plan = "premium") {
    return send("PUT", "/storage/branding", bearer(ALICE, plan), body);
  };
  const std::string e60(120, 'x');
  std::string accents;
  // Each of these letters takes two bytes in UTF-8, so the name is 120 bytes but 60 characters,
  // which shows that the limit counts characters.
  for (int i = 0; i < 60; ++i) accents += "\xC3\xA9";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string out;  // the stored name, or the refusal's body; "" with 422 for the framework's
  };
  // The name is trimmed first, then measured, then searched for control characters. So sixty
  // letters between spaces fit, and a trailing line break vanishes. The name with two tabs loses
  // the leading one, leaving 30 + 1 + 31 = 62 characters, and is refused for its length although
  // the inner tab is also forbidden. Markup is stored unchanged. The empty name must stay last
  // among the accepted ones, since the replies below expect it.
  const std::vector<Case> cases = {
      {"sixty accented letters", R"({"name":")" + accents + R"("})", 200, accents},
      {"sixty-one letters", R"({"name":")" + std::string(61, 'a') + R"("})", 400,
       error_body("brand name too long (max 60 characters)")},
      {"sixty inside spaces", R"({"name":"  )" + std::string(60, 'a') + R"(  "})", 200, std::string(60, 'a')},
      {"a tab inside", R"({"name":"a\tb"})", 400, error_body("brand name contains control characters")},
      {"next line inside", R"({"name":"a\u0085b"})", 400, error_body("brand name contains control characters")},
      {"long and with a tab", R"({"name":"\t)" + std::string(30, 'a') + R"(\t)" + std::string(31, 'a') + R"("})",
       400, error_body("brand name too long (max 60 characters)")},
      {"trailing line break", R"({"name":"Acme\n"})", 200, "Acme"},
      {"one-element array", R"(["Acme <b>"])", 200, "Acme <b>"},
      {"missing name", R"({"other":1})", 422, ""},
      {"null name", R"({"name":null})", 422, ""},
      {"name given twice", R"({"name":"A","name":"B"})", 422, ""},
      {"empty name", R"({"name":""})", 200, ""},
  };
  for (const auto& c : cases) {
    const auto a = put_name(c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status == 200) {
      // Reads the only row of the table, so no other account may have a brand yet.
      EXPECT_EQ(sql("SELECT name FROM cloud_branding")[0][0].as<std::string>(), c.out) << c.what;
    } else if (!c.out.empty()) {
      EXPECT_EQ(a.body, c.out) << c.what;
    }
  }
  // No statement of this test wrote that row: the plan came from the token of the saves. Public
  // routes depend on it.
  EXPECT_EQ(sql("SELECT plan FROM cloud_usage WHERE user_sub = '" + ALICE + "'")[0][0].as<std::string>(), "premium");
  // The body is read before the token is looked at: without one, the same refusals.
  for (const std::string body : {R"({"other":1})", R"({"name":null})", R"({"name":"A","name":"B"})"}) {
    const auto a = send("PUT", "/storage/branding", "", body);
    EXPECT_EQ(a.status, 422) << body;
    EXPECT_TRUE(a.plain_text()) << body;
  }

  // A logo, then another of a different type: one object with the new type and length.
  ASSERT_EQ(upload(png(10, 10), "image/png", "max").status, 200);
  const std::string second = webp(20, 20);
  // The type is stored in lower case without its parameter, as the reply shows.
  const auto replaced = upload(second, "Image/WEBP; q=1", "max");
  EXPECT_EQ(replaced.status, 200);
  const auto stamp = sql("SELECT updated_at FROM cloud_branding")[0][0].as<std::string>();
  // Compared as a whole, so the keys must come in this alphabetical order.
  EXPECT_EQ(replaced.body, R"({"allowed":true,"hasLogo":true,"logoBytes":)" + std::to_string(second.size()) +
                               R"(,"logoMime":"image/webp","name":"","updatedAt":)" + stamp + "}");
  const auto own = logo("/storage/branding/logo", "Authorization: " + bearer(ALICE, "max") + "\r\n");
  EXPECT_EQ(own.body, second);
  EXPECT_TRUE(public_headers(own, "no-store"));
  // The token's plan decides here: the same account with a free token is told there is no logo
  // while the object is still stored.
  const auto free_own = logo("/storage/branding/logo", "Authorization: " + bearer(ALICE, "free") + "\r\n");
  EXPECT_EQ(free_own.body, error_body("no logo"));
  EXPECT_TRUE(public_headers(free_own, "no-store"));
  // Unlike the logo itself, the settings stay readable on a lower plan: they report the stored
  // logo, with allowed false.
  EXPECT_EQ(send("GET", "/storage/branding", bearer(ALICE, "basic")).body,
            R"({"allowed":false,"hasLogo":true,"logoBytes":)" + std::to_string(second.size()) +
                R"(,"logoMime":"image/webp","name":"","updatedAt":)" + stamp + "}");

  const auto removed = send("DELETE", "/storage/branding/logo", bearer(ALICE, "max"));
  EXPECT_EQ(removed.status, 200);
  EXPECT_TRUE(removed.body.starts_with(R"({"allowed":true,"hasLogo":false,"logoBytes":null,"logoMime":null)"));
  // Clearing the row is not enough; the object itself must be gone from the store.
  EXPECT_EQ(on_hub(cloud().object_store->head(logo_object_key(ALICE))).error().kind, ErrorKind::NotFound);

  // Removing a logo never uploaded creates no row.
  const std::string bob = "bob-" + ALICE;
  EXPECT_EQ(send("DELETE", "/storage/branding/logo", bearer(bob, "premium")).status, 200);
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_branding WHERE user_sub = '" + bob + "'")[0][0].as<int>(), 0);
  // It counts as a change all the same: nine more are left today.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(send("PUT", "/storage/branding", bearer(bob, "premium"), R"({"name":"B"})").status, 200) << i;
  }
  // The eleventh change: one removal and nine names made ten.
  EXPECT_EQ(send("PUT", "/storage/branding", bearer(bob, "premium"), R"({"name":"B"})").status, 429);
}

// Uploads are refused by plan, type, content, pixel size and byte size, and the count at the end
// proves that none of those refusals used up a change.
TEST_F(BrandingRoutes, GateAndUploadRefusals) {
  start();
  // Changes are refused on these plans, but reading the settings still works and says so in
  // allowed.
  for (const std::string plan : {"free", "basic"}) {
    const std::string forbidden = error_body("branding requires Premium or Max");
    EXPECT_EQ(send("PUT", "/storage/branding", bearer(ALICE, plan), R"({"name":"A"})").body, forbidden) << plan;
    EXPECT_EQ(upload(png(5, 5), "image/png", plan).body, forbidden) << plan;
    EXPECT_EQ(send("DELETE", "/storage/branding/logo", bearer(ALICE, plan)).body, forbidden) << plan;
    EXPECT_TRUE(send("GET", "/storage/branding", bearer(ALICE, plan)).body.starts_with(R"({"allowed":false,)"));
  }
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    int status;
    std::string reply;
  };
  // The type is judged before the bytes: image/jpg is refused although a PNG follows, while an
  // accepted type must also agree with the data. 1025 is one pixel past the limit, and that
  // refusal reports the measured size.
  const std::vector<Case> cases = {
      {"jpg type", "image/jpg", png(5, 5), 415, error_body("unsupported image type (use PNG, JPEG or WebP)")},
      {"gif type", "image/gif", "GIF89a" + std::string(20, '\0'), 415,
       error_body("unsupported image type (use PNG, JPEG or WebP)")},
      {"jpeg as png", "image/png", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20, '\0'), 400,
       error_body("image data does not match its Content-Type")},
      {"too wide", "image/png", png(1025, 10), 400,
       "{\"error\":\"logo too large (max 1024\u00D7" "1024 pixels)\",\"height\":10,\"width\":1025}"},
  };
  for (const auto& c : cases) {
    const auto a = upload(c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.reply) << c.what;
  }
  // A declared size past the limit is refused before the body is sent.
  const auto declared = raw("PUT /storage/branding/logo HTTP/1.1\r\nAuthorization: " + bearer(ALICE) +
                            "\r\nContent-Type: image/png\r\nContent-Length: 524289\r\nExpect: 100-continue\r\n");
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, error_body("logo too large (max 512 KiB)"));

  // Sends the image as one chunk and a closing empty one, with no total declared, so the hub has
  // to count as it reads. The chunk size is in hexadecimal: 524,288 is sent as 80000. Zeros pad
  // the header to the wanted length; a size below 33 would cut it.
  const auto chunked = [&](std::size_t size) {
    std::string image = png(5, 5);
    image.resize(size, '\0');
    return raw("PUT /storage/branding/logo HTTP/1.1\r\nAuthorization: " + bearer(ALICE) +
                   "\r\nContent-Type: image/png\r\nTransfer-Encoding: chunked\r\n",
               fmt::format("{:x}\r\n", image.size()) + image + "\r\n0\r\n\r\n");
  };
  // Exactly 512 KiB passes and one byte more does not. This is the one upload that counts.
  EXPECT_EQ(chunked(524'288).status, 200);
  const auto over = chunked(524'289);
  EXPECT_EQ(over.status, 413);
  EXPECT_TRUE(has(over, "connection: close"));

  // Refusals above counted nothing: one accepted upload so far, nine more pass, the next is refused.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(send("PUT", "/storage/branding", bearer(ALICE), R"({"name":"A"})").status, 200);
  // Uploads, names and removals draw on a single daily count, so the removal is refused after one
  // upload and nine names.
  const auto limited = send("DELETE", "/storage/branding/logo", bearer(ALICE));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, error_body("too many branding changes today; try again tomorrow"));
  EXPECT_TRUE(has(limited, "retry-after: "));
}

TEST_F(BrandingRoutes, LogoBudgetSpansBothRoutesAndPlanGateNeedsNoDatabase) {
  CloudHubOptions options;
  // The clock is put in while the hub is being prepared, so every request of the test is measured
  // on it.
  options.prepare = [this](HubState& s) { s.budgets.set_clock(budget_clock()); };
  start(std::move(options));
  // A plan without a brand is answered before any query: the table may as well be gone.
  sql("ALTER TABLE cloud_branding RENAME TO cloud_branding_gone");
  // A query on the renamed table would fail, so the plain 404 shows that the plan was checked
  // first.
  const auto basic = logo("/storage/branding/logo", "Authorization: " + bearer(ALICE, "basic") + "\r\n");
  EXPECT_EQ(basic.status, 404);
  EXPECT_EQ(basic.body, error_body("no logo"));

  // Alternating routes on a stopped clock: were their budgets apart, 300 each would never run out.
  int turn = 0;
  // Starts with the portal route and then alternates. The tokens are unknown, so a request that
  // passes the budget ends in 404, even while the brand table is renamed.
  const auto next = [&] { return logo(turn++ % 2 ? "/storage/s/none/logo" : "/storage/p/none/logo"); };
  const auto served_of = [&](int n) {
    int served = 0;
    for (int i = 0; i < n; ++i) served += next().status == 404;
    return served;
  };
  // This spends a request, but a refused one takes nothing from the budget: six seconds later
  // exactly one passes. The wait of 6 comes from 3,600 seconds shared by 600 requests.
  const auto expect_limited = [&](const char* when) {
    const auto limited = next();
    EXPECT_EQ(limited.status, 429) << when;
    EXPECT_EQ(limited.body, error_body("too many requests from your network; try again later")) << when;
    EXPECT_EQ(reply_header(limited, "retry-after"), "6") << when;
    EXPECT_TRUE(public_headers(limited, "no-store")) << when;
  };
  // All 600 pass, 300 on each route, so the owner's own request above took nothing from this
  // budget.
  EXPECT_EQ(served_of(600), 600);
  expect_limited("the 601st");
  // The hour's budget refills as the clock runs: one request every six seconds, all 600 in an hour.
  budget_ms += 6'000;
  EXPECT_EQ(served_of(1), 1);
  expect_limited("six seconds on");
  // Enough to refill an empty budget in full: 3,600,000 / 6,000 = 600.
  budget_ms += 3'600'000;
  EXPECT_EQ(served_of(600), 600);
  expect_limited("an hour on");
}

// The tag is updated_at in quotes, with a resolution of one second. The test first pins what
// follows when two changes share a second, then that a later change of either kind replaces the
// tag.
TEST_F(BrandingRoutes, EntityTagIsTheSecondOfTheLastChange) {
  start();
  const std::string live = share("s-tag", "", "");
  const auto revalidate = [&](const std::string& tag) { return logo(live, "If-None-Match: " + tag + "\r\n"); };

  // Two uploads in one second keep the tag, so a client holding the first logo's is told it is
  // current. Each try starts as a second begins; one that still spans two seconds is made again.
  const std::string first = png(10, 10), second = webp(20, 20);
  std::string tag;
  bool one_second = false;
  // Each try costs two changes, so three tries and the two changes further down come to eight at
  // most, under the daily ten.
  for (int attempt = 0; attempt < 3 && !one_second; ++attempt) {
    wait_for_next_second();
    ASSERT_EQ(upload(first, "image/png").status, 200);
    tag = stored_tag();
    ASSERT_EQ(upload(second, "image/webp").status, 200);
    one_second = stored_tag() == tag;
  }
  ASSERT_TRUE(one_second);
  // The client is told its copy is current although the bytes have changed; only a request without
  // the tag, as below, fetches the second logo.
  const auto kept = revalidate(tag);
  EXPECT_EQ(kept.status, 304);
  EXPECT_EQ(reply_header(kept, "etag"), tag);
  const auto fresh = logo(live);
  EXPECT_EQ(fresh.body, second);
  EXPECT_EQ(reply_header(fresh, "etag"), tag);

  // A change in a later second, of the name or of the logo, gives a new tag: the old one gets the
  // logo again.
  const std::string third = png(30, 30);
  struct Case {
    const char* what;
    // Kept as a function so that the change happens inside the loop, after the wait, and not while
    // the list is built.
    std::function<Answer()> change;
    std::string served;
  };
  const std::vector<Case> cases = {
      {"rename", [&] { return send("PUT", "/storage/branding", bearer(ALICE), R"({"name":"Acme"})"); }, second},
      {"new logo", [&] { return upload(third, "image/png"); }, third},
  };
  for (const auto& c : cases) {
    // Without the wait the change could fall in the same second and leave the tag as it was.
    wait_for_next_second();
    ASSERT_EQ(c.change().status, 200) << c.what;
    const auto a = revalidate(tag);
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_EQ(a.body, c.served) << c.what;
    EXPECT_NE(reply_header(a, "etag"), tag) << c.what;
    EXPECT_EQ(reply_header(a, "etag"), stored_tag()) << c.what;
    // The next case must start from the tag now in force, or it would pass even if its own change
    // had no effect on the tag.
    tag = stored_tag();
  }
}

// Fails each store step in turn, then a database write, and last cuts the database off altogether.
// After the last step no more SQL can run, so it has to stay at the end.
TEST_F(BrandingRoutes, StoreAndDatabaseFailuresAnswerAsBackendErrors) {
  CloudHubOptions options;
  options.faulty_store = true;
  start(std::move(options));
  const std::string image = png(40, 40);
  ASSERT_EQ(upload(image, "image/png").status, 200);
  // Type, length and time in one string, to compare the row before and after a failure. The row
  // must hold a logo, since a NULL cannot be read as a string.
  const auto brand_row = [&] {
    const auto r = sql("SELECT logo_mime, logo_bytes, updated_at FROM cloud_branding")[0];
    return r[0].as<std::string>() + " " + r[1].as<std::string>() + " " + r[2].as<std::string>();
  };
  const std::string before = brand_row();
  const std::string share_logo = share("s-fault", "", ""), portal_logo = portal("p-fault", "true, false, NULL");
  const std::string own = "Authorization: " + bearer(ALICE) + "\r\n";

  struct Case {
    const char* what;
    Op op;
    std::function<Answer()> call;
    std::string step;  // the logged context of the failure
    bool page_headers;
  };
  // Only the three logo reads are expected to carry the page headers on failure; the two changes
  // are not checked for them.
  const std::vector<Case> cases = {
      {"share logo", Op::Get, [&] { return logo(share_logo); }, "logo get", true},
      {"portal logo", Op::Get, [&] { return logo(portal_logo); }, "logo get", true},
      {"own logo", Op::Get, [&] { return logo("/storage/branding/logo", own); }, "logo get", true},
      {"upload", Op::Put, [&] { return upload(webp(8, 8), "image/webp"); }, "logo put", false},
      {"removal", Op::Remove, [&] { return send("DELETE", "/storage/branding/logo", bearer(ALICE)); }, "logo delete",
       false},
  };
  for (const auto& c : cases) {
    // The text differs per case, so a log line left by an earlier case cannot satisfy the check.
    const std::string cause = std::string("store down for the ") + c.what;
    // Fails just the next call of that kind, so the read that closes each round succeeds again.
    faults->fail_nth(c.op, 1, Error(ErrorKind::Io, cause));
    const auto a = c.call();
    EXPECT_EQ(a.status, 500) << c.what;
    EXPECT_EQ(a.body, error_body("storage backend error")) << c.what;
    // The cause goes to the log with the step's name, while the client sees only the general
    // message.
    EXPECT_TRUE(log.has(R"("event":"cloud_error","reason":")" + c.step + ": " + cause + "\"")) << c.what;
    if (c.page_headers) {
      EXPECT_TRUE(public_headers(a, "no-store")) << c.what;
    }
    // The object is written before the row and removed before it: a failed store step leaves both.
    EXPECT_EQ(brand_row(), before) << c.what;
    EXPECT_EQ(logo(share_logo).body, image) << c.what;
  }
  // A database fault after the count: the change is used up all the same.
  sql("ALTER TABLE cloud_branding RENAME TO cloud_branding_gone");
  const auto renamed = send("PUT", "/storage/branding", bearer(ALICE), R"({"name":"A"})");
  EXPECT_EQ(renamed.status, 500);
  EXPECT_TRUE(log.has(R"("event":"cloud_error","reason":"branding name: )"));
  sql("ALTER TABLE cloud_branding_gone RENAME TO cloud_branding");
  // With the failed upload and removal that makes four of the day's ten.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(send("PUT", "/storage/branding", bearer(ALICE), R"({"name":"A"})").status, 200) << i;
  }
  // The eleventh change of the day; the failed ones were not given back.
  EXPECT_EQ(send("PUT", "/storage/branding", bearer(ALICE), R"({"name":"A"})").status, 429);

  // A current tag is answered from the row, and a plan without a brand with no I/O at all: the
  // store is not asked, and the database may as well be down.
  const std::size_t reads = faults->calls(Op::Get);
  // The six renames may have moved updated_at, so the tag is read afresh.
  EXPECT_EQ(logo(share_logo, "If-None-Match: " + stored_tag() + "\r\n").status, 304);
  {
    // Connects through the cluster's address, not the test's database, because the second
    // statement ends every session on that database. Outside a transaction each statement takes
    // effect at once: new connections are barred first, so the hub cannot reconnect after its
    // session is ended.
    pqxx::connection c(cluster_->url());
    pqxx::nontransaction tx(c);
    tx.exec("ALTER DATABASE " + tx.quote_name(db_name_) + " ALLOW_CONNECTIONS false");
    tx.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + tx.quote(db_name_));
  }
  const auto basic = logo("/storage/branding/logo", "Authorization: " + bearer(ALICE, "basic") + "\r\n");
  EXPECT_EQ(basic.status, 404);
  EXPECT_EQ(basic.body, error_body("no logo"));
  // Proves that the outage was real; otherwise the 404 above would show nothing.
  EXPECT_THROW(pqxx::connection{url()}, pqxx::broken_connection) << "the database takes no connections";
  EXPECT_EQ(faults->calls(Op::Get), reads);
}

// Calls the loader directly instead of a route, with rows written by hand, so no daily count is
// involved.
TEST_F(BrandingRoutes, BrandBlockOnlyForBrandingPlans) {
  start();
  // Turns both a missing brand and a failed load into "none"; only the log tells them apart.
  const auto block = [&](const std::string& sub) {
    auto got = on_hub(load_branding(cloud(), sub));
    return got ? json::to_string(*got) : std::string("none");
  };
  // The row for max has a type but no length, and no object is stored: the block's logo flag
  // follows the type alone. The row for prem has neither name nor logo, so it yields no block even
  // on a paying plan.
  sql("INSERT INTO cloud_branding (user_sub, name, logo_mime, updated_at) VALUES "
      "('prem', '', NULL, 1), ('max', '', 'image/png', 1), ('basic', 'B', 'image/png', 1), ('named', 'N', NULL, 1)");
  sql("INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ('prem', 'premium', 1), ('max', 'max', 1), "
      "('basic', 'basic', 1), ('named', 'premium', 1)");
  EXPECT_EQ(block("prem"), "none");
  EXPECT_EQ(block("max"), R"({"logo":true,"name":""})");
  EXPECT_EQ(block("basic"), "none");
  EXPECT_EQ(block("named"), R"({"logo":false,"name":"N"})");
  EXPECT_EQ(block("nobody"), "none");
  sql("ALTER TABLE cloud_branding RENAME TO cloud_branding_gone");
  // This account had a block a moment ago. A database failure drops it and is logged, rather than
  // being passed on as an error.
  EXPECT_EQ(block("max"), "none");
  EXPECT_TRUE(log.has(R"("event":"cloud_error","reason":"brand: )"));
}

// With no database start() skips opening one, and the hub still serves the routes.
TEST_F(BrandingRoutes, NoCloudStoreAnswers503BeforeTheToken) {
  CloudHubOptions options;
  options.with_database = false;
  options.env["QUARN_CLOUD_DIR"] = "";
  start(std::move(options));
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/storage/branding"}, {"DELETE", "/storage/branding/logo"}, {"GET", "/storage/branding"},
           {"GET", "/storage/s/x/logo"}}) {
    // No token is sent, so a 503 shows that the missing store is noticed first. The PUT carries a
    // valid name, so no complaint about the body can stand in for that answer.
    const auto a = send(method, target, "", method == "PUT" ? R"({"name":"A"})" : "");
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.body, error_body("cloud storage is not configured on this server")) << target;
  }
  // The public logo route keeps its page headers on this failure too.
  EXPECT_TRUE(public_headers(logo("/storage/p/x/logo"), "no-store"));
}

}  // namespace
}  // namespace quarn::hub::testing

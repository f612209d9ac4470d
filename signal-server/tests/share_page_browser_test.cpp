// The share page in headless Chromium against the hub in-process (PostgreSQL, the folder store):
// what a visitor sees and every request the page makes, through the password gate, a folder and
// its downloads.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/integrity.hpp"
#include "signal-server/branding/branding.hpp"
#include "signal-server/branding/branding_routes.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/pages/share_page.hpp"
#include "signal-server/tests/page_text.hpp"
#include "signal-server/tests/share_page_browser.hpp"
#include "signal-server/tests/share_public_fixture.hpp"
#include "signal-server/pages/page_style.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

// The result is a complete PostgreSQL bytea literal in hex form, quotes included, ready to splice
// into a statement: the bytes 05 and ff become '\x05ff'. Since only hex digits go in, a NUL or a
// quote among the bytes cannot break the SQL.
std::string hex_bytes(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "'\\x";
  for (const char c : bytes) {
    // Plain char may be signed, so a byte such as 0xC3 could be negative and index outside the
    // table. Cast first, it gives 12 and 3, the digits "c3".
    out.push_back(HEX[static_cast<unsigned char>(c) >> 4]);
    out.push_back(HEX[static_cast<unsigned char>(c) & 15]);
  }
  return out + "'";
}

// File contents are compared through this hash, so a mismatch reports a 32-byte value and not a
// whole file.
Hash32 hash_of(std::string_view bytes) {
  return blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class SharePageBrowser : public SharePublicFixture {
 protected:
  void SetUp() override {
    QUARN_NEED_BROWSER();
    SharePublicFixture::SetUp();
    // A skip inside the base SetUp returns only from that function, so without this check a hub
    // would be started for a test that is already skipped.
    if (IsSkipped()) return;
    // The route list must be complete: the fixture's start adds the public share routes only when
    // the list is empty. The page needs its document, the shared style sheet, the share routes and
    // the branding routes.
    start(CloudHubOptions{.routes = ServedRows{page_style_routes(), share_page_routes(), share_public_routes(), branding_routes()},
                          .prepare = [this](HubState& s) {
                            // The budgets ask this lambda for the time at each use, so a test can
                            // stop time while the hub runs. It reads the fixture through `this`,
                            // which must therefore outlive the hub's use of it.
                            s.budgets.set_clock(BudgetClock{.monotonic = [this] {
                              // Loaded once, so the check for zero and the time returned come from
                              // the same value even if the test stores in between.
                              const std::int64_t at = budgets_stopped_at.load();
                              return at ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at))
                                        : std::chrono::steady_clock::now();
                            }});
                          }});
  }

  // Stops the clock the hub's request budgets refill by: a budget drained after this stays drained.
  void stop_budget_clock() {
    // The raw tick count is kept and read back as nanoseconds, the tick of the steady clock in
    // libstdc++. Nothing sets it back to zero, so the clock stays stopped for the rest of the
    // test.
    budgets_stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  // Zero means the real clock runs. It is atomic because the test's thread writes it while the hub
  // may be reading it.
  std::atomic<std::int64_t> budgets_stopped_at{0};

  // The loopback address is written as a number, so the browser connects over IPv4 and is the same
  // client that the tests name when they drain a budget or record a client of a share.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string page_url(const std::string& token) const { return origin() + "/storage/s/" + token; }

  // Writes a share row with a password, hashed by the hub's own function so that the page's
  // submissions are checked against a real hash. The salt is a fixed 16 bytes. A failed assertion
  // here returns from this helper only, not from the calling test.
  void protect(const std::string& token, const std::string& path, bool dir, const std::string& password) {
    const std::string salt(16, '\x05');
    auto hash = on_hub(hash_share_password(salt, password));
    ASSERT_TRUE(hash);
    // The extra columns and values are appended to the INSERT as they stand, so both strings start
    // with a comma and list their items in the same order: salt, then hash.
    share(token, path, dir, ", pass_salt, pass_hash",
          ", " + hex_bytes(salt) + ", " + hex_bytes(std::string(hash->begin(), hash->end())));
  }

  // The script's config: the page, a profile and a download folder of the test's own, and `extra`
  // members (",\"key\":value" ...).
  std::string config(const std::string& url, const std::string& extra = {}) const {
    // `extra` goes in just before the closing brace, so it must be empty or start with a comma.
    // The "sync" path has to equal sync_dir(), or the script and the test would look for each
    // other's handshake files in different folders.
    return "{\"url\":" + json::quote(url) + ",\"sync\":" + json::quote(scratch.path() + "/sync") + ",\"profile\":" + json::quote(scratch.path() + "/profile") +
           ",\"downloads\":" + json::quote(scratch.path() + "/downloads") + extra + "}";
  }

  // A script run in the background, which meets the test at its handshakes.
  std::future<std::map<std::string, std::string>> start_script(const std::string& script, const std::string& extra) {
    // The handshake files live in this folder, so it is created before the script can reach its
    // first one.
    std::filesystem::create_directories(sync_dir());
    // The launch policy matters: a deferred task would not run until get(), and reached() would
    // poll for a script that never started. The strings are captured by copy because the
    // parameters are references that may be gone while the thread still runs. The future's
    // destructor waits for the script to end.
    return std::async(std::launch::async, [script, extra] { return PageBrowser::run(script, extra); });
  }
  std::string sync_dir() const { return scratch.path() + "/sync"; }
  // Whether the script reached `name` (false when it ended first).
  bool reached(const std::string& name, const std::future<std::map<std::string, std::string>>& running) {
    // The script announces a handshake by creating <name>.ready. The wait on the future doubles as
    // the 20 ms pause between looks and notices a script that ended early, which would otherwise
    // leave this loop running forever.
    while (!std::filesystem::exists(sync_dir() + "/" + name + ".ready"))
      if (running.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return false;
    return true;
  }
  // Answers a handshake by creating <name>.go. It does no harm when the script has already ended,
  // so callers need not check first.
  void go(const std::string& name) { std::ofstream(sync_dir() + "/" + name + ".go").put('\n'); }

  // Every request stayed on the page's origin, none carried a cookie, and the page saw no policy
  // violation and opened no dialog.
  void expect_clean(const std::map<std::string, std::string>& out) {
    // at() throws when the script reported no such entry, so a missing observation fails the test
    // and does not pass as empty. The space before the origin and the slash after it pin the whole
    // origin: a longer port number with the same first digits does not match.
    for (const std::string& line : page_lines(out.at("requests"))) {
      EXPECT_THAT(line, HasSubstr(" " + origin() + "/")) << line;
      EXPECT_THAT(line, HasSubstr(" cookie=-")) << line;
    }
    EXPECT_EQ(out.at("violations"), "");
    EXPECT_EQ(out.at("dialogs"), "");
  }
};

// One script run covers the whole visit. The test then checks three things in turn: what the page
// showed, the files that were saved, and the order and form of the requests.
TEST_F(SharePageBrowser, APasswordFolderOpensThroughTheGateBrowsesAndDownloads) {
  const std::string token = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
  // The page counts in decimal units, so 70000 bytes read "70.0 KB" in the listing; in units of
  // 1024 they would read 68.4.
  const std::string csv(70000, 'q');
  put("docs/readme.txt", "hello");
  put("docs/reports/q1.csv", csv);
  put("docs/reports/q2.csv", "second");
  protect(token, "docs", true, "pw");

  auto out = PageBrowser::run("share_page_folder.js", config(page_url(token), R"(,"password":"pw","sub":"reports")"));
  ASSERT_FALSE(out.contains("error")) << out["error"];

  // The gate takes the focus; an empty submission is no password, a refused one says so.
  EXPECT_EQ(out["gate"], "true");
  EXPECT_EQ(out["focus"], "pass");
  EXPECT_EQ(out["emptyGate"], "true");
  EXPECT_EQ(out["emptyError"], "");
  EXPECT_EQ(out["wrongError"], "Wrong password.");
  // The right one shows the folder; a sub-folder and back.
  EXPECT_EQ(out["content"], "true");
  EXPECT_EQ(out["rootCrumbs"], "docs");
  EXPECT_THAT(out["rootListing"], HasSubstr("readme.txt|5 B"));
  EXPECT_THAT(out["rootListing"], HasSubstr("reports|Folder"));
  EXPECT_EQ(out["subCrumbs"], "docs/reports");
  EXPECT_EQ(out["subHero"], "reports");
  EXPECT_EQ(out["subListing"], "q1.csv|70.0 KB\nq2.csv|6 B");
  EXPECT_EQ(out["backCrumbs"], "docs");

  // What landed in the download folder.
  ASSERT_EQ(std::filesystem::path(out["file"]).filename(), "q1.csv");
  EXPECT_EQ(hash_of(quarn::testing::read_file_text(out["file"])), hash_of(csv));
  ASSERT_EQ(std::filesystem::path(out["zip"]).filename(), "reports.zip");
  // With -t unzip extracts nothing but checks each entry's data against its stored checksum, so a
  // damaged or cut archive gives a non-zero exit code.
  const auto unzip = quarn::testing::run_command({"unzip", "-t", "-q", out["zip"]});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;

  // The password travels as the header on metadata after a submission only, and as `p` on links.
  std::vector<std::string> meta;
  for (const std::string& line : page_lines(out["requests"])) {
    // A request line reads "<method> <url> pass=<header> cookie=<cookie>". Skipping the method,
    // its space and the origin leaves the target, which the next line ends at the first space.
    const auto target = line.substr(line.find(' ') + 1 + origin().size());
    const std::string route = target.substr(0, target.find(' '));
    if (route.find("/meta") != std::string::npos) meta.push_back(route + line.substr(line.find(" pass=")));
    if (route.find("/dl") != std::string::npos) {
      // The path is relative to the shared folder, not to the owner's storage, and its slash is
      // encoded as %2F. A link cannot set a header, so the password stands in the query and the
      // header is absent.
      EXPECT_THAT(line, HasSubstr("/dl?path=reports%2Fq1.csv&p=pw pass=-"));
    }
    if (route.find("/zip") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("/zip?path=reports&p=pw pass=-"));
    }
  }
  const std::string base = "/storage/s/" + token + "/meta";
  const std::vector<std::string> expected = {
      base + " pass=- cookie=-",  // opening
      base + " pass=- cookie=-",  // the empty submission
      base + " pass=nope cookie=-",
      base + " pass=pw cookie=-",
      base + "?path=reports pass=pw cookie=-",
      base + " pass=pw cookie=-",  // back
  };
  // The whole list is compared, so an extra, missing or reordered metadata request fails too. The
  // empty submission looks just like the opening request because it sends no header.
  EXPECT_EQ(meta, expected);
  expect_clean(out);
}


// A password that a header cannot carry unchanged (a header value loses its outer white space and
// holds visible ASCII only) travels as `p` on the metadata request too, so it opens the link as it
// was set; one that a header carries stays in the header.
TEST_F(SharePageBrowser, APasswordNoHeaderCarriesUnchangedTravelsInTheQueryAndOpensTheLink) {
  struct Case {
    std::string token;
    std::string password;
    // Written from the part after the token up to the cookie field, the form in which the loop
    // below cuts the request lines.
    std::string meta;  // the metadata request of the right password: its query and header
  };
  // The outer spaces become %20 in the query, and ä, the UTF-8 bytes C3 A4, becomes %C3%A4. The
  // third password has only an inner space, which a header keeps, so its request has no query.
  const std::vector<Case> cases = {
      {"e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5", " two words ", "/meta?p=%20two%20words%20 pass=-"},
      {"f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6", "p\u00e4ssw\u00f6rd", "/meta?p=p%C3%A4ssw%C3%B6rd pass=-"},
      {"a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7", "two words", "/meta pass=two words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // The contents differ for each password, so a file left in the shared download folder by an
    // earlier case cannot pass for this one.
    const std::string bytes = "bytes behind " + c.password;
    put(c.token + ".bin", bytes);
    protect(c.token, c.token + ".bin", false, c.password);
    auto out = PageBrowser::run("share_page_file.js", config(page_url(c.token), ",\"password\":" + json::quote(c.password)));
    ASSERT_FALSE(out.contains("error")) << out["error"];
    EXPECT_EQ(out["wrongGate"], "true");
    EXPECT_EQ(out["wrongError"], "Wrong password.");
    EXPECT_EQ(out["content"], "true");
    ASSERT_FALSE(out["file"].empty());
    EXPECT_EQ(hash_of(quarn::testing::read_file_text(out["file"])), hash_of(bytes));

    const std::string base = "/storage/s/" + c.token;
    std::vector<std::string> meta, downloads;
    for (const std::string& line : page_lines(out["requests"])) {
      // Requests outside this share, such as the one for the style sheet, do not match and are
      // left out.
      const std::size_t at = line.find(" " + origin() + base);
      if (at == std::string::npos) continue;
      const std::string target = line.substr(at + 1 + origin().size() + base.size());
      // Cut at the cookie field and not at the first space, because the password itself may hold
      // one: "/meta pass=two words" has to stay whole.
      const std::string seen = target.substr(0, target.find(" cookie="));
      if (seen.starts_with("/meta")) meta.push_back(seen);
      if (seen.starts_with("/dl")) downloads.push_back(seen);
    }
    // Opening, the empty submission, the wrong password (a header carries it), the right one.
    const std::vector<std::string> expected = {"/meta pass=-", "/meta pass=-", "/meta pass=nope", c.meta};
    EXPECT_EQ(meta, expected);
    // "/meta?p=" is 8 characters long, so the encoded password runs from there to the next space:
    // "%20two%20words%20" for the first case. The header case has no query to take it from, yet
    // its download link still carries the password as `p`.
    const std::string encoded = c.meta.starts_with("/meta?p=") ? c.meta.substr(8, c.meta.find(' ') - 8) : "two%20words";
    EXPECT_EQ(downloads, std::vector<std::string>{"/dl?p=" + encoded + " pass=-"});
    expect_clean(out);
  }
}

// The observations of one case of share_page_states.js, as "name=value" lines.
std::string state_of(const std::map<std::string, std::string>& out, const std::string& name) {
  // A case the script did not report yields a text that names it, so the comparison fails with a
  // readable message and no exception.
  return out.contains(name) ? out.at(name) : "(no case " + name + ")";
}

TEST_F(SharePageBrowser, LanguagesRefusalsAndThrottledPasswords) {
  put("doc.txt", "document");
  const std::string locked = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";
  const std::string guessed = "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3";
  const std::string expired = "d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4";
  protect(locked, "doc.txt", false, "pw");
  // The guessed link has a token of its own, because its lockout would otherwise spill over to the
  // later case that opens the locked one.
  protect(guessed, "doc.txt", false, "pw");
  // The expiry is in Unix seconds, so 1000 lies far in the past.
  share(expired, "doc.txt", false, ", expires_at", ", 1000");

  struct Case {
    std::string name;
    std::string token;
    // The browser's preferred languages, first choice first.
    std::vector<std::string> languages;
    std::string extra;  // more members of the case
    std::string seen;
  };
  // A regional tag falls back to its language (de-CH to de), a language without a catalog gives
  // way to the next choice (pt-BR to fr), and with none left the page is English. The hub's own
  // message is the status in English but moves to the detail line under a translated status. The
  // budget case must stay last: once the bucket is drained on a stopped clock, later metadata
  // requests would be refused as well.
  const std::vector<Case> cases = {
      {"swiss", locked, {"de-CH"}, "",
       "lang=de\nview=gate\nshared=Für dich freigegeben\nget=quarn holen\nstatus=Wird geladen…\ndetail=\n"
       "bad=false\ngateError="},
      {"second", locked, {"pt-BR", "fr"}, "",
       "lang=fr\nview=gate\nshared=Partagé avec vous\nget=Obtenir quarn\nstatus=Chargement…\ndetail=\n"
       "bad=false\ngateError="},
      {"unknown", locked, {"pt-BR"}, "",
       "lang=en\nview=gate\nshared=Shared with you\nget=Get quarn\nstatus=Loading…\ndetail=\nbad=false\n"
       "gateError="},
      {"expired", expired, {"en-GB"}, "",
       "lang=en\nview=status\nshared=Shared with you\nget=Get quarn\nstatus=This share has expired.\n"
       "detail=\nbad=true\ngateError="},
      {"abgelaufen", expired, {"de"}, "",
       "lang=de\nview=status\nshared=Für dich freigegeben\nget=quarn holen\n"
       "status=Dieser Link ist nicht mehr verfügbar.\ndetail=This share has expired.\nbad=true\ngateError="},
      // The hub locks a client out of a link after 20 wrong passwords; the gate stays usable.
      {"throttled", guessed, {"en"}, R"(,"password":"nope","tries":21)",
       "lang=en\nview=gate\nshared=Shared with you\nget=Get quarn\nstatus=Loading…\ndetail=\nbad=false\n"
       "gateError=Too many attempts — wait a few minutes and try again."},
      // The request budget of the address runs out before any password was typed: the card, not the gate.
      {"budget", locked, {"en"}, R"(,"handshake":"budget")",
       "lang=en\nview=status\nshared=Shared with you\nget=Get quarn\n"
       "status=Too many requests from your network; try again later.\ndetail=\nbad=true\ngateError="},
  };
  std::string list;
  for (const Case& c : cases) {
    std::string languages;
    for (const auto& l : c.languages) languages += (languages.empty() ? "" : ",") + json::quote(l);
    list += std::string(list.empty() ? "" : ",") + "{\"name\":" + json::quote(c.name) + ",\"url\":" +
            json::quote(page_url(c.token)) + ",\"languages\":[" + languages + "]" + c.extra + "}";
  }
  auto running = start_script("share_page_states.js", config(page_url(locked), ",\"cases\":[" + list + "]"));
  if (reached("budget", running)) {
    // The key has to be the one the hub derives for the browser's loopback address, or the loop
    // would drain some other client's bucket.
    const RateKey key = public_rate_key(state->hub_config, IpAddr::v4({127, 0, 0, 1}));
    // Drains what the earlier cases left of the bucket, on a stopped clock: a refill between the
    // drain and the page's request would let the request through.
    stop_budget_clock();
    // The bound is one charge more than the limit, so even a full bucket can be run past its end,
    // and the loop stops at the first refusal.
    for (std::uint64_t i = 0; i <= state->budgets.limit(BudgetKind::ShareMeta); ++i)
      if (charge_budget(state->budgets, BudgetKind::ShareMeta, key, 1).limited) break;
  }
  // The script must be released before get(), which would otherwise wait for a script that is
  // itself waiting for this file.
  go("budget");
  auto out = running.get();
  ASSERT_FALSE(out.contains("error")) << out["error"];
  for (const Case& c : cases) EXPECT_EQ(state_of(out, c.name), c.seen) << c.name;
  expect_clean(out);
}

// An SQL string literal.
std::string literal(const std::string& text) {
  // Single quotes are doubled, so it's becomes 'it''s'. Backslashes pass unchanged, which
  // PostgreSQL takes literally under its default string setting.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The cases of share_page_look.js, each {name, url}.
std::string look_cases(const std::vector<std::pair<std::string, std::string>>& cases) {
  // The result starts with a comma because it is passed to config() as `extra`.
  std::string list;
  for (const auto& [name, url] : cases)
    list += std::string(list.empty() ? "" : ",") + "{\"name\":" + json::quote(name) + ",\"url\":" + json::quote(url) + "}";
  return ",\"cases\":[" + list + "]";
}

TEST_F(SharePageBrowser, OwnerTextStaysTextAndTheMetaLineReadsSizesExpiriesAndDownloadsLeft) {
  // Each string raises an alert with its own number, so a reported dialog tells which text was run
  // as markup. Three shares rotate the first three through name and message.
  const std::string img = "<img src=x onerror=alert(1)>";
  const std::string script = "</script><script>alert(2)</script>";
  const std::string svg = "\"><svg onload=alert(3)>";
  const std::string brand = "<img src=x onerror=alert(4)>";
  // The owner's brand shows only on the premium plan; on the basic plan the page would fall back
  // to the product mark and the common ending below would not match.
  plan("premium");
  sql("INSERT INTO cloud_branding (user_sub, name, updated_at) VALUES ('" + ALICE + "', " + literal(brand) + ", 1)");
  // Only the strings without a slash serve as file names; the one with </script> would be split
  // into a folder and a file.
  put("pkg/" + svg, "x");
  put("pkg2/" + img, "x");
  put("mixed/a.txt", "a");
  uploading("u1", "mixed/b.bin", 2048, 1024);
  // 1023 and 1024 bytes both have to read "1.0 KB". The first tells decimal units from binary
  // ones, where it would still be shown in bytes.
  put("small.bin", std::string(1023, 's'));
  put("kilo.bin", std::string(1024, 'k'));
  put("big/sub/a.txt", "a");
  put("big/huge.bin", "");
  // The empty object is stretched in place to 1073741824 bytes, so no gigabyte has to be built in
  // memory or sent through the store. In decimal units that reads "1.1 GB".
  std::filesystem::resize_file(folder.path() + "/" + cloud_object_key(ALICE, "big/huge.bin"), std::uint64_t(1) << 30);
  // Taken once for all expiries. When the page opens, slightly less than 1800 seconds remain, yet
  // "30 minutes" is expected, so the page must not round down. A full day reads "24 hours", three
  // days read "3 days".
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  share("e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5", "pkg", true, ", name, message", ", " + literal(img) + ", " + literal(script));
  share("e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6", "pkg2", true, ", name, message", ", " + literal(script) + ", " + literal(svg));
  share("e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7", "pkg", true, ", name, message", ", " + literal(svg) + ", " + literal(img));
  share("e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8", "mixed", true);
  share("f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6", "small.bin", false);
  // One of two allowed downloads is used, hence "1 download left".
  share("a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7", "kilo.bin", false, ", max_downloads, downloads", ", 2, 1");
  share("b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8", "small.bin", false, ", expires_at", ", " + std::to_string(now + 1800));
  share("c9c9c9c9c9c9c9c9c9c9c9c9c9c9c9c9", "small.bin", false, ", expires_at", ", " + std::to_string(now + 86400));
  share("dadadadadadadadadadadadadadadada", "small.bin", false, ", expires_at, max_downloads",
        ", " + std::to_string(now + 3 * 86400) + ", 5");
  share("ebebebebebebebebebebebebebebebeb", "big", true, ", max_downloads, downloads", ", 1, 1");
  // The link's single download is already used up. With the browser's address recorded as one of
  // its clients, the case expects the folder with "No downloads left" and not a refusal.
  record_share_client(*cloud().share_access, "ebebebebebebebebebebebebebebebeb", IpAddr::v4({127, 0, 0, 1}));

  // This ending is the same for all cases, since they share one owner: the brand as literal text
  // in place of the product mark, and no logo.
  const std::string tail = "\nmark=false\nowner=" + brand + "\nlogo=-\nfoot=" + brand + " uses quarn\nforeign=0";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"markup", "e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5",
       "view=content\nheadline=" + img + "\ntab=" + img + " — quarn\nmessage=" + script + "\nmeta=Folder\nnames=pkg|" +
           svg + " (1 B)"},
      {"markup rotated", "e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6",
       "view=content\nheadline=" + script + "\ntab=" + script + " — quarn\nmessage=" + svg +
           "\nmeta=Folder\nnames=pkg2|" + img + " (1 B)"},
      {"markup again", "e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7",
       "view=content\nheadline=" + svg + "\ntab=" + svg + " — quarn\nmessage=" + img + "\nmeta=Folder\nnames=pkg|" +
           svg + " (1 B)"},
      // A folder that still receives a file says so beneath its archive link.
      {"receiving", "e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8e8",
       "view=content\nheadline=mixed\ntab=mixed — quarn\nmessage=-\nmeta=Folder\n"
       "names=mixed|Some files are still being uploaded. 1.0 KB of 2.0 KB|a.txt (1 B)"},
      {"small", "f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6",
       "view=content\nheadline=small.bin\ntab=small.bin — quarn\nmessage=-\nmeta=1.0 KB\nnames=small.bin"},
      {"kilo", "a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7",
       "view=content\nheadline=kilo.bin\ntab=kilo.bin — quarn\nmessage=-\nmeta=1.0 KB · 1 download left\nnames=kilo.bin"},
      {"minutes", "b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8",
       "view=content\nheadline=small.bin\ntab=small.bin — quarn\nmessage=-\nmeta=1.0 KB · Expires in 30 minutes\n"
       "names=small.bin"},
      {"hours", "c9c9c9c9c9c9c9c9c9c9c9c9c9c9c9c9",
       "view=content\nheadline=small.bin\ntab=small.bin — quarn\nmessage=-\nmeta=1.0 KB · Expires in 24 hours\n"
       "names=small.bin"},
      {"days", "dadadadadadadadadadadadadadadada",
       "view=content\nheadline=small.bin\ntab=small.bin — quarn\nmessage=-\nmeta=1.0 KB · Expires in 3 days · 5 "
       "downloads left\nnames=small.bin"},
      {"none left", "ebebebebebebebebebebebebebebebeb",
       "view=content\nheadline=big\ntab=big — quarn\nmessage=-\nmeta=Folder · !No downloads left\n"
       "names=big|sub (Folder)|huge.bin (1.1 GB)"},
  };
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& [name, token, seen] : cases) list.emplace_back(name, page_url(token));
  // Each case brings its own address, so the top-level one is a mere filler with a token that no
  // share has.
  auto out = PageBrowser::run("share_page_look.js", config(page_url("x"), look_cases(list)));
  ASSERT_FALSE(out.contains("error")) << out["error"];
  for (const auto& [name, token, seen] : cases) EXPECT_EQ(state_of(out, name), seen + tail) << name;
  expect_clean(out);
}

TEST_F(SharePageBrowser, APremiumOwnersBrandWearsTheGateAndOtherwiseTheProductMarkShows) {
  const std::string token = "fcfcfcfcfcfcfcfcfcfcfcfcfcfcfcfc";
  put("doc.txt", "document");
  protect(token, "doc.txt", false, "pw");
  // Just the eight bytes of the PNG signature, as the test asks whether the logo is requested and
  // not how it looks. The object stays stored for all three cases, so only the plan and the
  // branding row decide.
  ASSERT_TRUE(on_hub(cloud().object_store->put(logo_object_key(ALICE), std::string("\x89PNG\r\n\x1a\n", 8))));
  const std::string product = "\nmark=true\nowner=-\nlogo=-\nfoot=Sent with quarn — fast, private file transfer.";
  struct Case {
    std::string name;
    std::string plan;
    std::string brand_name;
    bool logo;
    std::string seen;  // from mark= on
  };
  // The product mark is expected for two separate reasons: a plan without branding although name
  // and logo are set, and a premium plan whose branding is empty.
  const std::vector<Case> cases = {
      {"premium", "premium", "Acme", true,
       "\nmark=false\nowner=Acme\nlogo=/storage/s/" + token + "/logo\nfoot=Acme uses quarn"},
      {"basic", "basic", "Acme", true, product},
      {"empty", "premium", "", false, product},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan(c.plan);
    // The previous case's row is removed first, so the insert below leaves exactly one branding
    // row.
    sql("DELETE FROM cloud_branding");
    sql("INSERT INTO cloud_branding (user_sub, name, logo_mime, updated_at) VALUES ('" + ALICE + "', " +
        literal(c.brand_name) + ", " + (c.logo ? "'image/png'" : "NULL") + ", 1)");
    // The plan and the branding belong to the owner and not to the link, so the cases cannot share
    // one browser run as in the test above.
    auto out = PageBrowser::run("share_page_look.js", config(page_url("x"), look_cases({{c.name, page_url(token)}})));
    ASSERT_FALSE(out.contains("error")) << out["error"];
    const std::string seen = state_of(out, c.name);
    // Only the start and the end are compared; the lines between them, such as the headline, are
    // not this test's concern.
    EXPECT_TRUE(seen.starts_with("view=gate\n")) << seen;
    EXPECT_TRUE(seen.ends_with(c.seen + "\nforeign=0")) << seen;
    // The logo comes without the password.
    const bool fetched = out["requests"].find("/storage/s/" + token + "/logo pass=-") != std::string::npos;
    // Compared in both directions: the logo must be requested when it applies and must not be
    // requested otherwise.
    EXPECT_EQ(fetched, c.logo && c.plan == "premium") << out["requests"];
    expect_clean(out);
  }
}

TEST_F(SharePageBrowser, AFolderStillReceivingItsOnlyFileWaitsWithOneReloadAndThenShowsIt) {
  const std::string token = "edededededededededededededededed";
  share(token, "incoming", true);
  // The folder has no stored file yet, only this half-received upload, so the page has nothing to
  // offer and shows the waiting text.
  uploading("u1", "incoming/x.bin", 2048, 1024);
  auto running = start_script("share_page_pending.js", config(page_url(token)));
  if (reached("uploaded", running)) {
    {
      // Other threads use the upload table under the same mutex. The block ends the lock before
      // put(), which waits for work on the hub and should not do so while holding it.
      std::lock_guard lock(cloud().uploads->mutex);
      cloud().uploads->uploads.erase("u1");
    }
    put("incoming/x.bin", std::string(2048, 'x'));
  }
  go("uploaded");
  auto out = running.get();
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["view"], "true");
  EXPECT_EQ(out["waiting"],
            "This package is still being uploaded and is not yet ready for download. Please try again later.");
  EXPECT_EQ(out["progress"], "1.0 KB of 2.0 KB");
  EXPECT_EQ(out["clock"], "true");
  // One reload is pending after the first answer and after each of three reloads.
  EXPECT_EQ(out["timers"], "8000;8000;8000;8000");
  EXPECT_EQ(out["content"], "true");
  EXPECT_EQ(out["listing"], "x.bin");
  EXPECT_EQ(out["after"], "");
  expect_clean(out);
}

TEST_F(SharePageBrowser, AHubThatStoppedCannotBeReached) {
  const std::string token = "fefefefefefefefefefefefefefefefe";
  put("doc.txt", "document");
  protect(token, "doc.txt", false, "pw");
  auto running = start_script("share_page_offline.js", config(page_url(token)));
  // The hub goes down only once the script has reached its handshake, so the page is already
  // loaded and it is a later request that fails.
  if (reached("stopped", running)) stop_hub();
  go("stopped");
  auto out = running.get();
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["before"], "true");
  EXPECT_EQ(out["view"], "true");
  EXPECT_EQ(out["status"], "Could not reach the server. Check your connection and try again.");
  EXPECT_EQ(out["bad"], "true");
  expect_clean(out);
}

}  // namespace
}  // namespace quarn::hub::testing

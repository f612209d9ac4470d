// The page's own routes through the real guard and table: the entry page with the CSRF token in
// its one meta tag and nothing else changed, each file's type and cache rule, HEAD, and 404 for
// names that are no file of the page.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/daemon/in_process.hpp"
#include "webd/page/catalogs.hpp"
#include "webd/page/page_handlers.hpp"

namespace quarn::webd {
namespace {

using testing::InProcessDaemon;

// Compares what the in-process daemon serves over HTTP with the assets built into the program, so
// that the expected bytes follow the page's sources without being copied here. One test calls the
// token filling directly on small strings; the others start a daemon of their own and send
// requests through its client, which carries the access token until a test removes it. The lookup
// helper turns an unknown asset name into an empty string, so callers check for content before
// they compare.
std::string embedded(std::string_view path) {
  const EmbeddedAsset* asset = find_embedded_asset(webd_ui_assets(), path);
  return asset ? std::string(asset->bytes) : std::string();
}

TEST(EntryPage, OnlyTheFirstEmptyMetaTagGetsTheToken) {
  // The rows cover one empty tag, two of them where the second must stay empty, a meta tag of
  // another name, and an empty page; the last two come back unchanged.
  const struct {
    const char* page;
    const char* expected;
  } cases[] = {
      {R"(<head><meta name="quarn-csrf" content=""></head>)", R"(<head><meta name="quarn-csrf" content="T"></head>)"},
      {R"(<meta name="quarn-csrf" content=""><meta name="quarn-csrf" content="">)",
       R"(<meta name="quarn-csrf" content="T"><meta name="quarn-csrf" content="">)"},
      {R"(<meta name="other" content="">)", R"(<meta name="other" content="">)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_page(c.page, "T"), c.expected) << c.page;
}

TEST(PageRoutes, TheEntryPageCarriesTheTokenAndIsOtherwiseTheEmbeddedFile) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  const auto client = daemon.client();
  const std::string page = embedded("index.html");
  // Makes sure the built-in page has the empty tag at all; without it the comparison after the
  // swap below would prove nothing.
  ASSERT_NE(page.find(R"(<meta name="quarn-csrf" content="">)"), std::string::npos);
  const std::string filled = R"(<meta name="quarn-csrf" content=")" + std::string(testing::IN_PROCESS_CSRF) + "\">";
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    const auto reply = client.get(path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    // Undoes the one expected change and compares the whole page, so any other difference from the
    // built-in file fails, including a token filled in at a second place.
    std::string back = reply.body;
    const auto at = back.find(filled);
    ASSERT_NE(at, std::string::npos);
    back.replace(at, filled.size(), R"(<meta name="quarn-csrf" content="">)");
    EXPECT_EQ(back, page);
  }
}

TEST(PageRoutes, EachFileHasItsTypeAndCacheRuleAndHeadGivesTheHeadersAlone) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  const auto client = daemon.client();
  // Address and asset name differ for the script modules: /ui/shell.js is served from
  // modules/shell.js and /ui/preact.mjs from vendor/preact.mjs. The icon is the one row that may
  // be cached, for 86400 seconds or one day; the rest must be fetched anew.
  const struct {
    const char* path;
    std::string bytes;
    const char* type;
    const char* cache;
  } cases[] = {
      {"/app.js", embedded("app.js"), "text/javascript; charset=utf-8", "no-store"},
      {"/style.css", embedded("style.css"), "text/css; charset=utf-8", "no-store"},
      {"/quarn-icon.png", embedded("quarn-icon.png"), "image/png", "public, max-age=86400"},
      {"/locales/de", std::string(find_catalog("de")->bytes), "application/json", "no-store"},
      {"/locales/ru", std::string(find_catalog("ru")->bytes), "application/json", "no-store"},
      {"/ui/shell.js", embedded("modules/shell.js"), "text/javascript; charset=utf-8", "no-store"},
      {"/ui/preact.mjs", embedded("vendor/preact.mjs"), "text/javascript; charset=utf-8", "no-store"},
      {"/ui/hooks.mjs", embedded("vendor/hooks.mjs"), "text/javascript; charset=utf-8", "no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An asset name that is not built in gives an empty string; stopping here tells a wrong row in
    // the table from a wrong reply.
    ASSERT_FALSE(c.bytes.empty());
    const auto reply = client.get(c.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.bytes);
    EXPECT_EQ(reply.header("content-type"), c.type);
    EXPECT_EQ(reply.header("cache-control"), c.cache);
    // HEAD has to repeat the status, type and cache rule of GET with an empty body.
    const auto head = client.send("HEAD", c.path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), c.type);
    EXPECT_EQ(head.header("cache-control"), c.cache);
  }
}

TEST(PageRoutes, NamesThatAreNoFileOfThePageAnswer404) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  const auto client = daemon.client();
  // Near misses of real names: an unknown language, wrong case, a region suffix, a file extension,
  // extra path parts, encoded slashes and dots, and files that exist in the page but not under
  // /ui/. None may fall back to a similar file.
  for (const char* path : {"/locales/pt", "/locales/EN", "/locales/en-US", "/locales/en.json", "/locales/de/x",
                           "/locales/..%2Fen", "/ui/nothing.js", "/ui/LICENSE-preact", "/ui/index.html",
                           "/ui/app.js", "/ui/..%2Fapp.js", "/ui/modules%2Fshell.js", "/ui/shell.js/x"}) {
    SCOPED_TRACE(path);
    const auto reply = client.get(path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"not found","ok":false,"status":404})");
  }
}

TEST(PageRoutes, WithoutTheTokenThePageIsTheUnauthorizedPage) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  auto client = daemon.client();
  // The client sends the token by default, so it has to be dropped for these requests.
  client.token.reset();
  for (const char* path : {"/", "/app.js", "/ui/shell.js", "/locales/en"}) {
    SCOPED_TRACE(path);
    const auto reply = client.get(path);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    // The refusal must not contain the CSRF meta tag, even empty, so it cannot be the entry page
    // in disguise.
    EXPECT_EQ(reply.body.find("quarn-csrf"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn::webd

// The public share page on the hub in-process: one document for every token with its policy and
// public headers in their order, the bare refusal of a hub without cloud storage, and what the
// document itself promises: nine catalogs of the same texts and placeholders, no markup built
// from strings, no credentials on its fetches and no address beyond its own origin but the three
// product links.
#include "signal-server/pages/share_page.hpp"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/page_text.hpp"
#include "signal-server/tests/share_public_fixture.hpp"
#include "signal-server/pages/page_assets.hpp"
#include "signal-server/pages/page_style.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* CSP =
    "default-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

class SharePage : public SharePublicFixture {
 protected:
  void start(CloudHubOptions options = {}) {
    options.routes = ServedRows{share_page_routes(), share_public_routes()};
    SharePublicFixture::start(std::move(options));
  }
};

// Position of each header line in the head, npos when it is missing.
std::size_t at(const Answer& a, const std::string& line) { return a.head.find("\r\n" + line + "\r\n"); }

TEST_F(SharePage, EveryTokenGetsTheSameDocumentWithItsPolicyAndThePublicHeadersInOrder) {
  start();
  const std::string token = "0123456789abcdef0123456789abcdef";
  share(token, "docs", true);
  const std::vector<std::string> lines = {
      "content-type: text/html; charset=utf-8", std::string("content-security-policy: ") + CSP,
      "referrer-policy: no-referrer",           "x-content-type-options: nosniff",
      "x-robots-tag: noindex",                  "cache-control: no-store",
  };
  for (const std::string& target : {"/storage/s/" + token, std::string("/storage/s/ffffffffffffffffffffffffffffffff"),
                                    std::string("/storage/s/not-a-token")}) {
    SCOPED_TRACE(target);
    const Answer a = get(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(share_page_html()));
    std::size_t previous = 0;
    for (const std::string& line : lines) {
      const std::size_t here = at(a, line);
      ASSERT_NE(here, std::string::npos) << line << "\n" << a.head;
      EXPECT_GT(here, previous) << line << "\n" << a.head;
      previous = here;
    }
  }
  // The page learns the share only from its metadata call, which is where an unknown one is refused.
  EXPECT_EQ(std::string(share_page_html()).find(token), std::string::npos);
  EXPECT_EQ(get("/storage/s/ffffffffffffffffffffffffffffffff/meta").status, 404);
  EXPECT_EQ(get("/storage/s/" + token + "/").status, 404);
  EXPECT_THAT(std::string(share_page_html()), HasSubstr("<title>quarn — shared files</title>"));
}

TEST_F(SharePage, TheSharedStyleSheetIsServedWithItsTypeTagAndThePublicHeadersWithOrWithoutCloudStorage) {
  for (const bool cloud : {true, false}) {
    SCOPED_TRACE(cloud ? "with cloud storage" : "without");
    SharePublicFixture::start(CloudHubOptions{.with_database = cloud, .routes = ServedRows{page_style_routes()}});
    const EmbeddedAsset* sheet = find_embedded_asset(page_assets(), "page.css");
    ASSERT_NE(sheet, nullptr);
    const Answer a = get(std::string(PAGE_STYLE_PATH));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(sheet->bytes));
    for (const std::string& line :
         {std::string("content-type: text/css; charset=utf-8"), "etag: " + std::string(sheet->etag),
          std::string("x-content-type-options: nosniff"), std::string("cache-control: no-cache")})
      EXPECT_NE(at(a, line), std::string::npos) << line << "\n" << a.head;
    // The sheet is no page: it carries no policy of its own.
    EXPECT_EQ(a.head.find("content-security-policy:"), std::string::npos) << a.head;
  }
}

TEST_F(SharePage, WithoutCloudStorageThePageIsTheBareJsonRefusal) {
  start(CloudHubOptions{.with_database = false});
  ASSERT_FALSE(state->cloud_store);
  const Answer a = get("/storage/s/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, error_json("cloud storage is not configured on this server"));
  EXPECT_TRUE(a.json()) << a.head;
  for (const char* name : {"content-security-policy:", "referrer-policy:", "x-robots-tag:", "cache-control:"})
    EXPECT_EQ(a.head.find(name), std::string::npos) << name << "\n" << a.head;
}

TEST(SharePageDocument, NineCatalogsHoldTheSameThirtyKeysAndPlaceholders) {
  const auto all = catalogs(std::string(share_page_html()));
  ASSERT_EQ(all.size(), 9u);
  for (const char* lang : {"en", "ru", "uk", "sv", "de", "es", "fr", "it", "pl"})
    EXPECT_TRUE(all.contains(lang)) << lang;
  const auto& en = all.at("en");
  ASSERT_EQ(en.size(), 30u);
  EXPECT_EQ(en.at("waiting_prog"), "{done} of {total}");
  EXPECT_EQ(en.at("uses_quarn"), "{name} uses quarn");
  for (const auto& [lang, texts] : all) {
    ASSERT_EQ(texts.size(), en.size()) << lang;
    for (const auto& [key, english] : en) {
      ASSERT_TRUE(texts.contains(key)) << lang << " " << key;
      EXPECT_FALSE(texts.at(key).empty()) << lang << " " << key;
      EXPECT_EQ(placeholders(texts.at(key)), placeholders(english)) << lang << " " << key;
    }
  }
}

TEST(SharePageDocument, TheDocumentBuildsNoMarkupFromStringsAndReachesOnlyItsOrigin) {
  const std::string page(share_page_html());
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                           "localStorage", "sessionStorage", "document.cookie"})
    EXPECT_EQ(page.find(sink), std::string::npos) << sink;
  // Every fetch leaves credentials out.
  EXPECT_THAT(page, HasSubstr("credentials: \"omit\""));
  const std::regex fetch(R"(fetch\()");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), fetch), std::sregex_iterator()), 1);
  // The only absolute addresses are the product's site, download and security pages; the one
  // address on its own origin is the style sheet the hub's pages share.
  const std::set<std::string> allowed = {"https://quarn.app/", "https://quarn.app/download",
                                         "https://quarn.app/security", std::string(PAGE_STYLE_PATH)};
  const std::regex address(R"re((?:href|src)="([^"]*)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), address); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(allowed.contains((*it)[1].str())) << (*it)[1].str();
  EXPECT_THAT(page, HasSubstr("<meta name=\"referrer\" content=\"no-referrer\">"));
  EXPECT_THAT(page, HasSubstr("<meta name=\"robots\" content=\"noindex, nofollow\">"));
}

}  // namespace
}  // namespace quarn::hub::testing

// What the uploader page's document promises on its own: nine catalogs of the same texts and
// placeholders, no markup built from strings, no browser storage, the metadata call without
// credentials, links that pass no opener, and no address beyond its own origin but the three
// product pages.
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/pages/portal_public.hpp"
#include "signal-server/tests/page_text.hpp"
#include "signal-server/pages/page_style.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

TEST(PortalPageDocument, NineCatalogsHoldTheSameSixtyEightKeysAndPlaceholders) {
  const auto all = catalogs(std::string(portal_page_html()));
  ASSERT_EQ(all.size(), 9u);
  for (const char* lang : {"en", "de", "es", "fr", "it", "pl", "ru", "sv", "uk"}) EXPECT_TRUE(all.contains(lang)) << lang;
  const auto& en = all.at("en");
  ASSERT_EQ(en.size(), 68u);
  const std::map<std::string, std::string> english = {
      {"progress", "{done} of {total}"},
      {"done_p", "{files} · {size} — the recipient has your package."},
      {"err_busy", "The server is busy — gave up after 2 minutes. Try again later."},
      {"err_generic", "Something went wrong ({reason})."},
      {"foot", "Powered by quarn — fast, private file transfer."},
      {"skipped", "{n} skipped (hidden, empty or duplicate)"},
  };
  for (const auto& [key, text] : english) EXPECT_EQ(en.at(key), text) << key;
  for (const auto& [lang, texts] : all) {
    ASSERT_EQ(texts.size(), en.size()) << lang;
    for (const auto& [key, source] : en) {
      ASSERT_TRUE(texts.contains(key)) << lang << " " << key;
      EXPECT_FALSE(texts.at(key).empty()) << lang << " " << key;
      EXPECT_EQ(placeholders(texts.at(key)), placeholders(source)) << lang << " " << key;
    }
  }
}

TEST(PortalPageDocument, TheDocumentBuildsNoMarkupFromStringsKeepsNothingAndReachesOnlyItsOrigin) {
  const std::string page(portal_page_html());
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                           "localStorage", "sessionStorage", "indexedDB", "document.cookie", "location.search",
                           "history.pushState"})
    EXPECT_EQ(page.find(sink), std::string::npos) << sink;
  // One fetch, the metadata call, and it leaves credentials out.
  const std::regex fetch(R"(fetch\()");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), fetch), std::sregex_iterator()), 1);
  EXPECT_THAT(page, HasSubstr("credentials: \"omit\""));
  // The only absolute addresses are the product's site, download and security pages; the one
  // address on its own origin is the style sheet the hub's pages share.
  const std::set<std::string> allowed = {"https://quarn.app/", "https://quarn.app/download",
                                         "https://quarn.app/security", std::string(PAGE_STYLE_PATH)};
  const std::regex address(R"re((?:href|src|action)="([^"]*)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), address); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(allowed.contains((*it)[1].str())) << (*it)[1].str();
  const std::regex link(R"re(<a [^>]*>)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it)
    EXPECT_THAT(it->str(), HasSubstr("rel=\"noopener noreferrer\"")) << it->str();
  EXPECT_THAT(page, HasSubstr("<meta name=\"referrer\" content=\"no-referrer\">"));
  EXPECT_THAT(page, HasSubstr("<meta name=\"robots\" content=\"noindex, nofollow\">"));
  EXPECT_THAT(page, HasSubstr("<title>quarn — send files</title>"));
}

}  // namespace
}  // namespace quarn::hub::testing

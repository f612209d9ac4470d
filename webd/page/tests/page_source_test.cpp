// What the page's own files may hold: no call that would put outside text in as markup, no inline
// script or handler, only translation keys that English has, and a control for every route.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "webd/http/route_defs.hpp"
#include "webd/page/catalogs.hpp"
#include "webd/page/page_handlers.hpp"

namespace quarn::webd {
namespace {

// The page's own files: everything but the vendored libraries and the icon.
std::vector<const EmbeddedAsset*> own_files() {
  std::vector<const EmbeddedAsset*> out;
  for (const EmbeddedAsset& a : webd_ui_assets())
    if (!a.path.starts_with("vendor/") && !a.path.ends_with(".png")) out.push_back(&a);
  return out;
}

TEST(PageSource, NoFileOutsideTheLibrariesWritesMarkupOrRunsText) {
  ASSERT_GT(own_files().size(), 3u);
  for (const EmbeddedAsset* a : own_files()) {
    for (std::string_view call : {"innerHTML", "outerHTML", "dangerouslySetInnerHTML", "insertAdjacentHTML", "eval(",
                                  "new Function", "document.write", "setTimeout('", "setTimeout(\""})
      EXPECT_EQ(a->bytes.find(call), std::string_view::npos) << a->path << " uses " << call;
  }
  const EmbeddedAsset* page = find_embedded_asset(webd_ui_assets(), "index.html");
  ASSERT_NE(page, nullptr);
  const std::string html(page->bytes);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)"))) << "inline script";
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << "inline handler";
}

TEST(PageSource, EveryKeyThePageLooksUpIsInEnglish) {
  auto en = json::parse(find_catalog("en")->bytes);
  ASSERT_TRUE(en && en->as_object());
  const json::Object& keys = *en->as_object();
  const std::regex lookup(R"(\bt\(\s*'([^']+)'\s*[,)])");  // a whole key, not a prefix
  int used = 0;
  for (const EmbeddedAsset* a : own_files()) {
    const std::string text(a->bytes);
    for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it, ++used)
      EXPECT_TRUE(keys.contains((*it)[1].str())) << a->path << ": " << (*it)[1].str();
  }
  EXPECT_GT(used, 50);
  // The bottleneck verdicts are looked up as "bn." and the event's verdict.
  for (const char* verdict : {"source-disk", "sender-cpu", "network", "receiver-cpu", "dest-disk", "receiver-side",
                              "sender-or-network"})
    EXPECT_TRUE(keys.contains(std::string("bn.") + verdict)) << verdict;
}

TEST(PageSource, EveryRouteIsReachedByAControlOfThePage) {
  std::string all;
  for (const EmbeddedAsset* a : own_files()) all += a->bytes;
  std::vector<std::string> paths;
  for (const WebRoute& r : root_route_defs()) paths.emplace_back(r.pattern);
  for (const WebRoute& r : tag_route_defs()) paths.push_back(std::string(TAG_PREFIX) + std::string(r.pattern));
  for (const std::string& path : paths) {
    if (path == "/" || path == "/index.html") continue;  // the entry the daemon opens
    // A literal path in quotes (or with its query), or a parameter route's literal part followed by
    // its argument.
    const auto brace = path.find('{');
    bool reached = false;
    for (char q : {'\'', '"'}) {
      if (brace != std::string::npos) {
        reached = reached || all.find(q + path.substr(0, brace)) != std::string::npos;
        continue;
      }
      for (char after : {'\'', '"', '?'}) reached = reached || all.find(q + path + after) != std::string::npos;
    }
    EXPECT_TRUE(reached) << path << " is reached by no control of the page";
  }
}

}  // namespace
}  // namespace quarn::webd

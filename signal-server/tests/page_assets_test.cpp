// The asset embedder's rows: path, content type, a strong ETag over the bytes and the bytes
// unchanged, for the hub's pages and for a small list of awkward files (an empty one, NUL, quote,
// backslash and non-UTF-8 bytes, a name in a subfolder, an unknown ending).
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/embedded_assets.hpp"
#include "signal-server/pages/page_assets.hpp"
#include "signal-server/pages/portal_public.hpp"
#include "signal-server/pages/share_page.hpp"

namespace quarn::hub::testing {

std::span<const EmbeddedAsset> embed_fixture();

namespace {

std::string expected_etag(std::string_view bytes) { return "\"" + sha256_hex(bytes).substr(0, 32) + "\""; }

TEST(AssetEmbedder, RowsCarryPathTypeTagAndTheBytesUnchanged) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path;
    std::string_view content_type;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"page.html", "text/html; charset=utf-8", "<p>\xc3\xbc</p>\n"},
      {"sub/style.css", "text/css; charset=utf-8", "a{content:\"\\\\\"}\n"},
      {"empty.js", "text/javascript; charset=utf-8", ""},
      {"blob.bin", "application/octet-stream", "q\"\\\0\xff\r\n"sv},
  };
  const auto rows = embed_fixture();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(rows[i].path, c.path);  // in list order
    EXPECT_EQ(rows[i].content_type, c.content_type) << c.path;
    EXPECT_EQ(rows[i].bytes, c.bytes) << c.path;
    EXPECT_EQ(rows[i].etag, expected_etag(c.bytes)) << c.path;
    EXPECT_EQ(find_embedded_asset(rows, c.path), &rows[i]) << c.path;
  }
  EXPECT_EQ(find_embedded_asset(rows, "style.css"), nullptr);
  EXPECT_EQ(find_embedded_asset(rows, ""), nullptr);
  EXPECT_EQ(find_embedded_asset({}, "page.html"), nullptr);
}

TEST(AssetEmbedder, TheHubPagesAreServedFromTheirRows) {
  const auto rows = page_assets();
  for (std::string_view path : {"share_page.html", "portal_page.html"}) {
    const EmbeddedAsset* row = find_embedded_asset(rows, path);
    ASSERT_NE(row, nullptr) << path;
    EXPECT_EQ(row->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(row->etag, expected_etag(row->bytes)) << path;
    EXPECT_TRUE(row->bytes.starts_with("<!DOCTYPE html>")) << path;
  }
  EXPECT_EQ(share_page_html(), find_embedded_asset(rows, "share_page.html")->bytes);
  EXPECT_EQ(portal_page_html(), find_embedded_asset(rows, "portal_page.html")->bytes);
  EXPECT_EQ(page_asset_bytes("no_such_page.html"), "");
}

// The lines of a page's inline <style> block.
std::vector<std::string> inline_rules(std::string_view page) {
  const auto open = page.find("<style>\n");
  const auto close = page.find("</style>");
  std::vector<std::string> rules;
  if (open == std::string_view::npos || close == std::string_view::npos) return rules;
  std::string_view block = page.substr(open + 8, close - open - 8);
  while (!block.empty()) {
    const auto end = block.find('\n');
    rules.emplace_back(block.substr(0, end));
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
  }
  return rules;
}

TEST(AssetEmbedder, ThePagesLinkTheOneStyleSheetTheyShareAndRepeatNoneOfItsRules) {
  const EmbeddedAsset* sheet = find_embedded_asset(page_assets(), "page.css");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(sheet->etag, expected_etag(sheet->bytes));
  std::set<std::string> shared;
  for (const std::string& rule : inline_rules("<style>\n" + std::string(sheet->bytes) + "</style>")) shared.insert(rule);
  EXPECT_TRUE(shared.contains("[hidden]{display:none!important}"));

  const std::string link = "<link rel=\"stylesheet\" href=\"/storage/page.css\">\n<style>\n";
  std::vector<std::set<std::string>> own;
  for (std::string_view page : {share_page_html(), portal_page_html()}) {
    const std::string text(page);
    // Once, in the head, just before the page's own rules so that those still come last.
    const auto at = text.find(link);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find("stylesheet", at + 20), std::string::npos);
    EXPECT_LT(at, text.find("</head>"));
    const auto rules = inline_rules(page);
    EXPECT_FALSE(rules.empty());
    for (const std::string& rule : rules) EXPECT_FALSE(shared.contains(rule)) << "repeats the sheet: " << rule;
    own.emplace_back(rules.begin(), rules.end());
  }
  // A rule both pages need belongs in the sheet.
  for (const std::string& rule : own[0]) EXPECT_FALSE(own[1].contains(rule)) << "in both pages: " << rule;
}

}  // namespace
}  // namespace quarn::hub::testing

// The uploader page sending whole packages in headless Chromium against the real hub: a folder
// through the picker landing byte for byte beside its manifest, the shape of every request it
// made, and the cancel that abandons a package and the new package "Try again" sends.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/portal_page_browser.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The value of `key` in a query string, as sent (still encoded).
std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::size_t pos = q + 1;
  while (pos < target.size()) {
    const auto amp = target.find('&', pos);
    const std::string pair = target.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

TEST_F(PortalPageBrowser, AFolderGoesUpFileByFileAndInPartsAndLandsBesideItsManifest) {
  const std::string token = add_portal();
  const std::map<std::string, std::size_t> sent = {
      {"pick/tiny.bin", 1},
      {"pick/kilo.bin", 1024},
      {"pick/below.bin", 16 * MIB - 1},
      {"pick/exact.bin", 16 * MIB},
      {"pick/sub/forty.bin", 40 * MIB},
  };
  char seed = 'a';
  for (const auto& [path, size] : sent) make_file(path, size, seed++);
  make_file("pick/.DS_Store", 10);
  make_file("pick/empty.txt", 0);
  make_file("pick/.git/x", 3);
  make_file("pick/quarn-package.json", 2);

  auto out = PageBrowser::run("portal_page_send.js",
                              config(page_url(token), ",\"folder\":" + json::quote(scratch_path("pick"))));
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["view"], "form");
  EXPECT_EQ(out["count"], "5 files · 75.5 MB");
  EXPECT_EQ(out["skip"], "4 skipped (hidden, empty or duplicate)");
  EXPECT_EQ(out["listed"],
            "pick/below.bin 16.8 MB|pick/exact.bin 16.8 MB|pick/kilo.bin 1.0 KB|pick/sub/forty.bin 41.9 MB|"
            "pick/tiny.bin 1 B");
  EXPECT_EQ(out["progErr"], "");
  EXPECT_EQ(out["doneH"], "Delivered to Invoices");
  EXPECT_EQ(out["doneP"], "5 files · 75.5 MB — the recipient has your package.");
  EXPECT_EQ(out["rows"], "Done");
  EXPECT_EQ(out["bar"], "100");
  const int most = std::stoi(out["most"]);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 4);

  // What the hub stored: every file byte for byte, in the package folder beside the manifest.
  const auto rows = package_row(token);
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0].substr(0, rows[0].find('|'));
  const std::string folder = rows[0].substr(id.size() + 1, rows[0].find('|', id.size() + 1) - id.size() - 1);
  EXPECT_THAT(rows[0], HasSubstr("|complete|"));
  seed = 'a';
  for (const auto& [path, size] : sent) {
    EXPECT_EQ(digest(stored_bytes(folder + "/" + path)), digest(pattern(size, seed++))) << path;
  }
  EXPECT_THAT(stored_bytes(folder + "/quarn-package.json"), HasSubstr("pick/sub/forty.bin"));

  // The requests: the metadata without the planted cookie (which the page's own calls carry, as
  // the browser adds it), one PUT per small file, init, parts and completion per large one.
  std::map<std::string, int> by_route;
  std::map<std::string, std::set<std::string>> parts;  // upload id -> part numbers
  std::map<std::string, int> puts;                     // small file path -> PUTs
  for (const std::string& line : page_lines(out["requests"])) {
    const std::string route = route_of(line, token);
    if (route.empty()) continue;
    const std::string bare = route.substr(0, route.find('?'));
    ++by_route[bare];
    if (bare == "GET /meta") {
      EXPECT_THAT(line, HasSubstr(" cookie=-")) << line;
    }
    if (bare == "POST /package") {
      EXPECT_THAT(line, HasSubstr(" cookie=planted=c00k1e")) << line;
    }
    if (bare == "PUT /file") {
      EXPECT_EQ(query_value(route, "pkg"), id);
      ++puts[query_value(route, "path")];
    }
    if (bare == "PUT /upload/part") parts[query_value(route, "id")].insert(query_value(route, "n"));
    EXPECT_THAT(line, HasSubstr(" pass=-")) << line;
  }
  const std::map<std::string, int> routes = {
      {"GET ", 1},  // the page
      {"GET /meta", 1},         {"POST /package", 1},          {"PUT /file", 3},
      {"POST /upload/init", 2}, {"PUT /upload/part", 9},       {"POST /upload/complete", 2},
      {"POST /package/" + id + "/complete", 1},
  };
  EXPECT_EQ(by_route, routes);
  const std::map<std::string, int> small = {{"pick%2Fbelow.bin", 1}, {"pick%2Fkilo.bin", 1}, {"pick%2Ftiny.bin", 1}};
  EXPECT_EQ(puts, small);
  std::multiset<std::size_t> counts;
  for (const auto& [upload, numbers] : parts) counts.insert(numbers.size());
  EXPECT_EQ(counts, (std::multiset<std::size_t>{4, 5}));
  expect_clean(out);
}

TEST_F(PortalPageBrowser, CancelAbandonsThePackageAndTryAgainSendsANewOneWithTheSameFiles) {
  const std::string token = add_portal();
  make_file("pick/a.bin", 3000, 'a');
  make_file("pick/big.bin", 24 * MIB, 'b');
  auto running = start_script("portal_page_cancel.js", config(page_url(token), ",\"folder\":" +
                                                                                  json::quote(scratch_path("pick"))));
  auto out = running.get();
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["cancelled"], "Upload cancelled.");
  EXPECT_EQ(out["cancelShown"], "false");
  EXPECT_EQ(out["retryShown"], "true");
  EXPECT_THAT(out["labels"], HasSubstr("Failed"));
  EXPECT_EQ(out["again"], "form");
  EXPECT_EQ(out["againCount"], "2 files · 25.2 MB");
  EXPECT_EQ(out["doneH"], "Delivered to Invoices");

  // Both packages were made within the same second of the hub's clock: told apart by their state.
  std::map<std::string, std::string> by_state;  // status|error -> package id
  for (const std::string& row : package_row(token)) {
    const auto id_end = row.find('|');
    const auto folder_end = row.find('|', id_end + 1);
    by_state[row.substr(folder_end + 1)] = row.substr(0, id_end);
  }
  ASSERT_EQ(by_state.size(), 2u);
  ASSERT_TRUE(by_state.contains("abandoned|cancelled by the sender"));
  ASSERT_TRUE(by_state.contains("complete|-"));
  const std::string first = by_state["abandoned|cancelled by the sender"];
  EXPECT_THAT(out["requests"], HasSubstr("/storage/p/" + token + "/package/" + first + "/abort"));
  EXPECT_THAT(out["requests"], ::testing::Not(HasSubstr("/package/" + by_state["complete|-"] + "/abort")));
  expect_clean(out);
}

}  // namespace
}  // namespace quarn::hub::testing

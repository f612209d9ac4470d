/*
 * Checks that the byte and chunk totals of a selection are plain sums over the picked indices, and
 * that the web seed override, which is kept between calls, can be set, replaced and cleared.
 */
#include "agent/jobs/selection_totals.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarn {
namespace {

FileManifest file(std::uint64_t size, std::uint64_t chunks) {
  FileManifest m;
  m.size = size;
  m.chunk_count = chunks;
  return m;
}

TEST(SelectionTotalsTest, SumsSelectedEntriesWithRepeatsAndWrap) {
  const std::vector<FileManifest> files = {file(10, 1), file(20, 2), file(30, 3), file(UINT64_MAX, 0)};
  const std::vector<std::uint32_t> pick = {0, 2};
  EXPECT_EQ(selected_total_bytes(files, pick), 40u);
  EXPECT_EQ(selected_total_chunks(files, pick), 4u);
  EXPECT_EQ(selected_total_bytes(files, std::vector<std::uint32_t>{}), 0u);
  // An index given twice counts twice: 2 + 2 chunks.
  EXPECT_EQ(selected_total_chunks(files, std::vector<std::uint32_t>{1, 1}), 4u);
  // The sum wraps in 64 bits without an error: UINT64_MAX + 10 gives 9.
  EXPECT_EQ(selected_total_bytes(files, std::vector<std::uint32_t>{3, 0}), 9u);
}

TEST(WebSeedOverrideTest, EmptyClearsAndALaterCallReplaces) {
  set_web_seed_override(std::string("https://mirror.example/a"));
  EXPECT_EQ(web_seed_override(), "https://mirror.example/a");
  // The text is stored as given, surrounding spaces included.
  set_web_seed_override(std::string(" https://mirror.example/b "));
  EXPECT_EQ(web_seed_override(), " https://mirror.example/b ");
  set_web_seed_override(std::string());
  EXPECT_EQ(web_seed_override(), std::nullopt);
  set_web_seed_override(std::string("x"));
  // Ending on a cleared override leaves nothing set for later tests.
  set_web_seed_override(std::nullopt);
  EXPECT_EQ(web_seed_override(), std::nullopt);
}

}  // namespace
}  // namespace quarn

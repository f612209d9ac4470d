// Core's JSON reader: the tree reader in both duplicate modes and the skipping reader; an accepted
// text written back reads to the same tree.
#include <array>

#include "fuzz/fuzz_support.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  for (auto dups : {json::Duplicates::Fail, json::Duplicates::LastWins}) {
    auto v = json::parse(text, {.duplicates = dups});
    if (!v) {
      fuzz::check_refusal(v.error());
      fuzz::require(v.error().line >= 1 && v.error().column >= 1, "text refusal without a position");
      continue;
    }
    const std::string out = json::to_string(*v);
    auto back = json::parse(out);
    if (!back) fuzz::fault("written tree does not read:", out);
    fuzz::require(*back == *v, "written tree reads to another");
    fuzz::require(json::to_string(*back) == out, "writer is not stable");
  }
  // Skip mode over the top-level object: only "a" and "type" are built.
  static constexpr std::array<std::string_view, 2> keys{"a", "type"};
  auto skipped = json::parse(text, {.top_level_keys = std::span<const std::string_view>(keys)});
  auto full = json::parse(text);
  if (full && !skipped) fuzz::fault("skip mode refuses what the tree reader takes:", skipped.error().message);
  return 0;
}

// The version advice a client below the hub's minimum shows.
#include "cli/commands/version_advice.hpp"

#include <gtest/gtest.h>

namespace quarn::cli {
namespace {

// The advice appears only when the client's version is lower than the hub's minimum. The hub's own
// notice is then shown by itself; without one, a sentence is built from both versions, the
// deadline and the update address.
TEST(VersionAdvice, OnlyBelowTheMinimumAndTheNoticeFirst) {
  struct Case {
    const char* min_app;
    const char* own;
    const char* notice;
    const char* hard_after;
    // Unset means no advice. An empty or unreadable minimum gives none either, even when a notice
    // is present.
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"2.0.0", "1.9.9", "please update", "", "please update"},
      {"2.0", "1.10.0", "", "2030-01-01T00:00:00Z",
       "this version (1.10.0) is below the hub's minimum (2.0); it is let in until 2030-01-01T00:00:00Z; update from "
       "https://example.test/dl"},
      {"1.2.3", "1.2.3", "please update", "", std::nullopt},
      {"1.2", "1.10", "please update", "", std::nullopt},  // numbers, not text
      {"", "0.1.0", "maintenance on Sunday", "", std::nullopt},
      {"not a version", "0.1.0", "x", "", std::nullopt},
      {"2.0", "1.0.0", "update\x1b[2Jnow", "", "update\\u{1b}[2Jnow"},
  };
  for (const auto& c : cases) {
    Limits l;
    l.min_app = c.min_app;
    l.notice = c.notice;
    l.hard_after = c.hard_after;
    l.update_url = "https://example.test/dl";
    // Control characters in the notice come out escaped, so text from the hub cannot clear or
    // recolour the terminal.
    const auto got = version_advice(l, c.own);
    EXPECT_EQ(got, c.shown) << c.min_app << " " << c.own;
  }
}

}  // namespace
}  // namespace quarn::cli

// The policy in force, per-platform look-ups and the refusal texts.
#include "signal-server/policy/policy_store.hpp"

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

VersionPolicy policy_with_notice(std::string notice) {
  VersionPolicy p;
  p.notice = std::move(notice);
  return p;
}

// Setting an override replaces the one before it and does not stack: after "admin" and "admin 2",
// one reset goes straight back to "startup". With no startup policy the reset leaves none in
// force.
TEST(VersionPolicyStore, OverrideWinsWhileSet) {
  VersionPolicyStore none(std::nullopt);
  EXPECT_FALSE(none.effective_policy());
  none.set_policy_override(policy_with_notice("admin"));
  EXPECT_EQ(none.effective_policy()->notice, "admin");
  none.set_policy_override(std::nullopt);
  EXPECT_FALSE(none.effective_policy());

  VersionPolicyStore store(policy_with_notice("startup"));
  // Taken before and during the override, so that the checks at the end can show whether later
  // changes reach them.
  auto before = store.effective_policy();
  store.set_policy_override(policy_with_notice("admin"));
  auto during = store.effective_policy();
  store.set_policy_override(policy_with_notice("admin 2"));
  EXPECT_EQ(store.effective_policy()->notice, "admin 2");
  store.set_policy_override(std::nullopt);
  EXPECT_EQ(store.effective_policy()->notice, "startup");
  // Copies handed out earlier do not change.
  EXPECT_EQ(before->notice, "startup");
  EXPECT_EQ(during->notice, "admin");
}

// Keys match by exact case: "Windows" misses "windows" and falls to the star's 1.0.0, as an empty
// platform does. Without a star such a platform gets no value. A single string holds for whatever
// platform is asked, the empty one included.
TEST(ResolveForPlatform, OwnKeyThenStarThenNone) {
  const PerPlatform with_star{std::map<std::string, std::string>{{"windows", "2.0.0"}, {"*", "1.0.0"}}};
  const PerPlatform without_star{std::map<std::string, std::string>{{"windows", "2.0.0"}}};
  const PerPlatform single{std::string("1.2")};
  struct Case {
    // Points at the maps declared above, which must stay alive while the loop runs.
    const PerPlatform* value;
    const char* platform;
    std::optional<std::string> want;
  };
  for (const auto& c : {Case{&with_star, "windows", "2.0.0"}, Case{&with_star, "linux", "1.0.0"},
                        Case{&with_star, "Windows", "1.0.0"}, Case{&with_star, "", "1.0.0"},
                        Case{&without_star, "windows", "2.0.0"}, Case{&without_star, "linux", std::nullopt},
                        Case{&without_star, "", std::nullopt}, Case{&single, "ios", "1.2"}, Case{&single, "", "1.2"}})
    EXPECT_EQ(resolve_for_platform(*c.value, c.platform), c.want) << c.platform;
}

// An empty url falls back to the download page, both in the message and in the url field. The
// version is shown as it was sent, so " junk " keeps its spaces and gives a double space in the
// text, while an empty one reads "(unversioned)" without the product name before it. The minimum
// is named only for BelowFloor.
TEST(UpgradeRequired, Messages) {
  const std::string page(DOWNLOAD_PAGE);
  ASSERT_TRUE(page.starts_with("https://"));
  struct Case {
    std::string_view url;
    RefusalReason reason;
    std::string_view version;
    std::string_view min_app;
    UpgradeRefusal want;
  };
  const Case cases[] = {
      {"https://u.test/get", RefusalReason::Blocked, "1.4.0", "",
       {"version mismatch: quarn 1.4.0 has a known critical defect and is refused — update at https://u.test/get", "",
        "https://u.test/get", RefusalReason::Blocked}},
      {"", RefusalReason::BelowFloor, "1.2.3-beta", "2.0",
       {"version mismatch: quarn 1.2.3-beta is below the supported minimum 2.0 — update at " + page, "2.0", page,
        RefusalReason::BelowFloor}},
      {"", RefusalReason::Unversioned, "", "",
       {"version mismatch: (unversioned) predates the supported baseline — update at " + page, "", page,
        RefusalReason::Unversioned}},
      {"x", RefusalReason::Unversioned, " junk ", "",
       {"version mismatch: quarn  junk  predates the supported baseline — update at x", "", "x",
        RefusalReason::Unversioned}},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade_required_message(c.url, c.reason, c.version, c.min_app), c.want);
  EXPECT_EQ(refusal_label(RefusalReason::BelowFloor), "belowFloor");
  // Pins the number behind the enumerator, so reordering RefusalReason fails here.
  EXPECT_EQ(static_cast<int>(RefusalReason::Unversioned), 2);
}

}  // namespace
}  // namespace quarn::hub

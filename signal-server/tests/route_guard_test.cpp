// Who may call each route, read from the rows: every /admin route but the health check takes the
// admin token, every /tag route a signed-in caller with a tag, and every /storage route a
// signed-in cloud account except the public ones (share and portal pages with their reads and
// uploads, downloads by ticket, the speed test's information and ping) and the speed test's
// transfers, which take a sign-in alone.
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "signal-server/hub/routes.hpp"

namespace quarn::hub {
namespace {

Guard expected_guard(std::string_view pattern) {
  static const std::set<std::string_view> PUBLIC = {"/ws", "/geo", "/admin/healthz", "/storage/speedtest-info",
                                                    "/storage/speedtest/ping", "/storage/dl/{ticket}"};
  if (PUBLIC.contains(pattern)) return Guard::Public;
  if (pattern.starts_with("/storage/s/") || pattern.starts_with("/storage/p/")) return Guard::Public;
  if (pattern == "/storage/speedtest/down" || pattern == "/storage/speedtest/up") return Guard::SignedIn;
  if (pattern.starts_with("/admin/")) return Guard::Admin;
  if (pattern.starts_with("/tag/")) return Guard::Tag;
  if (pattern.starts_with("/storage/")) return Guard::CloudAccount;
  ADD_FAILURE() << "a route outside the known families: " << pattern;
  return Guard::Public;
}

TEST(RouteGuards, EveryRowCarriesTheGuardOfItsFamily) {
  std::set<std::pair<Method, std::string_view>> seen;
  for (const auto& row : hub_routes()) {
    EXPECT_EQ(guard_name(row.guard), guard_name(expected_guard(row.pattern)))
        << method_name(row.method) << " " << row.pattern;
    EXPECT_NE(row.handler, nullptr) << row.pattern;
    EXPECT_TRUE(seen.insert({row.method, row.pattern}).second) << "twice: " << row.pattern;
  }
}

}  // namespace
}  // namespace quarn::hub

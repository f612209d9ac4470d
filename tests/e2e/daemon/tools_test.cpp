// The page's tools on a signed-in daemon (tools.js): the server speed test against the world's
// hub, run to its end and cancelled; the bonding choice and its address list; the hardware test
// started and cancelled; the firewall card's add and remove. What the page shows is checked
// against the daemon's own status answers.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/daemon/daemon_world.hpp"

namespace quarn::e2e {
namespace {

class Tools : public DaemonSuite {};

nlohmann::json answer(DaemonUser& user, const std::string& route) {
  const auto r = user.client().get(route);
  EXPECT_EQ(r.status, 200) << route << ": " << r.body;
  return nlohmann::json::parse(r.body, nullptr, false);
}

TEST_F(Tools, SpeedTestsBondingAndTheFirewallCardThroughTheirControls) {
  DaemonUser& dora = daemon_user("dora", true);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start(dora));
  json::Object config = dora.page_config();
  config.set("server", world_->base_url());
  auto script = run_script("tools.js", std::move(config));

  // The run went to the hub typed in and ended with its figures.
  ASSERT_TRUE(reached("measured", script)) << ended(script);
  auto st = answer(dora, "/api/st/status");
  ASSERT_TRUE(st.is_object()) << st.dump();
  EXPECT_EQ(st.value("stage", ""), "done") << st.dump();
  ASSERT_TRUE(st["history"].is_array() && st["history"].size() == 1u) << st.dump();
  EXPECT_EQ(st["history"][0].value("transport", ""), "QUIC") << st.dump();
  EXPECT_GT(st["history"][0].value("downBps", 0.0), 0.0) << st.dump();
  EXPECT_GT(st["history"][0].value("upBps", 0.0), 0.0) << st.dump();
  const auto settings = answer(dora, "/api/settings");
  EXPECT_EQ(settings.value("speedtest_server", ""), world_->base_url()) << settings.dump();
  go("measured");

  // The cancelled run left no second entry.
  ASSERT_TRUE(reached("cancelled", script)) << ended(script);
  st = answer(dora, "/api/st/status");
  EXPECT_NE(st.value("stage", ""), "down") << st.dump();
  EXPECT_NE(st.value("stage", ""), "up") << st.dump();
  EXPECT_EQ(st["history"].size(), 1u) << st.dump();
  go("cancelled");

  ASSERT_TRUE(reached("bench", script)) << ended(script);
  const auto bench = answer(dora, "/api/bench/status");
  EXPECT_FALSE(bench.value("running", true)) << bench.dump();
  go("bench");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_NE(out["serverSaved"].find(world_->base_url()), std::string::npos) << out["serverSaved"];
  EXPECT_EQ(out["interfaces"], "200");
  // The machine's addresses as the daemon lists them (the world's namespaces come and go, so no
  // list is fixed here): at least one, each with its address.
  EXPECT_TRUE(out["bondChoice"].starts_with("Addresses to bond ")) << out["bondChoice"];
  EXPECT_EQ(out["bondChoice"].find("No network addresses were found."), std::string::npos) << out["bondChoice"];
  EXPECT_NE(out["bondChoice"].find_first_of("0123456789"), std::string::npos) << out["bondChoice"];
  // This machine has no firewall the daemon manages: the card says so, and each change fails in
  // its own words without leaving the card busy.
  EXPECT_EQ(out["firewall"], "The firewall is off. Quarn has no rule.");
  EXPECT_TRUE(out["fwAdd"].starts_with("Could not add firewall exception: ")) << out["fwAdd"];
  EXPECT_TRUE(out["fwRemove"].starts_with("Could not remove firewall exception: ")) << out["fwRemove"];

  json::Object facts;
  facts.set("firstRun", out["firstRun"]);
  facts.set("bench", out["bench"]);
  facts.set("fwAdd", out["fwAdd"]);
  report("tools", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e

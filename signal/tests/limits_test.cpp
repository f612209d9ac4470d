/*
 * Checks how a limits record is read from JSON and written back, how the hub plan and the cached
 * limits and notice are kept, how an offer gets its revision and capability words, and the exact
 * text of error envelopes. The plan and the cache belong to the whole process, so the tests that
 * use them begin with clear_all and do not depend on what ran before. The offer test relies on
 * that state too: the disabled caps of the stored limits decide which words an offer carries.
 */
#include "signal/limits.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "signal/message.hpp"

using namespace quarn;

namespace {

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. Text
// that does not parse marks the test as failed and goes on as nullopt, so an empty v is not
// dereferenced.
std::optional<Limits> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return limits_from_value(v ? std::optional<json::Value>(*v) : std::nullopt);
}

// Both calls are needed, because reset_signal_cache leaves the hub plan in place.
void clear_all() {
  clear_hub_plan();
  reset_signal_cache();
}

}  // namespace

TEST(LimitsRecord, CompleteRecordsAndRejections) {
  auto premium = read(R"({"plan":"premium"})");
  ASSERT_TRUE(premium);
  EXPECT_EQ(*premium, (Limits{.plan = "premium"}));
  // The array form fills members by position. One element is enough, as plan comes first and the
  // rest may be missing.
  auto basic = read(R"(["basic"])");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->plan, "basic");
  auto extra = read(R"({"plan":"free","extra":{"x":[1]}})");
  ASSERT_TRUE(extra);
  // 18446744073709551615 is 2^64 - 1, the top of the unsigned 64-bit range. A reader that went
  // through a double would round it to 2^64 and lose it.
  auto full = read(R"({"plan":"max","maxBytes":18446744073709551615,"disabledCaps":["fec"],"serverCaps":["tag"],)"
                   R"("minApp":"1","latestApp":"2","hardAfter":"2030-01-01","updateUrl":"u","notice":"n"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->max_bytes, UINT64_MAX);
  EXPECT_EQ(full->hard_after, "2030-01-01");

  // An optional member may be missing, but null or a value of another type rejects the whole
  // record. The long array has ten elements for nine members, and the empty one lacks the plan.
  for (const char* t : {R"({"maxBytes":1})", R"({"plan":"free","maxBytes":-1})", R"({"plan":"free","maxBytes":1.5})",
                        R"({"plan":"free","notice":null})", R"({"plan":"free","minApp":3})", R"([])",
                        R"(["free",0,"","","","","",[],[],"x"])", R"("free")"})
    EXPECT_FALSE(read(t)) << t;
  EXPECT_FALSE(limits_from_value(std::nullopt));
}

TEST(LimitsRecord, HubFormSortedWithPlanAndMaxBytesAlways) {
  EXPECT_EQ(json::to_string(to_value(Limits{.plan = "free"})), R"({"maxBytes":0,"plan":"free"})");
  // Filled by position: the two empty strings are hard_after and notice, and neither key appears
  // in the text.
  Limits l{"basic", 5, "1.0", "2.0", "", "u", "", {"fec"}, server_caps(true)};
  EXPECT_EQ(json::to_string(to_value(l)),
            R"({"disabledCaps":["fec"],"latestApp":"2.0","maxBytes":5,"minApp":"1.0","plan":"basic",)"
            R"("serverCaps":["tag","chat"],"updateUrl":"u"})");
  EXPECT_TRUE(server_caps(false).empty());
}

TEST(HubState, PlanSurvivesCacheResetAndIgnoresEmptyPlans) {
  clear_all();
  EXPECT_FALSE(hub_limits());
  // An empty plan discards the call as a whole, its byte count too. That is why the later ("", 5)
  // leaves 100 standing.
  set_hub_limits("", 9);
  EXPECT_FALSE(hub_limits());
  set_hub_limits("premium", 100);
  set_hub_limits("", 5);
  EXPECT_EQ(hub_limits(), (HubPlan{"premium", 100}));

  store_last_limits(Limits{.plan = "premium", .disabled_caps = {"fec"}});
  store_upgrade_notice(SignalError{"old", "upgradeRequired", "2.0", "u"});
  auto copy = last_limits();
  ASSERT_TRUE(copy);
  copy->disabled_caps.push_back("cv");  // a copy: the stored record does not change
  EXPECT_EQ(disabled_caps(), std::vector<std::string>{"fec"});
  EXPECT_EQ(upgrade_notice()->min_app, "2.0");

  reset_signal_cache();
  EXPECT_FALSE(last_limits());
  EXPECT_FALSE(upgrade_notice());
  EXPECT_TRUE(disabled_caps().empty());
  EXPECT_EQ(hub_limits(), (HubPlan{"premium", 100}));

  clear_hub_plan();
  EXPECT_FALSE(hub_limits());
}

TEST(HubState, ConcurrentWritersAndReadersSeeWholeValues) {
  clear_all();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        const std::string plan = t % 2 ? "basic" : "max";
        set_hub_limits(plan, plan == "basic" ? 1 : 2);
        // Another thread may have written since the line above, so the test cannot expect its own
        // plan back. It can expect a matching pair: basic with 1 or max with 2. Basic with 2 would
        // be half of one write and half of another.
        auto seen = hub_limits();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->max_bytes, seen->plan == "basic" ? 1u : 2u);
        store_last_limits(Limits{.plan = plan});
        // Run against the other threads' plan writes on purpose: if it touched the plan, the
        // ASSERT above could find none.
        reset_signal_cache();
      }
    });
  }
  for (auto& th : threads) th.join();
  clear_all();
}

TEST(OfferFeatures, StampsRevisionAndCapabilityWords) {
  clear_all();
  Offer o;
  o.caps = {"mine"};
  const Offer all = offer_features(o);
  EXPECT_EQ(all.wire_rev, 1u);
  EXPECT_EQ(all.wire_min, 1u);
  EXPECT_EQ(all.caps, (std::vector<std::string>{"redial", "fec", "cv", "cvlayer", "st-invite"}));
  EXPECT_EQ(o.caps, std::vector<std::string>{"mine"});  // the caller's record is untouched

  // "unknown" matches no capability word and has no effect. The remaining words keep their order.
  store_last_limits(Limits{.plan = "free", .disabled_caps = {"fec", "cvlayer", "unknown"}});
  const Offer gated = offer_features(o);
  EXPECT_EQ(gated.caps, (std::vector<std::string>{"redial", "cv", "st-invite"}));

  // A revision that is already set passes through untouched, caps included, although fec and
  // cvlayer are still disabled here.
  Offer rev2;
  rev2.wire_rev = 2;
  rev2.caps = {"x"};
  EXPECT_EQ(offer_features(rev2), rev2);

  store_last_limits(Limits{.plan = "free", .disabled_caps = {"redial", "fec", "cv", "cvlayer", "st-invite"}});
  Offer none = offer_features(Offer{});
  EXPECT_TRUE(none.caps.empty());
  EXPECT_EQ(json::to_string(to_value(none)), R"({"fingerprint":"","pwd":"","ufrag":"","wire_min":1,"wire_rev":1})");
  clear_all();
}

TEST(VersionRefusal, FrameAndHandBuiltFallback) {
  EXPECT_EQ(encode_error_envelope("K7Q", "update required", "1.4.0", "https://quarn.app/dl"),
            R"({"type":"error","code":"K7Q","payload":{"code":"upgradeRequired","message":"update required",)"
            R"("minApp":"1.4.0","updateUrl":"https://quarn.app/dl"}})");
  EXPECT_EQ(encode_error_envelope("", "m", "", ""),
            R"({"type":"error","code":"","payload":{"code":"upgradeRequired","message":"m"}})");

  const std::string by_hand = error_envelope_by_hand("a\"b\\", "line\nbreak\x01 /\xC3\xA9");
  EXPECT_EQ(by_hand, "{\"type\":\"error\",\"code\":\"a\\\"b\\\\\",\"payload\":{\"message\":"
                     "\"line\\nbreak\\u0001 /\xC3\xA9\"}}");
  // Reading the text back with the ordinary decoder shows that the hand-built form is valid JSON
  // and loses nothing.
  auto env = decode_envelope(by_hand);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->code, "a\"b\\");
  auto err = read_signal_error(*env->payload);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "line\nbreak\x01 /\xC3\xA9");
}

#include "signal/stats.hpp"

#include <gtest/gtest.h>

#include "signal/message.hpp"

using namespace quarn;

TEST(StatsRecord, WrittenForms) {
  EXPECT_EQ(json::to_string(to_value(Stats{})), R"({"bytes":0})");
  EXPECT_EQ(json::to_string(to_value(RungOutcome{"ice", 0, ""})), R"({"rung":"ice"})");
  EXPECT_EQ(json::to_string(to_value(RungOutcome{})), R"({})");
  EXPECT_EQ(json::to_string(to_value(Stats{.files = 2, .rungs = {RungOutcome{}}})), R"({"bytes":0,"files":2,"rungs":[{}]})");
}

TEST(StatsRecord, ReportFrameIsByteExact) {
  const Stats s{"quic-direct", 1048576, 0, {{"ice", 812, ""}, {"https", 15000, "Timeout"}}};
  EXPECT_EQ(encode_envelope({MsgKind::Stats, "K7Q\xE2\x80\xA6", Role::Sender, to_value(s)}),
            "{\"type\":\"stats\",\"code\":\"K7Q\xE2\x80\xA6\",\"role\":\"sender\",\"payload\":{\"bytes\":1048576,"
            "\"rungs\":[{\"ms\":812,\"rung\":\"ice\"},{\"err\":\"Timeout\",\"ms\":15000,\"rung\":\"https\"}],"
            "\"transport\":\"quic-direct\"}}");
}

TEST(StatsRecord, HubReadsWhatClientsWrite) {
  const Stats s{"relay", 7, 3, {{"relay", 1, "Signal"}, {}}};
  auto back = read_stats(to_value(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  auto array = read_stats(*json::parse(R"(["t",1,2,[["ice",5],{"err":"Io"}]])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->rungs, (std::vector<RungOutcome>{{"ice", 5, ""}, {"", 0, "Io"}}));
  EXPECT_TRUE(read_stats(*json::parse("{}")));
  for (const char* t : {R"({"files":4294967296})", R"({"bytes":-1})", R"({"rungs":{}})", R"({"rungs":[["a",1,"b","c"]]})",
                        R"({"transport":null})", R"({"rungs":[{"ms":1.5}]})"})
    EXPECT_FALSE(read_stats(*json::parse(t))) << t;
}

TEST(ClampRungs, BoundsCountTextAndDuration) {
  std::vector<RungOutcome> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"r" + std::to_string(i), static_cast<std::uint64_t>(i), ""});
  auto kept = clamp_rungs(ten);
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front().rung, "r0");
  EXPECT_EQ(kept.back().rung, "r7");

  const std::string ascii30(30, 'a');
  const std::string e_at_24 = std::string(23, 'a') + "\xC3\xA9";      // 24th byte starts a 2-byte character
  const std::string euro_at_23 = std::string(22, 'a') + "\xE2\x82\xAC";  // bytes 23..25
  const std::string exact24 = std::string(22, 'a') + "\xC3\xA9";
  auto c = clamp_rungs({{ascii30, 5000000000ull, e_at_24}, {euro_at_23, 4294967295ull, exact24}});
  EXPECT_EQ(c[0].rung, std::string(24, 'a'));
  EXPECT_EQ(c[0].err, std::string(23, 'a'));
  EXPECT_EQ(c[0].ms, 4294967295u);
  EXPECT_EQ(c[1].rung, std::string(22, 'a'));
  EXPECT_EQ(c[1].err, exact24);
  EXPECT_EQ(c[1].ms, 4294967295u);
  EXPECT_TRUE(clamp_rungs({}).empty());
}

/*
 * Pins down the stored form of a benchmark report and the figures derived from it. A sample report
 * and its exact JSON text are kept side by side; tests encode one, decode the other, or alter a
 * single member and look at the refusal. Further tests cover how rates are selected for
 * publication and how the disk figures decode on their own. Exact text and message comparisons
 * mean that a change in member order, number format or wording shows up here.
 */
#include "agent/bench/bench_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

using namespace quarn;
using Json = nlohmann::ordered_json;

namespace {

// Every rate is different, so a mix-up between two fields cannot pass unnoticed. The aggregate for
// disk is positional and must stay in step with the member order in DISK_TEXT.
BenchReport sample_report() {
  BenchReport r;
  r.when_ms = 1717000000123;
  r.mib = 1024;
  r.dir = "/data/disk one";
  r.disk = {1.5e9, 2.25e9, 1.75e9, 1.25e9, 4.5e8, 6866.5, 3.0e8, 4577.0};
  r.hash_bps = 6.2e9;
  r.crypto_bps = 4.1e9;
  return r;
}

constexpr const char* DISK_TEXT =
    R"({"write_bps":1500000000.0,"read_bps":2250000000.0,"write_head_bps":1750000000.0,)"
    R"("write_tail_bps":1250000000.0,"rand_read_bps":450000000.0,"rand_read_iops":6866.5,)"
    R"("rand_write_bps":300000000.0,"rand_write_iops":4577.0})";

// The tail goes in just before the closing brace, so it must be empty or start with a comma.
std::string report_text(std::string_view tail) {
  return std::string(R"({"when_ms":1717000000123,"mib":1024,"dir":"/data/disk one","disk":)") + DISK_TEXT +
         R"(,"hash_bps":6200000000.0,"crypto_bps":4100000000.0)" + std::string(tail) + "}";
}

}  // namespace

// Covers all four combinations of the two optional rates. An absent rate leaves no member in the
// text, and when both are present loopback_bps comes first.
TEST(BenchReportCodec, RoundTripsByteExact) {
  struct Case {
    std::optional<double> loopback, chacha;
    std::string tail;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, 3.9e9, R"(,"crypto_chacha_bps":3900000000.0)"},
      {1.25e9, 3.9e9, R"(,"loopback_bps":1250000000.0,"crypto_chacha_bps":3900000000.0)"},
      {1.25e9, std::nullopt, R"(,"loopback_bps":1250000000.0)"},
  };
  for (const auto& c : cases) {
    auto r = sample_report();
    r.loopback_bps = c.loopback;
    r.crypto_chacha_bps = c.chacha;
    const auto text = encode_bench_report(r);
    EXPECT_EQ(text, report_text(c.tail));
    auto back = parse_bench_report(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);
    // Encoding the decoded value again shows that stored text survives a load and save unchanged.
    EXPECT_EQ(encode_bench_report(*back), text);
  }
}

TEST(BenchReportCodec, OptionalRatesAbsentOrNullAreNotMeasured) {
  // The null members are deliberately accepted on input but not reproduced: both inputs encode to
  // the text without optional members.
  for (const auto& tail : {std::string(), std::string(R"(,"crypto_chacha_bps":null,"loopback_bps":null)")}) {
    auto r = parse_bench_report(report_text(tail));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->crypto_chacha_bps);
    EXPECT_FALSE(r->loopback_bps);
    EXPECT_EQ(encode_bench_report(*r), report_text(""));
  }
}

TEST(BenchReportCodec, RefusesBadCounts) {
  // Counts must be unsigned integers as written: 1.0 is refused although its value is whole, and
  // the last entry is 2^64, one more than 64 bits can hold.
  for (const char* when : {"1.5", "1.0", "-1", "\"5\"", "null", "18446744073709551616"}) {
    auto v = Json::parse(report_text(""));
    v["when_ms"] = Json::parse(when);
    auto r = decode_bench_report(v);
    ASSERT_FALSE(r) << when;
    EXPECT_NE(r.error().message.find("when_ms"), std::string::npos) << r.error().message;
  }
  auto v = Json::parse(report_text(""));
  v["mib"] = 2.5;
  EXPECT_FALSE(decode_bench_report(v));
  // The largest 64-bit value must come back exactly; a detour through double would round it to
  // 2^64.
  v["mib"] = 18446744073709551615ull;
  ASSERT_TRUE(decode_bench_report(v));
  EXPECT_EQ(decode_bench_report(v)->mib, 18446744073709551615ull);
}

TEST(BenchReportCodec, MissingMemberNamesTheField) {
  // Only required members are listed. The two optional rates may be missing, as the tests above
  // show.
  const char* report_members[] = {"when_ms", "mib", "dir", "disk", "hash_bps", "crypto_bps"};
  for (const char* name : report_members) {
    auto v = Json::parse(report_text(""));
    v.erase(name);
    auto r = decode_bench_report(v);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message.find(std::string("missing field `") + name + "`"), std::string::npos)
        << r.error().message;
  }
  const char* disk_members[] = {"write_bps",     "read_bps",       "write_head_bps", "write_tail_bps",
                                "rand_read_bps", "rand_read_iops", "rand_write_bps", "rand_write_iops"};
  // The same rule holds one level down: the message must name the inner member and not just disk.
  for (const char* name : disk_members) {
    auto v = Json::parse(report_text(""));
    v["disk"].erase(name);
    auto r = decode_bench_report(v);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message.find(std::string("missing field `") + name + "`"), std::string::npos)
        << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  }
}

TEST(BenchReportCodec, TypeRules) {
  // Rates take any number, integral or not, and refuse everything else.
  auto v = Json::parse(report_text(""));
  // An integer literal and a negative number both pass, so decoding checks the type of a rate and
  // not whether it is plausible.
  v["hash_bps"] = 7;
  v["disk"]["read_bps"] = -3;
  auto ok = decode_bench_report(v);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->hash_bps, 7.0);
  EXPECT_EQ(ok->disk.read_bps, -3.0);

  // Null is refused for crypto_bps although the optional rates accept it, and an optional rate
  // still refuses a value of the wrong type such as true.
  const std::pair<const char*, Json> bad[] = {
      {"dir", 5}, {"disk", Json::array()}, {"crypto_bps", "4"}, {"crypto_bps", nullptr}, {"crypto_chacha_bps", true}};
  for (const auto& [name, value] : bad) {
    auto b = Json::parse(report_text(""));
    b[name] = value;
    auto r = decode_bench_report(b);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message.find(name), std::string::npos) << r.error().message;
  }
  // A root that is not an object and text that is not complete JSON must both come back as failed
  // results.
  EXPECT_FALSE(decode_bench_report(Json::array()));
  EXPECT_FALSE(parse_bench_report("{"));
}

// Unknown members are tolerated at the top level and inside disk, whatever their shape. They are
// not kept: the encoded text at the end holds the known members only.
TEST(BenchReportCodec, IgnoresUnknownMembers) {
  auto v = Json::parse(report_text(R"(,"crypto_chacha_bps":3.0)"));
  v["future"] = Json::parse(R"({"nested":[1,2,{"x":null}]})");
  v["disk"]["queue_depth"] = 32;
  auto r = decode_bench_report(v);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->crypto_chacha_bps, 3.0);
  EXPECT_EQ(encode_bench_report(*r), report_text(R"(,"crypto_chacha_bps":3.0)"));
}

// The two cipher rates are published as a pair. If either is missing, zero, negative, infinite or
// NaN, the result is empty, even when the other is good: 4.1e9 with 0.0 gives nothing.
TEST(BenchPublication, AeadRatesBothOrNeither) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double aes;
    std::optional<double> chacha;
    AeadRates want;
  };
  const Case cases[] = {
      {4.1e9, 3.9e9, {4.1e9, 3.9e9}},
      {4.1e9, 0.0, {}},
      {4.1e9, std::nullopt, {}},
      {4.1e9, nan, {}},
      {4.1e9, inf, {}},
      {4.1e9, -1.0, {}},
      {0.0, 3.9e9, {}},
      {nan, 3.9e9, {}},
      {inf, 3.9e9, {}},
  };
  for (const auto& c : cases) {
    auto r = sample_report();
    r.crypto_bps = c.aes;
    r.crypto_chacha_bps = c.chacha;
    // The -99 only labels an absent rate in the failure output; it plays no part in the
    // comparison.
    EXPECT_EQ(aead_rates_from_report(r), c.want) << c.aes << " " << c.chacha.value_or(-99);
  }
}

// The disk ceilings are the overall sequential rates, 2.25e9 and 1.5e9, not the head, tail or
// random figures. Without a ChaCha rate that ceiling stays empty while the others are still
// filled.
TEST(BenchPublication, CeilingsComeFromTheReport) {
  auto r = sample_report();
  r.crypto_chacha_bps = 3.9e9;
  const HwCeilings want{.disk_read_bps = 2.25e9, .disk_write_bps = 1.5e9, .hash_bps = 6.2e9,
                        .crypto_bps = 4.1e9, .crypto_chacha_bps = 3.9e9};
  EXPECT_EQ(hw_ceilings_from_report(r), want);
  r.crypto_chacha_bps.reset();
  EXPECT_FALSE(hw_ceilings_from_report(r).crypto_chacha_bps);
}

// The disk figures may be an object, matched by name in any order, or an array, matched by
// position. Each case sets either the expected figures or the exact refusal text, and the loop
// picks its checks by which one is present.
TEST(DiskBenchValue, ObjectOrArrayOfEightNumbers) {
  const DiskBench one_to_eight{1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* json;
    std::optional<DiskBench> figures;
    const char* refusal;
  } cases[] = {
      {R"({"write_bps":1,"read_bps":2,"write_head_bps":3,"write_tail_bps":4,"rand_read_bps":5,"rand_read_iops":6,)"
       R"("rand_write_bps":7,"rand_write_iops":8})",
       one_to_eight, nullptr},
      {R"({"rand_write_iops":8,"rand_write_bps":7,"rand_read_iops":6,"rand_read_bps":5,"write_tail_bps":4,)"
       R"("write_head_bps":3,"read_bps":2,"write_bps":1,"extra":{"x":[null]}})",
       one_to_eight, nullptr},
      {"[1,2,3,4,5,6,7,8]", one_to_eight, nullptr},
      {"[-1,18446744073709551615,2.5e9,4,5,6,7,8]", DiskBench{-1, 18446744073709551615.0, 2.5e9, 4, 5, 6, 7, 8},
       nullptr},
      {R"({"write_bps":1,"read_bps":2,"write_head_bps":3,"write_tail_bps":4,"rand_read_bps":5,"rand_read_iops":6,)"
       R"("rand_write_bps":7})",
       std::nullopt, "missing field `rand_write_iops`"},
      {R"({"write_bps":1,"write_head_bps":3,"write_tail_bps":4,"rand_read_bps":5,"rand_write_bps":7,)"
       R"("rand_write_iops":8})",
       std::nullopt, "missing field `read_bps`"},
      {"[1,2,3,4,5,6,7]", std::nullopt, "invalid length 7, expected struct DiskBench with 8 elements"},
      {"[1,2,3,4,5,6,7,8,9]", std::nullopt, "invalid length 9, expected fewer elements in array"},
      {"[]", std::nullopt, "invalid length 0, expected struct DiskBench with 8 elements"},
      {R"([1,"5",3,4,5,6,7,8])", std::nullopt, R"(invalid type: string "5", expected f64)"},
      {"[1,true,3,4,5,6,7,8]", std::nullopt, "invalid type: boolean `true`, expected f64"},
      {"[1,[2],3,4,5,6,7,8]", std::nullopt, "invalid type: sequence, expected f64"},
      {R"("disk")", std::nullopt, R"(invalid type: string "disk", expected struct DiskBench)"},
      {"5", std::nullopt, "invalid type: integer `5`, expected struct DiskBench"},
  };
  // Some cases need care. When read_bps and rand_read_iops are both missing, the message names
  // read_bps, the earlier field. Seven and nine elements are both refused, but with different
  // wording. The array holding 18446744073709551615 shows that large unsigned integers are
  // accepted as rates.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto r = disk_bench_from_value(Json::parse(c.json));
    if (c.figures) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.figures);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.refusal);
      EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
    }
  }
}

TEST(DiskBenchValue, AFigureStoredAsNullReadsBackAsNaN) {
  // A figure that was not finite is stored as null; the report still loads, that figure NaN.
  const auto nulls = disk_bench_from_value(Json::parse("[null,2,3,4,5,6,7,null]"));
  ASSERT_TRUE(nulls) << nulls.error().message;
  // NaN never compares equal, even to itself, so these figures need isnan and the report cannot be
  // compared as a whole.
  EXPECT_TRUE(std::isnan(nulls->write_bps));
  EXPECT_TRUE(std::isnan(nulls->rand_write_iops));
  EXPECT_EQ(nulls->read_bps, 2.0);

  auto report = sample_report();
  // Infinity becomes null in the text and NaN after loading, so the round trip keeps the fact that
  // the figure was unusable but not which kind it was. The neighbouring write_bps must be
  // unaffected.
  report.disk.rand_read_iops = std::numeric_limits<double>::infinity();
  const auto stored = encode_bench_report(report);
  EXPECT_NE(stored.find(R"("rand_read_iops":null)"), std::string::npos) << stored;
  const auto back = parse_bench_report(stored);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(std::isnan(back->disk.rand_read_iops));
  EXPECT_EQ(back->disk.write_bps, report.disk.write_bps);
  // A refusal of the disk member names it in the report's failure.
  auto v = Json::parse(stored);
  // A two-element array fails inside the disk decoder; the report decoder must put the member name
  // in front of that message.
  v["disk"] = Json::parse("[1,2]");
  const auto refused = decode_bench_report(v);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("disk: invalid length 2, expected struct DiskBench with 8 elements"),
            std::string::npos)
      << refused.error().message;
}

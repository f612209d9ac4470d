/*
 * Drives the streaming JSON writer directly and compares its output byte for byte. Most tests pass
 * a small function that makes writer calls, and a helper returns the resulting text for the chosen
 * options. They cover scalars, the three ways to write a double, the handling of bytes that are
 * not UTF-8, and the layout of nested containers. The last test sends prebuilt trees through the
 * same writer, where key order differs from that of direct calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/json_writer.hpp"

using namespace quarn::json;

namespace {

// The writer holds no text back: out must be complete once body returns, as no closing call
// follows.
std::string written(const std::function<void(Writer&)>& body, WriteOptions options = {}) {
  std::string out;
  Writer w(out, options);
  body(w);
  return out;
}

TEST(JsonWriter, ScalarsAsText) {
  struct Case {
    std::function<void(Writer&)> body;
    std::string_view text;
  };
  // JSON has no NaN or infinity, so both become null, while negative zero keeps its sign. The
  // string with a zero byte is given an explicit length, as it would otherwise count as empty.
  const Case cases[] = {
      {[](Writer& w) { w.null(); }, "null"},
      {[](Writer& w) { w.boolean(true); }, "true"},
      {[](Writer& w) { w.boolean(false); }, "false"},
      {[](Writer& w) { w.integer(std::numeric_limits<std::int64_t>::min()); }, "-9223372036854775808"},
      {[](Writer& w) { w.integer(std::numeric_limits<std::uint64_t>::max()); }, "18446744073709551615"},
      {[](Writer& w) { w.integer(std::uint8_t{200}); }, "200"},
      {[](Writer& w) { w.integer(-1); }, "-1"},
      {[](Writer& w) { w.number(100.0); }, "100.0"},
      {[](Writer& w) { w.number(-0.0); }, "-0.0"},
      {[](Writer& w) { w.number(0.1); }, "0.1"},
      {[](Writer& w) { w.number(1e21); }, "1e+21"},
      {[](Writer& w) { w.number(1e-7); }, "1e-07"},
      {[](Writer& w) { w.number(std::nan("")); }, "null"},
      {[](Writer& w) { w.number(-std::numeric_limits<double>::infinity()); }, "null"},
      {[](Writer& w) { w.string(""); }, R"("")"},
      {[](Writer& w) { w.string("a\"\\/\x01\x1f\x7f\b\t\n\f\r\xC3\xA9"); },
       "\"a\\\"\\\\/\\u0001\\u001f\x7f\\b\\t\\n\\f\\r\xC3\xA9\""},
      {[](Writer& w) { w.string(std::string_view("\0", 1)); }, R"("\u0000")"},
      {[](Writer& w) { w.raw(R"({"pre":[1]})"); }, R"({"pre":[1]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.body), c.text);
}

TEST(JsonWriter, DoubleForms) {
  // One value and its expected text in each of the three forms.
  struct Case {
    double value;
    std::string_view shortest, positional, wide;
  };
  // Shortest takes the form with fewer characters, and plain digits on a tie: 0.0001 loses to
  // 1e-04 by one, but 0.00012 and 1.2e-04 both have seven. Positional writes plain digits from
  // 0.0001 to below 1e15. PositionalWide does so from 0.00001 to below 1e16, and its exponents
  // have no plus sign or padding zero.
  const Case cases[] = {
      {0.0, "0.0", "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0", "-0.0"},
      {3.0, "3.0", "3.0", "3.0"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {1e14, "1e+14", "100000000000000.0", "100000000000000.0"},
      {1e15, "1e+15", "1e+15", "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6", "123456789012345.6", "123456789012345.6"},
      {1234567890123456.0, "1234567890123456.0", "1.234567890123456e+15", "1234567890123456.0"},
      {1e16, "1e+16", "1e+16", "1e16"},
      {1.5e16, "1.5e+16", "1.5e+16", "1.5e16"},
      {0.0001, "1e-04", "0.0001", "0.0001"},
      {0.00012, "0.00012", "0.00012", "0.00012"},
      {0.00001, "1e-05", "1e-05", "0.00001"},
      {0.000012, "1.2e-05", "1.2e-05", "0.000012"},
      {1.5e-7, "1.5e-07", "1.5e-07", "1.5e-7"},
      {1e-100, "1e-100", "1e-100", "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308", "1.7976931348623157e308"},
      {5e-324, "5e-324", "5e-324", "5e-324"},
  };
  for (const Case& c : cases) {
    const auto text = [&](DoubleForm form) {
      return written([&](Writer& w) { w.number(c.value); }, {.doubles = form});
    };
    EXPECT_EQ(text(DoubleForm::Shortest), c.shortest);
    EXPECT_EQ(text(DoubleForm::Positional), c.positional);
    EXPECT_EQ(text(DoubleForm::PositionalWide), c.wide);
  }
}

TEST(JsonWriter, BytesThatAreNotUtf8) {
  // A cut-off sequence, a lone continuation byte, an encoded surrogate, an overlong form, a
  // sequence cut by the end.
  const std::string_view text = "\xE2\x82x\x80\xED\xA0\x80\xC0\xAF\xF0\x9F\x98";
  const std::string R = "\xEF\xBF\xBD";
  // By default each bad byte gets its own replacement: two before the x, then 1 + 3 + 2 + 3 = 9
  // after it.
  EXPECT_EQ(quote(text), "\"" + R + R + "x" + R + R + R + R + R + R + R + R + R + "\"");
  // ReplaceSubpart gives one replacement to a sequence that began validly and was cut off, so E2
  // 82 and F0 9F 98 count once each. The surrogate and the overlong form are invalid from their
  // second byte on, so their bytes still count singly: 1 + 3 + 2 + 1 = 7 after the x.
  EXPECT_EQ(quote(text, BadUtf8::ReplaceSubpart), "\"" + R + "x" + R + R + R + R + R + R + R + "\"");
  EXPECT_EQ(quote(text, BadUtf8::Verbatim), "\"" + std::string(text) + "\"");
  // The option covers keys as well as string values.
  EXPECT_EQ(written([&](Writer& w) { w.begin_object().key(text).string(text).end_object(); },
                    {.bad_utf8 = BadUtf8::ReplaceSubpart}),
            "{\"" + R + "x" + R + R + R + R + R + R + R + "\":\"" + R + "x" + R + R + R + R + R + R + R + "\"}");
}

TEST(JsonWriter, MembersInTheOrderWritten) {
  const auto body = [](Writer& w) {
    w.begin_object();
    w.key("z").integer(1);
    // Each end call closes the innermost open container, so the calls must nest like the brackets
    // they write.
    w.key("a").begin_array().integer(1).string("x").begin_object().end_object().begin_array().end_array().end_array();
    w.key("m").begin_object().key("k").null().end_object();
    w.key("r").raw("[true]");
    w.key("e").begin_array().end_array();
    w.end_object();
  };
  EXPECT_EQ(written(body), R"({"z":1,"a":[1,"x",{},[]],"m":{"k":null},"r":[true],"e":[]})");
  // Empty containers stay on one line even when indenting, and raw text is copied without being
  // laid out again.
  EXPECT_EQ(written(body, {.indent = 2}),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"k\": null\n"
            "  },\n"
            "  \"r\": [true],\n"
            "  \"e\": []\n"
            "}");
  // An indent of 0 is not the same as none: each element still gets its own line, only without
  // leading spaces.
  EXPECT_EQ(written([](Writer& w) { w.begin_array().integer(1).integer(2).end_array(); }, {.indent = 0}), "[\n1,\n2\n]");
  // Appends to what the string held.
  std::string out = "x=";
  Writer(out).begin_array().end_array();
  EXPECT_EQ(out, "x=[]");
}

TEST(JsonWriter, TreesThroughTheWriter) {
  Object o;
  o.set("b", Array{1, -2, 2.5, "s", nullptr, true});
  o.set("a", Object{});
  std::string out;
  // The object's keys come out sorted although b was set first; only direct key calls keep their
  // order. A default Value is written as null.
  Writer(out).begin_array().value(Value(o)).value(Value()).end_array();
  EXPECT_EQ(out, R"([{"a":{},"b":[1,-2,2.5,"s",null,true]},null])");
  EXPECT_EQ(to_string(Value(o)), R"({"a":{},"b":[1,-2,2.5,"s",null,true]})");
}

}  // namespace

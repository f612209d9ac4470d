/*
 * Exercises JSON reading and writing from text to tree and back, then the two ways of reading
 * without building everything, and last the record layer that turns a tree into typed fields. Most
 * tests feed a short text and compare the value type, the error code or the exact output.
 * Positions count lines and columns from 1. Results carry either a value or an error, so the tests
 * check for success before they look inside.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quarn::json;

namespace {

// Wraps inner in depth arrays, so nested(2) is [[1]].
std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// If the text parses after all, the expectation has already failed the test, so the Syntax
// fallback cannot hide that even where the caller expects Syntax.
ErrorCode code_of(std::string_view text, ReadOptions opts = {}) {
  auto v = parse(text, opts);
  EXPECT_FALSE(v) << text;
  return v ? ErrorCode::Syntax : v.error().code;
}

}  // namespace

TEST(JsonRead, NumberKindsFollowTheLiteral) {
  // The literal decides the type: no sign gives UInt, a minus gives Int, and an integer outside
  // its 64-bit range becomes Double. A fraction or an exponent gives Double even for a whole
  // number such as 1e2.
  struct Case {
    const char* text;
    Type type;
  } cases[] = {
      {"0", Type::UInt},
      {"18446744073709551615", Type::UInt},
      {"18446744073709551616", Type::Double},  // wider than 64 bits
      {"-1", Type::Int},
      {"-9223372036854775808", Type::Int},
      {"-9223372036854775809", Type::Double},
      {"1.0", Type::Double},
      {"1e2", Type::Double},
      {"-0.5E-3", Type::Double},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(*parse("18446744073709551615")->as_uint(), UINT64_MAX);
  EXPECT_EQ(*parse("-42")->as_int(), -42);
  // Only underflow is tolerated; 1e400 overflows and is in the list of rejected texts below.
  EXPECT_EQ(*parse("1e-400")->as_double(), 0.0);  // underflow reads as zero
}

TEST(JsonRead, RejectsMalformedText) {
  // Besides broken syntax, the list holds a byte order mark, surrogate escapes without a partner,
  // a raw tab inside a string, and bytes that are not UTF-8: a lone continuation byte, an overlong
  // slash and an encoded surrogate.
  const char* bad[] = {"",        " ",       "\xEF\xBB\xBF{}", "01",      "-",       "1.",       "1e",
                       ".5",      "+1",      "1e400",          "[1,]",    "{\"a\":1,}", "{a:1}",  "'a'",
                       "tru",     "nul",     "[1 2]",          "{\"a\" 1}", "\"abc",  "\"\\x\"",  "\"\\u12\"",
                       "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"a\tb\"", "\"\x80\"", "\"\xC0\xAF\"",
                       "\"\xED\xA0\x80\"", "NaN", "[", "{"};
  for (const char* t : bad) EXPECT_FALSE(parse(t)) << t;
}

TEST(JsonRead, DecodesEscapesAndUtf8) {
  // The last two escapes are one surrogate pair: d83d and de00 join to U+1F600, which is written
  // as the four bytes F0 9F 98 80.
  auto v = parse(R"("a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->as_string(), "a\"b\\c/d\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80");
  auto raw = parse("\"\xE2\x82\xAC\xF0\x9F\x98\x80\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw->as_string(), "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonRead, TrailingTextFailsTrailingWhiteSpaceDoesNot) {
  EXPECT_TRUE(parse(" {\"a\":1} \r\n\t "));
  auto v = parse("{\"a\":1} x");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, ErrorCode::TrailingCharacters);
  EXPECT_EQ(v.error().line, 1u);
  // The object takes columns 1 to 7 and the space column 8, so the x is at 9.
  EXPECT_EQ(v.error().column, 9u);
}

TEST(JsonRead, DepthLimitIs127Levels) {
  // Only arrays and objects count as levels; the 1 inside the innermost array adds none.
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_EQ(code_of(nested(128)), ErrorCode::RecursionLimit);
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects));
  // One more object around the 127 makes 128 levels, so objects and arrays share the same limit.
  EXPECT_EQ(code_of("{\"k\":" + objects + "}"), ErrorCode::RecursionLimit);
}

TEST(JsonRead, DuplicateKeysFailOrKeepTheLastValue) {
  const std::string text = "{\"b\":1,\n \"a\":{\"x\":1,\"x\":2},\"b\":3}";
  auto strict = parse(text);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().code, ErrorCode::DuplicateField);
  EXPECT_NE(strict.error().message.find("`x`"), std::string::npos) << strict.error().message;
  EXPECT_EQ(strict.error().line, 2u);
  EXPECT_EQ(strict.error().column, 13u);

  // The option reaches nested objects too: x keeps 2 and b keeps 3.
  auto lenient = parse(text, {.duplicates = Duplicates::LastWins});
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(to_string(*lenient), R"({"a":{"x":2},"b":3})");
  // Refused even when the first value was null.
  EXPECT_EQ(code_of(R"({"a":null,"a":1})"), ErrorCode::DuplicateField);
}

TEST(JsonRead, ErrorsCarryLineAndColumn) {
  auto v = parse("{\n  \"a\": x}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, ErrorCode::Syntax);
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 8u);
  EXPECT_NE(v.error().text().find("at line 2 column 8"), std::string::npos);
  // The general error type has no line or column here, so the conversion puts the full text with
  // the position into its message.
  quarn::Error e = v.error();
  EXPECT_EQ(e.kind, quarn::ErrorKind::Invalid);
  EXPECT_EQ(e.message, v.error().text());
}

TEST(JsonWrite, CompactSortedAndEscaped) {
  Object inner;
  inner.set("z", 1);
  inner.set("a", true);
  inner.set("m", nullptr);
  Object outer;
  // inner is needed twice, so it is passed as it is here and moved only at its last use, below.
  outer.set("z", Array{Value(inner), Value(-5), Value(1.5), Value(2.0)});
  outer.set("a", "x\x1f\b\t\n\f\r\"\\/\xC3\xA9\x7f");
  outer.set("m", Value(std::move(inner)));
  // Keys come out sorted whatever the order of the set calls, and 2.0 keeps its fraction so that
  // it reads back as a Double.
  EXPECT_EQ(to_string(outer),
            "{\"a\":\"x\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\xC3\xA9\x7f\","
            "\"m\":{\"a\":true,\"m\":null,\"z\":1},"
            "\"z\":[{\"a\":true,\"m\":null,\"z\":1},-5,1.5,2.0]}");
}

TEST(JsonWrite, OutputReadsBackToTheSameTree) {
  const char* texts[] = {R"({"b":[1,-2,3.25,"s",null,false,{"y":{},"x":[]}],"a":"\u0001\u00ff"})",
                         R"([18446744073709551615,-9223372036854775808,1e300])", R"("")"};
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    auto again = parse(to_string(*v));
    ASSERT_TRUE(again) << to_string(*v);
    // Compares trees and not texts, because the writer sorts keys: the first text has b before a.
    EXPECT_EQ(*again, *v) << t;
  }
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because the b would otherwise be read as another hex digit of \xFF. The
  // final C3 starts a two-byte sequence that never ends and becomes one replacement character.
  EXPECT_EQ(quote("a\xFF" "b\xC3"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_TRUE(parse(quote("\xED\xA0\x80")));
}

TEST(JsonSkip, UnlistedTopLevelKeysArePassedOverUnbuilt) {
  const std::string_view keys[] = {"keep"};
  const ReadOptions opts{.top_level_keys = std::span<const std::string_view>(keys)};
  // The repeated d is inside the skipped value and is not reported, although repeats are refused
  // by default.
  auto v = parse(R"({"other":{"deep":[1,{"x":null}],"d":1,"d":2},"keep":{"z":1,"a":2}})", opts);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(to_string(*v), R"({"keep":{"a":2,"z":1}})");

  // Skipped text is still checked: syntax, depth, and repeats of the skipped key itself.
  EXPECT_EQ(code_of(R"({"other":[1,}],"keep":1})", opts), ErrorCode::Syntax);
  EXPECT_EQ(code_of(R"({"other":"\x"})", opts), ErrorCode::Syntax);
  // The outer object is a level as well: 1 + 127 passes the limit of 127, while 1 + 126 just meets
  // it.
  EXPECT_EQ(code_of("{\"other\":" + nested(127) + "}", opts), ErrorCode::RecursionLimit);
  EXPECT_TRUE(parse("{\"other\":" + nested(126) + "}", opts));
  EXPECT_EQ(code_of(R"({"other":1,"other":2})", opts), ErrorCode::DuplicateField);
}

// The caller drives the reader: after each key the value must be read or skipped before the next
// key is asked for, and finish comes after the last one.
TEST(JsonSkip, PullReaderWalksMembers) {
  Reader r(R"( {"a":[1,[2]], "b":"x", "c":{"n":{}}} )");
  ASSERT_TRUE(r.begin_object());
  std::vector<std::string> keys;
  std::string b;
  while (true) {
    auto k = r.next_key();
    ASSERT_TRUE(k) << k.error().text();
    // Two layers: a failed result is an error in the text, while an empty optional inside a good
    // result marks the end of the object.
    if (!*k) break;
    keys.push_back(**k);
    if (**k == "b") b = *r.read_string();
    else ASSERT_TRUE(r.skip_value());
  }
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(b, "x");

  Reader bad(R"({"a":1 "b":2})");
  ASSERT_TRUE(bad.begin_object());
  ASSERT_TRUE(bad.next_key());
  ASSERT_TRUE(bad.skip_value());
  // The missing comma is noticed here and not by skip_value, which stops after the 1.
  EXPECT_FALSE(bad.next_key());
}

TEST(JsonRecord, ObjectAndArrayForms) {
  static constexpr std::string_view fields[] = {"name", "size", "tags"};
  struct Rec {
    std::string name;
    std::uint16_t size = 0;
    std::vector<std::string> tags;
  };
  const auto read = [](std::string_view text) -> JsonResult<Rec> {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    auto r = RecordReader::open(*v, "Rec", fields, 1);
    if (!r) return std::unexpected(r.error());
    Rec rec;
    // The numbers are positions in fields, which are also the element positions in the array form.
    // The chain is not checked step by step; a failed read surfaces in finish, so rec must not be
    // used before that.
    r->text(0, rec.name).uint(1, rec.size).text_list(2, rec.tags);
    if (auto f = r->finish(); !f) return std::unexpected(f.error());
    return rec;
  };
  // Keys may come in any order, the unlisted key is ignored, and tags may be left out.
  auto obj = read(R"({"size":7,"name":"n","other":[{}]})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->name, "n");
  EXPECT_EQ(obj->size, 7);
  auto arr = read(R"(["n",65535,["a","b"]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->tags, (std::vector<std::string>{"a", "b"}));

  // A null is a wrong type and not an absent field: no name gives MissingField, a null name
  // InvalidType. Integers outside the range, 65536 and -1, give InvalidValue, but 1.0 is a Double
  // and so InvalidType.
  struct Bad {
    const char* text;
    ErrorCode code;
  } bad[] = {
      {R"({"size":1})", ErrorCode::MissingField},
      {R"({"name":null})", ErrorCode::InvalidType},
      {R"({"name":"n","size":null})", ErrorCode::InvalidType},
      {R"({"name":"n","size":65536})", ErrorCode::InvalidValue},
      {R"({"name":"n","size":-1})", ErrorCode::InvalidValue},
      {R"({"name":"n","size":1.0})", ErrorCode::InvalidType},
      {R"({"name":"n","tags":["a",1]})", ErrorCode::InvalidType},
      {R"({"name":"n","tags":"a"})", ErrorCode::InvalidType},
      {R"([])", ErrorCode::InvalidLength},
      {R"(["n",1,[],4])", ErrorCode::InvalidLength},
      {R"("n")", ErrorCode::InvalidType},
  };
  for (const auto& c : bad) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text << ": " << r.error().message;
  }
  EXPECT_EQ(read("[]").error().message, "invalid length 0, expected struct Rec with 3 elements");
  EXPECT_EQ(read(R"(["n",1,[],4])").error().message, "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read(R"({"name":"n","size":65536})").error().message, "invalid value: integer `65536`, expected u16");
}

TEST(JsonRecord, IntegerWidths) {
  // The limit is inclusive: 255 passes and 256 does not.
  EXPECT_EQ(*expect_uint(Value(255), 255, 8), 255u);
  EXPECT_FALSE(expect_uint(Value(256), 255, 8));
  EXPECT_EQ(*expect_int64(Value(-5)), -5);
  EXPECT_EQ(*expect_int64(Value(INT64_MAX)), INT64_MAX);
  // 2^63 is one above INT64_MAX and parses as UInt, so it has the right type but a value out of
  // range; 1.5 fails by type.
  auto over = expect_int64(*parse("9223372036854775808"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::InvalidValue);
  EXPECT_EQ(expect_int64(Value(1.5)).error().code, ErrorCode::InvalidType);
}

TEST(JsonRecord, TextRecordsGetAPositionForRecordFailures) {
  const auto from = [](const Value& v) -> JsonResult<std::string> {
    static constexpr std::string_view f[] = {"a"};
    auto r = RecordReader::open(v, "A", f, 1);
    if (!r) return std::unexpected(r.error());
    std::string a;
    r->text(0, a);
    if (auto e = r->finish(); !e) return std::unexpected(e.error());
    return a;
  };
  auto missing = read_record_text("{\n\"b\":1}", from);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::MissingField);
  EXPECT_EQ(missing.error().line, 2u);
  auto dup = read_record_text(R"({"a":"x","a":"y"})", from);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, ErrorCode::DuplicateField);
}

/*
 * Pins the JSON text of the control-stream records: the exact bytes the encoders write, the object
 * and array forms the decoders accept, and fragments of the error text on refusal. The later tests
 * cover what is built from a peer's error frame, the cleaning of peer text, and two settings read
 * from optional strings. The tests are independent of each other and largely table-driven, with
 * the input streamed into the failure message so that a failing row can be told apart.
 */
#include "agent/control/control_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/catalog/peer_records.hpp"
#include "core/error_class.hpp"
#include "core/proto.hpp"

using namespace quarn;

namespace {

// Has the length and alphabet the hash check wants, so a refused record that uses it was refused
// for another field.
const std::string ZEROS(64, '0');

// Tests for success first, because a result that holds a value has no error to read.
std::string error_of(const json::JsonResult<Select>& r) { return r ? std::string() : r.error().text(); }

}  // namespace

// The object form goes by key and the array form by position: indices, all, features. Absent
// fields keep their defaults, unknown keys are skipped whatever their value, and repeated indices
// such as 1,0,1 stay as sent, in order.
TEST(SendRecords, SelectReadsBothFormsWithDefaults) {
  struct Case {
    std::string text;
    Select want;
  } cases[] = {
      {"{}", {}},
      {"[]", {}},
      {" {} \n", {}},
      {R"({"indices":[-1]})", {{-1}, false, {}}},
      {R"([[1,0,1],true,["fec"]])", {{1, 0, 1}, true, {"fec"}}},
      {R"({"x":null,"indices":[2],"y":{"a":[1,{}]},"z":"t","w":1.5,"v":true})", {{2}, false, {}}},
      {R"({"features":["zstd","lz4"],"all":true})", {{}, true, {"zstd", "lz4"}}},
  };
  for (const auto& c : cases) {
    auto r = decode_select(c.text);
    // ASSERT leaves the test on failure, so the dereference below never touches a failed result.
    ASSERT_TRUE(r) << c.text << ": " << error_of(r);
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// An index must be written as a plain integer: 1e2 is refused although it equals 100, and
// 9223372036854775808 is one past the largest signed 64-bit value. A repeated key is an error
// rather than last-one-wins, and so is a fourth array element.
TEST(SendRecords, SelectRefusesBadValues) {
  struct Case {
    std::string text;
    std::string names;  // part of the error text
  } cases[] = {
      {R"({"indices":[1.5]})", "i64"},
      {R"({"indices":[true]})", "i64"},
      {R"({"indices":[1e2]})", "i64"},
      {R"({"indices":[9223372036854775808]})", "i64"},
      {R"({"all":true,"all":false})", "`all`"},
      {R"({"all":1})", "bool"},
      {R"([[],false,[],1])", "invalid length"},
      {R"({} {})", "trailing"},
      {"", "line 1"},
      {"  ", "line 1"},
      {"5", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto r = decode_select(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.names), std::string::npos) << c.text << " -> " << r.error().text();
  }
}

TEST(SendRecords, SelectWritesFeaturesOnlyWhenPresentAndLast) {
  EXPECT_EQ(encode_select({{3, 1}, false, {}}), R"({"indices":[3,1],"all":false})");
  EXPECT_EQ(encode_select({{}, true, {"fec"}}), R"({"indices":[],"all":true,"features":["fec"]})");
  // The negative index survives the round trip: the codec does not check indices against a
  // catalog, so code that uses them must.
  Select s{{-1, 0, 7}, false, {"redial", "st-invite"}};
  EXPECT_EQ(*decode_select(encode_select(s)), s);
}

// Unlike a selection, this record has no defaults: a missing key and a short array both fail, and
// a number in quotes is not converted.
TEST(SendRecords, SpeedTestIsExactAndRequiresBothFields) {
  const std::string text = encode_speed_test({1'000'000, 4});
  EXPECT_EQ(text, R"({"size":1000000,"streams":4})");
  EXPECT_EQ(text.size(), 28u);
  EXPECT_EQ(*decode_speed_test(text), (SpeedTest{1'000'000, 4}));
  // Only type and presence are checked here, so a decoded size may be negative and the stream
  // count zero.
  EXPECT_EQ(*decode_speed_test(R"({"size":-5,"streams":0})"), (SpeedTest{-5, 0}));
  EXPECT_EQ(*decode_speed_test("[10,3]"), (SpeedTest{10, 3}));
  for (std::string bad : {R"({"size":1})", R"({"streams":1})", "[1]", R"({"size":"1","streams":1})"}) {
    auto r = decode_speed_test(bad);
    ASSERT_FALSE(r) << bad;
  }
  EXPECT_NE(decode_speed_test(R"({"size":1})").error().text().find("`streams`"), std::string::npos);
}

// An absent address reads as empty, while one of the wrong type is an error. The text itself is
// not checked to be an IP address: a later test decodes "x" as one.
TEST(SendRecords, PeerInfoDefaultsToEmptyAddress) {
  EXPECT_EQ(decode_pub_ip("{}")->pub_ip, "");
  EXPECT_EQ(decode_pub_ip(R"(["1.2.3.4"])")->pub_ip, "1.2.3.4");
  EXPECT_EQ(decode_pub_ip(encode_pub_ip("2001:db8::1"))->pub_ip, "2001:db8::1");
  EXPECT_EQ(encode_pub_ip("1.2.3.4"), R"({"pubIp":"1.2.3.4"})");
  EXPECT_FALSE(decode_pub_ip(R"({"pubIp":5})"));
}

TEST(SendRecords, DoneWritesMessageOnlyWhenSetAndChecksTheHash) {
  Done d{true, {}, ""};
  // One non-zero byte at the front fixes the order of the hex text: 0xab must come out as the
  // leading "ab", followed by 62 zeros.
  d.root_hash[0] = 0xab;
  const std::string hex = "ab" + std::string(62, '0');
  EXPECT_EQ(encode_done(d), R"({"ok":true,"rootHash":")" + hex + "\"}");
  auto back = decode_done(encode_done(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  Done failed{false, d.root_hash, "bad"};
  EXPECT_EQ(*decode_done(encode_done(failed)), failed);

  // Length and letter case share one error text, and a character outside hex has another. "AB..."
  // has the right length but gets the first; 63 zeros plus "g" gets the second.
  struct Case {
    std::string hash;
    std::string text;
  } cases[] = {
      {"AB" + std::string(62, '0'), "invalid hash: want 64 lowercase hex chars"},
      {std::string(63, '0'), "invalid hash: want 64 lowercase hex chars"},
      {std::string(63, '0') + "g", "invalid hash: not hex"},
  };
  for (const auto& c : cases) {
    auto r = decode_done(R"({"ok":true,"rootHash":")" + c.hash + "\"}");
    ASSERT_FALSE(r) << c.hash;
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(decode_done(R"({"rootHash":")" + ZEROS + "\"}"));
  EXPECT_FALSE(decode_done(R"({"ok":true})"));
}

// Whitespace after the value, line breaks included, is accepted, but a second value is refused
// even on its own line, so one payload carries exactly one record.
TEST(SendRecords, TrailingLineFeedIsFineASecondValueIsNot) {
  EXPECT_TRUE(decode_pub_ip("{\"pubIp\":\"x\"}\n"));
  EXPECT_TRUE(decode_speed_test("{\"size\":1,\"streams\":1}\r\n\t "));
  EXPECT_FALSE(decode_pub_ip("{\"pubIp\":\"x\"}\n{}"));
  EXPECT_FALSE(decode_speed_test("[1,1] 2"));
}

// Only the transfer id and the file list are given by key here; the other lists come back empty.
// The array form takes five elements and refuses a sixth.
TEST(SendRecords, CatalogDefaultsAndLengthLimit) {
  auto c = decode_catalog(R"({"transferId":"t","files":[]})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->features.empty() && c->empty_dirs.empty() && c->web_seeds.empty());
  EXPECT_TRUE(decode_catalog(R"(["t",[],[],[],[]])"));
  EXPECT_FALSE(decode_catalog(R"(["t",[],[],[],[],[]])"));
}

TEST(SendRecords, FileManifestEdgeCases) {
  // Left without braces so that cases below can append fields before closing the object; appending
  // "name" again therefore makes a duplicate key.
  const std::string base = R"("name":"a","size":0,"chunkSize":1024,"chunkCount":0,"rootHash":")" + ZEROS + "\"";
  // Folds syntax errors and field errors into one result type, so a caller sees a refusal without
  // knowing which stage made it.
  auto read = [](const std::string& text) -> json::JsonResult<FileManifest> {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return decode_file_manifest(*v);
  };
  auto m = read("{" + base + "}");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->pending);
  EXPECT_EQ(m->hash_eta_ms, 0u);
  EXPECT_EQ(m->rel_path, "");
  // The array form needs its first five elements, through the root hash: four are too few, and
  // nine are too many.
  auto arr = read(R"(["a",0,1024,0,")" + ZEROS + "\"]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->name, "a");
  EXPECT_FALSE(read(R"(["a",0,1024,0])"));
  EXPECT_FALSE(read(R"(["a",0,1024,0,")" + ZEROS + R"(",false,0,"",1])"));
  EXPECT_TRUE(read("{" + base + R"(,"extra":{"k":[null]}})"));
  // An optional field may be left out but not sent as null: relPath and pending have defaults only
  // when absent.
  for (std::string bad : {R"(,"relPath":null)", R"(,"pending":null)", R"(,"chunkSize":1.0)", R"(,"name":"b")"}) {
    std::string text = "{" + base + bad + "}";
    EXPECT_FALSE(json::parse(text) && read(text)) << bad;
  }
  // The size is 2^63, one more than a signed 64-bit integer holds, and is refused rather than
  // wrapped.
  EXPECT_FALSE(read(R"({"name":"a","size":9223372036854775808,"chunkSize":1,"chunkCount":0,"rootHash":")" + ZEROS +
                    "\"}"));

  struct Case {
    std::string hash;
    std::string text;
  } cases[] = {
      {"A" + std::string(63, '0'), "invalid hash: want 64 lowercase hex chars"},
      {std::string(63, '0'), "invalid hash: want 64 lowercase hex chars"},
      {std::string(65, '0'), "invalid hash: want 64 lowercase hex chars"},
      {"g" + std::string(63, '0'), "invalid hash: not hex"},
  };
  for (const auto& c : cases) {
    auto r = read(R"({"name":"a","size":0,"chunkSize":1,"chunkCount":0,"rootHash":")" + c.hash + "\"}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(read(R"({"name":"a","size":0,"chunkSize":1,"chunkCount":0,"rootHash":5})"));
}

// A payload that does not decode as a whole record, for instance one without a message or with
// trailing text, yields the bare "peer error" and none of its content. Otherwise code and message
// are cleaned and joined by a space, which stays even when cleaning empties the message. The code
// "bye" alone decides a cancellation.
TEST(SendRecords, PeerErrorText) {
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {"", "peer error"},
      {R"("bad_frame")", "peer error"},
      {R"({"code":"bad_frame"})", "peer error"},
      {R"({"code":"bad_frame","message":"x"} y)", "peer error"},
      {R"({"code":"bad_frame","message":"unexpected frame"})", "peer error: bad_frame unexpected frame"},
      {R"(["io_error","disk full"])", "peer error: io_error disk full"},
      {R"({"code":"c","message":"\u202e\u202e\u202e"})", "peer error: c "},
      {R"({"code":"a\nb","message":"x\u0007y"})", "peer error: ab xy"},
      // A peer whose user interrupted it: a cancellation, whatever the message says.
      {R"({"code":"bye","message":"transfer cancelled"})", "transfer cancelled by the peer"},
      {R"({"code":"bye","message":"connection lost"})", "transfer cancelled by the peer"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_error_from_frame(c.payload), c.want) << c.payload;
  // Neither driver retries a cancellation, whatever its words.
  EXPECT_FALSE(is_connection_failure(peer_error_of(R"({"code":"bye","message":"connection lost"})")));
  // Code and message are cut separately, to 64 and 256 characters, so an overlong code does not
  // use up the message's share.
  const std::string long_code(100, 'k');
  EXPECT_EQ(peer_error_from_frame(R"({"code":")" + long_code + R"(","message":"m"})"),
            "peer error: " + std::string(64, 'k') + " m");
  const std::string long_message(300, 'm');
  EXPECT_EQ(peer_error_from_frame(R"({"code":"c","message":")" + long_message + "\"}"),
            "peer error: c " + std::string(256, 'm'));
}

TEST(SendRecords, CleanPeerText) {
  struct Case {
    // Literals are split after hex escapes because an escape swallows every hex digit that
    // follows: "\x01b" would be one character, not 0x01 and then "b".
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"a\x01" "b\x7f" "c", 10, "abc"},
      {"a\xc2\x85" "b", 10, "ab"},                          // U+0085
      {"a\xe2\x80\x8b" "b\xe2\x80\x8f", 10, "ab"},          // U+200B, U+200F
      {"\xe2\x80\xaa" "x\xe2\x81\xa6\xe2\x81\xa9", 10, "x"},  // U+202A, U+2066, U+2069
      {"\xef\xbb\xbf" "x", 10, "x"},                        // U+FEFF
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", 10, "a\xe2\x80\xa8" "b\xe2\x80\xa9"},  // U+2028/2029 kept
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // counts characters, not bytes
      {"\x1b\x1b\x1b" "abc", 2, "ab"},                      // dropped ones are not counted
  };
  for (const auto& c : cases) EXPECT_EQ(clean_peer_text(c.in, c.max), c.want) << c.in;
}

// Accepts 1 to 32 in decimal with at most one leading "+" and no spaces. Anything else gives the
// default 8 instead of the nearest bound: "33" becomes 8, not 32.
TEST(SendRecords, StreamsSetting) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t want;
  } cases[] = {
      {"16", 16}, {"+4", 4}, {"1", 1}, {"32", 32}, {" 4", 8}, {"4 ", 8}, {"0", 8}, {"33", 8}, {"-1", 8},
      {"abc", 8}, {"", 8},   {"+", 8}, {"++4", 8}, {"99999999999", 8}, {std::nullopt, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_count_from(c.value), c.want) << (c.value ? *c.value : "unset");
}

// On is the fallback for unrecognised words, so even "no" switches it on. Only the listed off
// words, in any of the letter cases shown, a blank value or an unset one leave it off.
TEST(SendRecords, FecSwitch) {
  for (std::string_view on : {"1", "yes", "on", "true", "no", " ON "})
    EXPECT_TRUE(fec_switch_from(on)) << on;
  for (std::string_view off : {"", "0", "off", "OFF", "false", "False", "  "})
    EXPECT_FALSE(fec_switch_from(off)) << off;
  EXPECT_FALSE(fec_switch_from(std::nullopt));
}

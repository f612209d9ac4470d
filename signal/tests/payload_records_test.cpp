/*
 * Checks the small records that travel as envelope payloads: commitments, TURN settings, hub
 * errors, single-text records and relayed bytes. Their readers share the same habits: object or
 * array form, unknown members ignored, and nullopt when a required member is missing or a value
 * has the wrong type. Their writers leave out empty optional members and keep required ones.
 * Binary content travels as base64, and the tests fix which spellings of it are accepted.
 */
#include "signal/payload_records.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"

using namespace quarn;

namespace {

// Bad test text marks the test as failed and yields a default Value, so the reader under test
// still gets something to work on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

}  // namespace

TEST(SasCommitRecord, EpochRangeAndOptionalMembers) {
  auto full = read_sas_commit(parsed(R"({"commit":"c","epoch":4294967295})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->epoch, 4294967295u);  // kept even without a phase
  EXPECT_EQ(full->phase, "");
  // 4294967296 is one above the 32-bit maximum and must be rejected, not wrapped to 0. A quoted
  // "1" is not taken as a number either.
  for (const char* t : {R"({"commit":"c","epoch":4294967296})", R"({"commit":"c","epoch":-1})",
                        R"({"commit":"c","epoch":1.5})", R"({"commit":"c","phase":null})", R"({"epoch":1})",
                        R"({"commit":"c","epoch":"1"})"})
    EXPECT_FALSE(read_sas_commit(parsed(t))) << t;
  auto array = read_sas_commit(parsed(R"(["c","rekey",3])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (SasCommit{"c", "rekey", 3}));

  // Epoch 0 and an empty phase stand for "not set" and are not written. The four lines cover the
  // combinations of the two.
  EXPECT_EQ(json::to_string(to_value(SasCommit{"c", "", 0})), R"({"commit":"c"})");
  EXPECT_EQ(json::to_string(to_value(SasCommit{"c", "p", 0})), R"({"commit":"c","phase":"p"})");
  EXPECT_EQ(json::to_string(to_value(SasCommit{"c", "", 3})), R"({"commit":"c","epoch":3})");
  EXPECT_EQ(json::to_string(to_value(SasCommit{"c", "p", 3})), R"({"commit":"c","epoch":3,"phase":"p"})");
}

TEST(SasCommitRecord, CommitBytesNeedExactly32CanonicalBytes) {
  const std::vector<std::uint8_t> key(32, 7);
  auto ok = sas_commit_bytes({base64_encode(key)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::vector<std::uint8_t>(ok->begin(), ok->end()), key);
  // 31, 32 and 33 bytes all encode to 44 base64 characters, ending in two, one and no padding
  // signs. The length of the text cannot tell them apart; the decoded size must be checked.
  EXPECT_FALSE(sas_commit_bytes({base64_encode(std::vector<std::uint8_t>(31, 7))}));
  EXPECT_FALSE(sas_commit_bytes({base64_encode(std::vector<std::uint8_t>(33, 7))}));
  std::string unpadded = base64_encode(key);
  // 32 bytes end in a single padding sign, so this removes all the padding. The rest would still
  // spell the same bytes, but the form is not accepted.
  unpadded.pop_back();
  EXPECT_FALSE(sas_commit_bytes({unpadded}));
}

TEST(TurnConfigRecord, AllMembersRequiredUrlsAreStrings) {
  // "ttl" is unknown to the record: it is skipped when reading and absent when the record is
  // written again.
  auto t = read_turn_config(parsed(R"({"urls":["turn:a","turns:b"],"username":"u","credential":"c","ttl":5})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TurnConfig{{"turn:a", "turns:b"}, "u", "c"}));
  EXPECT_EQ(json::to_string(to_value(*t)), R"({"credential":"c","urls":["turn:a","turns:b"],"username":"u"})");
  // An empty list satisfies the required urls member. A single string in its place does not, as
  // the first case below shows.
  auto array = read_turn_config(parsed(R"([[],"u","c"])"));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->urls.empty());
  for (const char* t : {R"({"urls":"turn:a","username":"u","credential":"c"})",
                        R"({"urls":["turn:a",1],"username":"u","credential":"c"})",
                        R"({"urls":["turn:a"],"username":"u"})", R"({"urls":null,"username":"u","credential":"c"})",
                        R"([["a"],"u"])"})
    EXPECT_FALSE(read_turn_config(parsed(t))) << t;
}

TEST(SignalErrorRecord, OptionalsDefaultEmpty) {
  auto e = read_signal_error(parsed(R"({"message":"m"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (SignalError{"m", "", "", ""}));
  auto full = read_signal_error(parsed(R"(["m","upgradeRequired","1.2.0","https://u"])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SignalError{"m", "upgradeRequired", "1.2.0", "https://u"}));
  // A missing code reads as empty, but an explicit null rejects the record.
  EXPECT_FALSE(read_signal_error(parsed(R"({"message":"m","code":null})")));
  EXPECT_FALSE(read_signal_error(parsed(R"({"code":"x"})")));
  EXPECT_FALSE(read_signal_error(parsed(R"("m")")));
  EXPECT_EQ(json::to_string(to_value(SignalError{"m", "", "", ""})), R"({"message":"m"})");
}

TEST(SingleTextRecords, RequiredMemberInBothForms) {
  EXPECT_EQ(read_assign(parsed(R"({"room":"r"})"))->room, "r");
  EXPECT_EQ(read_assign(parsed(R"(["r"])"))->room, "r");
  EXPECT_EQ(read_candidate(parsed(R"({"candidate":"c","sdpMid":"0"})"))->candidate, "c");
  EXPECT_EQ(read_fingerprint(parsed(R"(["f"])"))->fingerprint, "f");
  // Required means present: an empty message is accepted, whereas the empty object below is not.
  EXPECT_EQ(read_bye(parsed(R"({"message":""})"))->message, "");
  EXPECT_FALSE(read_assign(parsed(R"({})")));
  EXPECT_FALSE(read_assign(parsed(R"(["r","s"])")));
  EXPECT_FALSE(read_candidate(parsed(R"({"candidate":1})")));
  EXPECT_FALSE(read_fingerprint(parsed(R"(null)")));
  EXPECT_EQ(json::to_string(to_value(Bye{})), R"({"message":""})");
  EXPECT_EQ(json::to_string(to_value(Assign{""})), R"({"room":""})");
}

TEST(RelayDataRecord, DecodesBase64Bytes) {
  // The first three bytes give AAEC; 0xFE and 0xFF give /v8 and one padding sign. The slash makes
  // the sample tell the standard alphabet from the URL one, whose spelling AAEC_v8= is refused
  // below.
  const RelayData d{{0, 1, 2, 0xFE, 0xFF}};
  const json::Value v = to_value(d);
  EXPECT_EQ(json::to_string(v), R"({"data":"AAEC/v8="})");
  auto back = read_relay_data(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  // Empty text is valid base64 for no bytes, so it gives an empty record and not a failure.
  auto empty = read_relay_data(parsed(R"({"data":""})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  for (const char* t : {R"({"data":"AAEC/v8"})", R"({"data":"AAEC_v8="})", R"({"data":5})", R"({"data":null})", R"({})"})
    EXPECT_FALSE(read_relay_data(parsed(t))) << t;
}

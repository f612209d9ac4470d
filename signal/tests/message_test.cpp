/*
 * Pins the wire text of signalling envelopes and protocol errors and the rules for reading them.
 * The encode tests compare whole strings, since key order and omitted members are part of the
 * format. The decode tests run tables of accepted and rejected texts, where a rejection must carry
 * the expected error code as well. Later tests tie both directions together by decoding a text and
 * encoding it again, and by turning names into enum values and back.
 */
#include "signal/message.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quarn;
using json::ErrorCode;

namespace {

// On bad text this records a failure and returns a default Value, so the caller goes on without
// dereferencing an empty result.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Gives depth opening brackets and as many closing ones: nested(2) is [[]], which is two levels
// deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(EnvelopeEncode, ByteExactForms) {
  // Members are written in the fixed order type, code, role, payload, and the ones that are not
  // set are left out.
  EXPECT_EQ(encode_envelope({MsgKind::Bye, "abc", std::nullopt, std::nullopt}), R"({"type":"bye","code":"abc"})");
  EXPECT_EQ(encode_envelope({MsgKind::Candidate, "abc", Role::Receiver, parsed(R"({"n":1})")}),
            R"({"type":"candidate","code":"abc","role":"receiver","payload":{"n":1}})");
  // A null payload is never written.
  EXPECT_EQ(encode_envelope({MsgKind::Offer, "X", std::nullopt, json::Value(nullptr)}), R"({"type":"offer","code":"X"})");
  // An empty code is still written, because the decoder treats code as required.
  EXPECT_EQ(encode_envelope({MsgKind::TagSub, "", std::nullopt, std::nullopt}), R"({"type":"tagSub","code":""})");
}

TEST(EnvelopeEncode, PayloadKeysSortedAtEveryDepthAndStringsEscaped) {
  // The keys go in as z, a, m and must come out as a, m, z. The same object is used directly and
  // inside an array, so the check covers sorting below an array as well.
  json::Object inner;
  inner.set("z", 1);
  inner.set("a", 2);
  inner.set("m", 3);
  json::Object payload;
  payload.set("z", json::Array{json::Value(inner)});
  payload.set("a", "\x1f/\xC3\xA9");
  payload.set("m", inner);
  EXPECT_EQ(encode_envelope({MsgKind::Stats, "c/\xE2\x80\xA6", Role::Sender, json::Value(payload)}),
            "{\"type\":\"stats\",\"code\":\"c/\xE2\x80\xA6\",\"role\":\"sender\",\"payload\":"
            "{\"a\":\"\\u001f/\xC3\xA9\",\"m\":{\"a\":2,\"m\":3,\"z\":1},\"z\":[{\"a\":2,\"m\":3,\"z\":1}]}}");
}

TEST(EnvelopeDecode, AcceptedForms) {
  // The cases cover the object form with members in free order and the array form by position.
  // Type and role may be a plain name or an object with that name as its one key and null as its
  // value. A null role or payload counts as missing. A key repeated inside the payload keeps its
  // last value, so k ends as 2.
  struct Case {
    std::string text;
    MsgKind type;
    std::string code;
    std::optional<Role> role;
    std::optional<std::string> payload;  // compact text of the payload
  } cases[] = {
      {R"({"type":"offer","code":"X"})", MsgKind::Offer, "X", std::nullopt, std::nullopt},
      {R"({"type":"offer","code":"X","role":null,"payload":null})", MsgKind::Offer, "X", std::nullopt, std::nullopt},
      {R"({"code":"X","type":"bye","extra":[1,{"a":2}]})", MsgKind::Bye, "X", std::nullopt, std::nullopt},
      {R"({"type":{"offer":null},"code":"X","role":{"receiver":null}})", MsgKind::Offer, "X", Role::Receiver, std::nullopt},
      {R"({"type":"offer","code":"X","role":{"sender":null}})", MsgKind::Offer, "X", Role::Sender, std::nullopt},
      {R"({"type":"offer","code":"X","role":"receiver"})", MsgKind::Offer, "X", Role::Receiver, std::nullopt},
      {R"(["offer","X"])", MsgKind::Offer, "X", std::nullopt, std::nullopt},
      {R"(["answer","X","sender",{"b":1,"a":[true]}])", MsgKind::Answer, "X", Role::Sender, R"({"a":[true],"b":1})"},
      {R"(["answer","X",null])", MsgKind::Answer, "X", std::nullopt, std::nullopt},
      {R"({"type":"tagSub","code":""})", MsgKind::TagSub, "", std::nullopt, std::nullopt},
      {" \r\n{\"type\":\"join\",\"code\":\"X\"} \n\t ", MsgKind::Join, "X", std::nullopt, std::nullopt},
      {R"({"type":"turn","code":"X","payload":{"k":1,"k":2}})", MsgKind::Turn, "X", std::nullopt, R"({"k":2})"},
      {R"({"type":"relayData","code":"X","payload":"text"})", MsgKind::RelayData, "X", std::nullopt, R"("text")"},
      {R"({"type":"sasCommit","code":"X","role":"sender","payload":0})", MsgKind::SasCommit, "X", Role::Sender, "0"},
  };
  for (const auto& c : cases) {
    auto env = decode_envelope(c.text);
    ASSERT_TRUE(env) << c.text << ": " << env.error().text();
    EXPECT_EQ(env->type, c.type) << c.text;
    EXPECT_EQ(env->code, c.code) << c.text;
    EXPECT_EQ(env->role, c.role) << c.text;
    // Stops here on a mismatch, because the next step dereferences the payload.
    ASSERT_EQ(env->payload.has_value(), c.payload.has_value()) << c.text;
    if (c.payload) {
      EXPECT_EQ(json::to_string(*env->payload), *c.payload) << c.text;
    }
  }
}

TEST(EnvelopeDecode, RejectedForms) {
  // Names are matched with their case, so "Join" and "Sender" are unknown variants. A repeated key
  // is an error at the top level even when the key itself is unknown, unlike inside the payload.
  // Members that are skipped must still be valid JSON, as the broken "extra" shows. A five-element
  // array reports trailing characters, while one that is too short reports its length.
  struct Case {
    std::string text;
    ErrorCode code;
  } cases[] = {
      {"", ErrorCode::Syntax},
      {R"({"type":"offer"})", ErrorCode::MissingField},
      {R"({"code":"X"})", ErrorCode::MissingField},
      {R"({"type":"bye","code":null})", ErrorCode::InvalidType},
      {R"({"type":"bye","code":5})", ErrorCode::InvalidType},
      {R"({"type":"ping","code":"X"})", ErrorCode::UnknownVariant},
      {R"({"type":"hello","code":"X"})", ErrorCode::UnknownVariant},
      {R"({"type":"Join","code":"X"})", ErrorCode::UnknownVariant},
      {R"({"type":"Offer","code":"X"})", ErrorCode::UnknownVariant},
      {R"({"type":null,"code":"X"})", ErrorCode::InvalidType},
      {R"({"type":{"offer":1},"code":"X"})", ErrorCode::InvalidType},
      {R"({"type":{"offer":null,"bye":null},"code":"X"})", ErrorCode::InvalidType},
      {R"({"type":{},"code":"X"})", ErrorCode::InvalidValue},
      {R"({"type":"bye","code":"X","role":"observer"})", ErrorCode::UnknownVariant},
      {R"({"type":"bye","code":"X","role":"Sender"})", ErrorCode::UnknownVariant},
      {R"({"type":"bye","code":"X","role":"Receiver"})", ErrorCode::UnknownVariant},
      {R"({"type":"bye","code":"X","role":{"sender":1}})", ErrorCode::InvalidType},
      {R"({"type":"bye","code":"X","role":{"sender":null,"receiver":null}})", ErrorCode::InvalidType},
      {R"({"type":"bye","code":"X","role":{"observer":null}})", ErrorCode::UnknownVariant},
      {R"({"type":"bye","code":"X","role":5})", ErrorCode::InvalidType},
      {R"({"type":"join","type":"join","code":"X"})", ErrorCode::DuplicateField},
      {R"({"type":"join","code":"X","payload":1,"payload":2})", ErrorCode::DuplicateField},
      {R"({"type":"join","code":"X","x":1,"x":1})", ErrorCode::DuplicateField},
      {R"([])", ErrorCode::InvalidLength},
      {R"(["offer"])", ErrorCode::InvalidLength},
      {R"(["offer","X",null,null,5])", ErrorCode::TrailingCharacters},
      {R"({"type":"join","code":"X"} x)", ErrorCode::TrailingCharacters},
      {R"({"type":"join","code":"X"}{})", ErrorCode::TrailingCharacters},
      {R"("bye")", ErrorCode::InvalidType},
      {"null", ErrorCode::InvalidType},
      {"12", ErrorCode::InvalidType},
      {R"({"type":"bye","code":"X","extra":[1,}]})", ErrorCode::Syntax},
      {R"({"type":"bye","code":"X","payload":{"a":1,}})", ErrorCode::Syntax},
  };
  for (const auto& c : cases) {
    auto env = decode_envelope(c.text);
    ASSERT_FALSE(env) << c.text;
    EXPECT_EQ(env.error().code, c.code) << c.text << ": " << env.error().text();
    // Lines count from 1, so even the error for the empty text has a usable position.
    EXPECT_GE(env.error().line, 1u) << c.text;
  }
}

TEST(EnvelopeDecode, NestingLimitCountsTheEnvelope) {
  const auto payload = [](std::size_t levels) {
    return R"({"type":"bye","code":"X","payload":)" + nested(levels) + "}";
  };
  // Puts the nesting under an unknown key, whose value is skipped rather than kept. The depth
  // limit must hold on that path too.
  const auto skipped = [](std::size_t levels) { return R"({"type":"bye","code":"X","other":)" + nested(levels) + "}"; };
  EXPECT_TRUE(decode_envelope(payload(126)));  // 127 levels with the envelope
  // 127 levels of payload and one for the envelope make 128, one more than the decoder accepts.
  EXPECT_EQ(decode_envelope(payload(127)).error().code, ErrorCode::RecursionLimit);
  EXPECT_TRUE(decode_envelope(skipped(126)));
  EXPECT_EQ(decode_envelope(skipped(127)).error().code, ErrorCode::RecursionLimit);
  // The array form is one level deep itself, so its boundary lies at the same 126 levels.
  EXPECT_TRUE(decode_envelope(R"(["bye","X",null,)" + nested(126) + "]"));
  EXPECT_FALSE(decode_envelope(R"(["bye","X",null,)" + nested(127) + "]"));
}

TEST(EnvelopeDecode, ErrorsNameTheProblem) {
  auto unknown = decode_envelope(R"({"code":"X","type":"ping"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("`ping`"), std::string::npos);
  // The message lists the accepted names, starting in this order, so the test depends on the order
  // of the list as well as on the names.
  EXPECT_NE(unknown.error().message.find("`join`, `peerJoined`, `offer`"), std::string::npos);
  // Columns count from 1. The text before the value, {"code":"X","type":, is 19 characters long,
  // so the error points at the opening quote of "ping".
  EXPECT_EQ(unknown.error().column, 20u);
  auto missing = decode_envelope(R"({"type":"bye"})");
  EXPECT_EQ(missing.error().message, "missing field `code`");
}

TEST(EnvelopeDecode, WrittenAgainUnchanged) {
  // These texts already have the written form: fixed member order, sorted payload keys and no null
  // payload. Only such texts can come back byte for byte. The null under "b" lies inside the
  // payload and is kept.
  const char* texts[] = {R"({"type":"offer","code":"X"})",
                         R"({"type":"candidate","code":"abc","role":"receiver","payload":{"n":1}})",
                         R"({"type":"tagEvent","code":"","payload":{"a":[1,-2,2.5,"\u0001"],"b":null}})"};
  for (const char* t : texts) {
    auto env = decode_envelope(t);
    ASSERT_TRUE(env) << t;
    EXPECT_EQ(encode_envelope(*env), t);
  }
  // Reading null as missing and not writing missing members means that this text comes back
  // shorter and in the fixed order.
  auto nulls = decode_envelope(R"({"payload":null,"role":null,"code":"X","type":"offer"})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(encode_envelope(*nulls), R"({"type":"offer","code":"X"})");
}

TEST(EnvelopeNames, EveryKindAndRoleRoundTrips) {
  for (std::size_t i = 0; i < MSG_KIND_COUNT; ++i) {
    // The cast relies on the enumerators running from 0 to MSG_KIND_COUNT - 1 without gaps. A kind
    // without a name of its own would fail to come back as itself.
    const auto kind = static_cast<MsgKind>(i);
    auto back = envelope_type_from_str(msg_kind_name(kind));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, kind);
  }
  EXPECT_EQ(msg_kind_name(MsgKind::TagEvent), "tagEvent");
  EXPECT_EQ(*role_from_str("receiver"), Role::Receiver);
  EXPECT_FALSE(role_from_str("RECEIVER"));
  // An empty name gives an empty result instead of some default kind.
  EXPECT_FALSE(envelope_type_from_str(""));
}

TEST(ProtoErrorCodec, RoundTripAndReadingRules) {
  const ProtoError e{"bad_frame", "expected \"catalog\"\n"};
  const std::string text = encode_proto_error(e);
  EXPECT_EQ(text, R"({"code":"bad_frame","message":"expected \"catalog\"\n"})");
  auto back = decode_proto_error(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  // The object form accepts any member order and ignores unknown members; the array form below
  // takes code first and then message.
  auto reordered = decode_proto_error(R"({"message":"m","extra":{"x":[1]},"code":"quota_exceeded"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, (ProtoError{"quota_exceeded", "m"}));
  auto array = decode_proto_error(R"(["paused","paused by client"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (ProtoError{"paused", "paused by client"}));

  // Both members are required and neither may be null. Here an array with one element too many is
  // a length error, whereas the envelope decoder reports trailing characters for that.
  struct Bad {
    const char* text;
    ErrorCode code;
  } bad[] = {
      {R"({"code":"io_error"})", ErrorCode::MissingField},
      {R"({"code":"a","message":"b","code":"c"})", ErrorCode::DuplicateField},
      {R"({"code":"a","message":null})", ErrorCode::InvalidType},
      {R"(["a"])", ErrorCode::InvalidLength},
      {R"(["a","b","c"])", ErrorCode::InvalidLength},
      {R"({"code":"a","message":"b"} x)", ErrorCode::TrailingCharacters},
  };
  for (const auto& c : bad) {
    auto r = decode_proto_error(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    EXPECT_GE(r.error().line, 1u);
  }
}

/*
 * Checks that an offer survives being written and read, in object and in array form, and that one
 * bad member rejects the whole offer. Unset optional members are left out when writing, while
 * ufrag, pwd and fingerprint are written even when empty. The reading tests go through decode,
 * which parses first and hands over nullopt if that fails.
 */
#include "signal/offer.hpp"

#include <gtest/gtest.h>

using namespace quarn;

namespace {

std::optional<Offer> decode(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return decode_offer(v ? std::optional<json::Value>(*v) : std::nullopt);
}

}  // namespace

TEST(OfferRecord, ThreeKeyFormRoundTrips) {
  // "colour" is an unknown member and is ignored. The result must equal an offer with just the
  // three required members set.
  auto o = decode(R"({"ufrag":"a","pwd":"b","fingerprint":"c","colour":"red"})");
  ASSERT_TRUE(o);
  Offer expected;
  expected.ufrag = "a";
  expected.pwd = "b";
  expected.fingerprint = "c";
  EXPECT_EQ(*o, expected);
  EXPECT_EQ(json::to_string(to_value(*o)), R"({"fingerprint":"c","pwd":"b","ufrag":"a"})");
  EXPECT_EQ(decode(R"(["a","b","c"])"), expected);
  EXPECT_FALSE(decode_offer(std::nullopt));
}

TEST(OfferRecord, AnyBadMemberMakesTheWholeOfferNone) {
  // This part is valid by itself, so a rejection in the loop comes from the one member added to
  // it.
  const std::string base = R"("ufrag":"a","pwd":"b","fingerprint":"c")";
  // The numbers lie one step outside their range or further: 256 for 8 bits, 70000 for 16 and
  // 4294967296 for 32. 1.0 is refused because it is written as a fraction, and an explicit null is
  // not the same as a missing member.
  const char* members[] = {R"("mc_udp_port":70000)", R"("mc_paths":256)",      R"("mc_paths":-1)",
                           R"("wire_rev":4294967296)", R"("wire_min":1.0)",     R"("require_verify":"true")",
                           R"("mobile":1)",            R"("caps":null)",        R"("caps":["fec",3])",
                           R"("direct":null)",         R"("epk":7)",            R"("idk":null)"};
  for (const char* m : members) EXPECT_FALSE(decode("{" + base + "," + m + "}")) << m;
  EXPECT_FALSE(decode(R"({"pwd":"b","fingerprint":"c"})"));
  EXPECT_FALSE(decode(R"(["a","b"])"));
  EXPECT_FALSE(decode(R"("a")"));
  std::string nineteen = R"(["a","b","c")";
  // Runs for i from 3 to 18 and adds 16 nulls to the three strings: 19 elements for a record of 18
  // members.
  for (int i = 3; i < 19; ++i) nineteen += ",null";
  EXPECT_FALSE(decode(nineteen + "]"));
  // Limits themselves are accepted.
  auto edge = decode("{" + base + R"(,"mc_udp_port":65535,"mc_paths":255,"wire_rev":4294967295})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->mc_udp_port, 65535);
  EXPECT_EQ(edge->mc_paths, 255);
  EXPECT_EQ(edge->wire_rev, 4294967295u);
}

TEST(OfferRecord, AllMembersWrittenInByteOrder) {
  // Filled by position, so a member inserted or moved in Offer shifts these values. The array text
  // further down depends on the same order.
  Offer o{"u", "p", "f", "d", "https", "1.2.3.4:5", "tok", "relay:1", 4000, 3, "epk", true, true, 1, 1,
          {"redial", "fec"}, "idk", "sig"};
  const std::string text = json::to_string(to_value(o));
  EXPECT_EQ(text,
            R"({"caps":["redial","fec"],"direct":"d","epk":"epk","fingerprint":"f","idk":"idk","idsig":"sig",)"
            R"("mc_paths":3,"mc_udp_port":4000,"mobile":true,"pwd":"p","relay_tcp":"relay:1","require_verify":true,)"
            R"("tcp":"1.2.3.4:5","token":"tok","transport":"https","ufrag":"u","wire_min":1,"wire_rev":1})");
  auto back = decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
  // Array form in declaration order reads the same record.
  auto array = decode(R"(["u","p","f","d","https","1.2.3.4:5","tok","relay:1",4000,3,"epk",true,true,1,1,)"
                      R"(["redial","fec"],"idk","sig"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, o);
}

TEST(OfferRecord, EmptyIceCredentialsStillWritten) {
  Offer o;
  o.fingerprint = "f";
  o.transport = "https";
  EXPECT_EQ(json::to_string(to_value(o)), R"({"fingerprint":"f","pwd":"","transport":"https","ufrag":""})");
}

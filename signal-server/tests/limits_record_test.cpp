// The limits payload as the hub writes it.
#include "signal-server/signalling/limits_record.hpp"

#include <gtest/gtest.h>

#include "signal-server/policy/policy_store.hpp"

namespace quarn::hub {
namespace {

// Comparing the serialized text, not the parsed value, makes member order and left-out members
// part of the check.
std::string encoded(Limits l) { return json::to_string(encode_limits(std::move(l))); }

TEST(EncodeLimits, MembersAndOrder) {
  // maxBytes and plan are written even at 0 and empty; the other members are left out when empty.
  EXPECT_EQ(encoded({}), R"({"maxBytes":0,"plan":""})");
  EXPECT_EQ(encoded({.plan = "free", .max_bytes = 524288000, .server_caps = server_caps(true)}),
            R"({"maxBytes":524288000,"plan":"free","serverCaps":["tag","chat"]})");
  // A list holding one empty string is not an empty list, so its member is still written.
  EXPECT_EQ(encoded({.plan = "max", .disabled_caps = {""}}), R"({"disabledCaps":[""],"maxBytes":0,"plan":"max"})");
  const std::string page(DOWNLOAD_PAGE);
  // The output sorts members by name, but the entries within a list keep their given order: "fec"
  // stays before "cv".
  EXPECT_EQ(encoded({"premium", 0, "1.2", "1.5.0", "2030-01-01T00:00:00Z", page, "hi", {"fec", "cv"}, {"tag", "chat"}}),
            R"({"disabledCaps":["fec","cv"],"hardAfter":"2030-01-01T00:00:00Z","latestApp":"1.5.0","maxBytes":0,)"
            R"("minApp":"1.2","notice":"hi","plan":"premium","serverCaps":["tag","chat"],"updateUrl":")" +
                page + R"("})");
}

TEST(EncodeLimits, TextsAreEscaped) {
  EXPECT_EQ(encoded({.plan = "basic", .notice = "say \"hi\"\\\n\x01"}),
            R"({"maxBytes":0,"notice":"say \"hi\"\\\n\u0001","plan":"basic"})");
}

}  // namespace
}  // namespace quarn::hub

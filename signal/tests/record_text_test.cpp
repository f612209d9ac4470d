// The exact text of the signalling records: every peer and hub version reads these bytes.
#include <gtest/gtest.h>

#include "signal/limits.hpp"
#include "signal/message.hpp"

using namespace quarn;

namespace {

// Every escaping rule in one string, and bytes that are not UTF-8 (each becomes one U+FFFD).
const std::string AWKWARD = "q\"b\\s/\x01\x1f\x7f\n\t\r\b\f \xC3\xA9\xE2\x80\xA6\xE2\x82x\xFF";
const std::string AWKWARD_JSON = R"("q\"b\\s/\u0001\u001f)" "\x7f" R"(\n\t\r\b\f )"
                                 "\xC3\xA9\xE2\x80\xA6\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD\"";

TEST(RecordText, EnvelopesAndErrors) {
  EXPECT_EQ(encode_proto_error({AWKWARD, AWKWARD}), "{\"code\":" + AWKWARD_JSON + ",\"message\":" + AWKWARD_JSON + "}");
  EXPECT_EQ(encode_proto_error({"", ""}), R"({"code":"","message":""})");
  EXPECT_EQ(error_envelope_by_hand(AWKWARD, AWKWARD),
            "{\"type\":\"error\",\"code\":" + AWKWARD_JSON + ",\"payload\":{\"message\":" + AWKWARD_JSON + "}}");
  json::Object payload;
  payload.set("z", 1.5);
  payload.set("a", json::Array{-1, 1e21, 100.0, nullptr, false});
  EXPECT_EQ(encode_envelope({MsgKind::Offer, AWKWARD, Role::Receiver, json::Value(payload)}),
            "{\"type\":\"offer\",\"code\":" + AWKWARD_JSON +
                ",\"role\":\"receiver\",\"payload\":{\"a\":[-1,1e+21,100.0,null,false],\"z\":1.5}}");
}

}  // namespace

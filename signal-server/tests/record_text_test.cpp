// The exact text of what the hub writes: frames for clients, error bodies, stored rungs, log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "signal-server/signalling/frames.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/http/json_error.hpp"
#include "signal-server/store/store.hpp"

using namespace quarn;
using namespace quarn::hub;

namespace {

// Every escaping rule in one string: quotes, backslash, slash, control characters with and without
// short escapes, DEL and non-ASCII.
const std::string AWKWARD = "q\"b\\s/\x01\x1f\x7f\n\t\r\b\f \xC3\xA9\xE2\x80\xA6";
const std::string AWKWARD_JSON = R"("q\"b\\s/\u0001\u001f)" "\x7f" R"(\n\t\r\b\f )" "\xC3\xA9\xE2\x80\xA6\"";
// Bytes that are not UTF-8: a cut-off sequence, a lone byte, an encoded surrogate.
const std::string BROKEN = "\xE2\x82x\xFF\xED\xA0\x80";
const std::string REPLACED_EACH = "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
const std::string REPLACED_SUBPART = "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";

TEST(RecordText, ClientFrames) {
  // Frames pass bytes that are not UTF-8 through as they are.
  EXPECT_EQ(json_string(AWKWARD + BROKEN), AWKWARD_JSON.substr(0, AWKWARD_JSON.size() - 1) + BROKEN + "\"");
  EXPECT_EQ(assign_frame(AWKWARD, "r#1"), "{\"type\":\"assign\",\"code\":" + AWKWARD_JSON + ",\"payload\":{\"room\":\"r#1\"}}");
  EXPECT_EQ(error_frame("c", AWKWARD), "{\"type\":\"error\",\"code\":\"c\",\"payload\":{\"message\":" + AWKWARD_JSON + "}}");
  EXPECT_EQ(peer_joined_frame(AWKWARD), "{\"type\":\"peerJoined\",\"code\":" + AWKWARD_JSON + "}");
  EXPECT_EQ(bye_frame(""), R"({"type":"bye","code":""})");
}

TEST(RecordText, ErrorBodyAndRungs) {
  EXPECT_EQ(json_error_body(AWKWARD + BROKEN),
            "{\"error\":" + AWKWARD_JSON.substr(0, AWKWARD_JSON.size() - 1) + REPLACED_EACH + "\"}");
  EXPECT_EQ(encode_rungs({}), "[]");
  EXPECT_EQ(encode_rungs({{"ice", 812, ""}, {"", 0, ""}, {AWKWARD, 18446744073709551615ull, "Timeout"}, {"", 0, "x"}}),
            "[{\"rung\":\"ice\",\"ms\":812},{},{\"rung\":" + AWKWARD_JSON +
                ",\"ms\":4294967295,\"err\":\"Timeout\"},{\"err\":\"x\"}]");
}

TEST(RecordText, LogLines) {
  EXPECT_EQ(format_log_line("t", "WARN", AWKWARD, AWKWARD + BROKEN, {}),
            "{\"timestamp\":\"t\",\"level\":\"WARN\",\"fields\":{\"message\":" +
                AWKWARD_JSON.substr(0, AWKWARD_JSON.size() - 1) + REPLACED_SUBPART + "\"},\"target\":" + AWKWARD_JSON + "}");
  // A repeated key keeps its first place and its last value, "message" included.
  EXPECT_EQ(format_log_line("t", "INFO", "x", "m",
                            {{"n", std::int64_t{-9223372036854775807 - 1}},
                             {"u", std::uint64_t{18446744073709551615ull}},
                             {"message", std::string_view("second")},
                             {"b", false},
                             {"n", std::int64_t{2}},
                             {"s", std::string_view(BROKEN)}}),
            "{\"timestamp\":\"t\",\"level\":\"INFO\",\"fields\":{\"message\":\"second\",\"n\":2,"
            "\"u\":18446744073709551615,\"b\":false,\"s\":\"" + REPLACED_SUBPART + "\"},\"target\":\"x\"}");
  EXPECT_EQ(format_log_line("t", "INFO", "x", "m",
                            {{"a", 1e15}, {"b", 1e14}, {"c", 0.0001}, {"d", 0.00001}, {"e", -0.0},
                             {"f", std::numeric_limits<double>::infinity()}, {"g", 3.0}, {"h", 0.1}}),
            "{\"timestamp\":\"t\",\"level\":\"INFO\",\"fields\":{\"message\":\"m\",\"a\":1e+15,"
            "\"b\":100000000000000.0,\"c\":0.0001,\"d\":1e-05,\"e\":-0.0,\"f\":null,\"g\":3.0,\"h\":0.1},"
            "\"target\":\"x\"}");
}

}  // namespace

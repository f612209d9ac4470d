// The frames the hub composes: escaping, exact texts and lengths, sub-room ids.
#include "signal-server/signalling/frames.hpp"

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

TEST(JsonString, EscapesAsAStandardWriter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"a\tb", R"("a\tb")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\b\n\f\r", R"("\b\n\f\r")"},
      {"é—/\x7f", "\"é—/\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(Frames, TemplatesHaveTheirFixedText) {
  EXPECT_EQ(error_frame("", MSG_CODE_TOO_LONG), R"({"type":"error","code":"","payload":{"message":"code too long"}})");
  EXPECT_EQ(error_frame("", MSG_CODE_TOO_LONG).size(), 64u);
  EXPECT_EQ(peer_joined_frame("abc"), R"({"type":"peerJoined","code":"abc"})");
  // The fixed text takes 31 bytes and the code adds its own three.
  EXPECT_EQ(peer_joined_frame("abc").size(), 34u);
  EXPECT_EQ(bye_frame("abc"), R"({"type":"bye","code":"abc"})");
  EXPECT_EQ(bye_frame("abc").size(), 27u);
  // Both values go in raw, so the quote in each must come out escaped.
  EXPECT_EQ(assign_frame("a\"b", "a\"b#00"), R"({"type":"assign","code":"a\"b","payload":{"room":"a\"b#00"}})");
  EXPECT_EQ(error_frame("", MSG_SERVER_BUSY),
            R"({"type":"error","code":"","payload":{"message":"server busy: connection limit reached"}})");
}

TEST(Frames, RoomIdsAreFreshAndShaped) {
  const auto a = new_room_id("code-1");
  const auto b = new_room_id("code-1");
  EXPECT_NE(a, b);
  // Six bytes of code, then '#' and 32 hex digits. This must be an ASSERT, since substr(7) throws
  // on a string shorter than seven bytes.
  ASSERT_EQ(a.size(), 6u + 33u);
  EXPECT_EQ(a.substr(0, 7), "code-1#");
  for (const char c : a.substr(7)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

}  // namespace
}  // namespace quarn::hub

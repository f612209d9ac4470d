// The JSON error body.
#include "signal-server/http/json_error.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace quarn::hub {
namespace {

TEST(HubHelpers, ErrorBodyEscapes) {
  struct Case {
    std::string message;
    std::string body;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", R"({"error":""})"},
           {"\"\n", R"({"error":"\"\n"})"},
           {std::string("a\x01" "b", 3), R"({"error":"a\u0001b"})"},
           {"\b\t\f\r\\/", R"({"error":"\b\t\f\r\\/"})"},
           {"\x1f", R"({"error":"\u001f"})"},
           {"em — dash, é, \x7f", "{\"error\":\"em — dash, é, \x7f\"}"},
       }) {
    EXPECT_EQ(json_error_body(c.message), c.body) << c.message;
  }
  // The smallest reply body: the object with an empty string is twelve bytes.
  EXPECT_EQ(json_error_body("").size(), 12u);
}

}  // namespace
}  // namespace quarn::hub

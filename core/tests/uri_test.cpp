#include "core/uri.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

TEST(AbsoluteUri, AnAuthorityEndsAtASlashQueryFragmentOrTheEnd) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
  };
  const Case cases[] = {
      {"wss://hub.example/ws", "hub.example"},
      {"ws://127.0.0.1:7000/ws", "127.0.0.1"},
      {"http://[::1]:8080", "[::1]"},
      {"https://hub.example?x=1", "hub.example"},
      {"https://hub.example#top", "hub.example"},
      {"mailto:someone@example.com", ""},  // no authority: the parser's own answer
      // The address runs on into another host's name: the parser would read 127.0.0.1.
      {"ws://127.0.0.1.evil.example/ws", nullptr},
      {"http://127.0.0.1.evil.example", nullptr},
      {"ws://127.0.0.1.evil.example:80/ws", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_absolute_uri(c.text);
    if (!c.host) {
      EXPECT_FALSE(u) << c.text << " read as host " << (u ? std::string(u->encoded_host()) : "");
      continue;
    }
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(std::string(u->encoded_host()), c.host) << c.text;
  }
}

}  // namespace
}  // namespace quarn

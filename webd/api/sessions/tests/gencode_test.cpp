// GET /api/gencode through the daemon's real router: a fresh base32 code each time, twelve words
// once the settings ask for words, never cached.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/code.hpp"
#include "core/json.hpp"
#include "tests/support/daemon/in_process.hpp"

namespace quarn::webd {
namespace {

// A bad body or a missing code gives "", which fails the length check below and, in the words
// part, counts as one unknown word.
std::string code_of(const testing::DaemonReply& reply) {
  auto v = json::parse(reply.body);
  if (!v || !v->as_object()) return {};
  const json::Value* code = v->as_object()->find("code");
  return code && code->as_string() ? *code->as_string() : std::string();
}

TEST(Gencode, Base32ThenWordsWhenTheSettingsAskForThem) {
  testing::InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  auto client = daemon.client();

  // A repeated code would collapse in the set and leave fewer than three entries.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto reply = client.get("/api/gencode");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    const std::string code = code_of(reply);
    ASSERT_EQ(code.size(), ROOM_CODE_LENGTH) << reply.body;
    EXPECT_EQ(code.find_first_not_of(BASE32_ALPHABET), std::string::npos) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 3u);

  ASSERT_EQ(client.post("/api/settings", R"({"gen_words":true})").status, 200);
  const std::string words = code_of(client.get("/api/gencode"));
  std::set<std::string_view> list(bip39_english_words().begin(), bip39_english_words().end());
  std::size_t count = 0;
  // Walks the pieces between hyphens: "ab-cd" gives 0 to 2, then 3 to 5, and stops at start 6. The
  // test is <= so that a trailing hyphen still yields a last, empty piece, which is not in the
  // list and fails.
  for (std::size_t start = 0; start <= words.size();) {
    std::size_t end = words.find('-', start);
    if (end == std::string::npos) end = words.size();
    EXPECT_TRUE(list.contains(std::string_view(words).substr(start, end - start))) << words;
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, WORD_CODE_WORDS) << words;
}

}  // namespace
}  // namespace quarn::webd

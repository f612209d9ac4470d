// Room codes: the check, and where the sending and the receiving side take their code from.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/commands/room_code.hpp"
#include "cli/tests/room_code_helpers.hpp"
#include "core/code.hpp"
#include "core/runtime.hpp"
#include "core/tests/local_state_fixture.hpp"

namespace quarn::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn::test::ScopedEnv;

const std::string CODE26(26, 'k');
const std::string TOKEN_TEXT =
    "that is a quarntag rendezvous token, not a room code — the offer flow uses it for you "
    "(`quarn tag offers accept <id>`)";

std::string too_short(std::size_t have) {
  return "--code is too short for a public signaling server: have " + std::to_string(have) + " chars, need at least 26";
}

std::string outcome(const RoomCodeResult& r) { return r ? "ok:" + *r : r.error().message; }

PathArgs with_code(std::optional<std::string> code) {
  PathArgs a;
  a.code = std::move(code);
  return a;
}

std::string alphabet(std::size_t character, std::string_view what) {
  return "--code may only contain letters, digits, '-' and '_': character " + std::to_string(character) + " is " +
         std::string(what) + " (a code looks like the twelve words joined by '-' that `quarn send` shows)";
}

// The arms end the program on a refused code as on a refused command line (status 2, kind "Usage").
TEST(RoomCodeCheck, LengthTheRendezvousPrefixAndTheAlphabet) {
  struct Case {
    std::string code, expected;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes, one character
  const std::string sub_room = std::string(26, 'k') + "#0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"", too_short(0)},
      {"a", too_short(1)},
      {std::string(25, 'k'), too_short(25)},
      {CODE26, "ok:" + CODE26},
      // The hub's limit, said before it is dialled; a sub-room id counts its code alone.
      {std::string(128, 'k'), "ok:" + std::string(128, 'k')},
      {std::string(129, 'k'), "--code is too long for a signaling server: have 129 chars, at most 128"},
      {std::string(128, 'k') + "#0123456789abcdef0123456789abcdef",
       "ok:" + std::string(128, 'k') + "#0123456789abcdef0123456789abcdef"},
      {"t#" + std::string(38, 'x'), TOKEN_TEXT},
      {"t#", TOKEN_TEXT},
      {"t", too_short(1)},
      // Length is counted in bytes, then each byte must be a letter, a digit, '-' or '_'.
      {std::string(11, 'k') + e_acute + std::string(12, 'k'), too_short(25)},
      {std::string(12, 'k') + e_acute + std::string(12, 'k'), alphabet(13, "a non-ASCII character")},
      {"bad code with spaces and !!! ###", alphabet(4, "a space")},
      {"bad-code-with-no-spaces-but!!!", alphabet(28, "'!'")},
      {std::string(26, 'k') + "\t", alphabet(27, "a control character")},
      {"T#" + std::string(38, 'x'), alphabet(2, "'#'")},
      // A sub-room id passes as its code does; any other "#" is refused.
      {sub_room, "ok:" + sub_room},
      {std::string(26, 'k') + "#0123456789ABCDEF0123456789ABCDEF", alphabet(27, "'#'")},
      {std::string(26, '!') + "#0123456789abcdef0123456789abcdef", alphabet(1, "'!'")},
      // The codes people make up the way the program does.
      {"correct-horse-battery-staple_2026", "ok:correct-horse-battery-staple_2026"},
  };
  for (const Case& c : cases) {
    const RoomCodeResult r = check_room_code(c.code);
    EXPECT_EQ(outcome(r), c.expected) << c.code;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << c.code;
    }
  }
}

// The codes the program gives out pass its own check.
TEST(RoomCodeCheck, EveryGeneratedCodePasses) {
  for (int i = 0; i < 200; ++i) {
    const std::string words = generate_word_code(), base32 = generate_base32_code();
    EXPECT_TRUE(check_room_code(words)) << words;
    EXPECT_TRUE(check_room_code(base32)) << base32;
  }
}

TEST(RoomCodeEnv, SetValidAndNotEmptyOnly) {
  {
    ScopedEnv env("QUARN_CODE", std::nullopt);
    EXPECT_EQ(room_code_from_env(), std::nullopt);
  }
  {
    ScopedEnv env("QUARN_CODE", "");
    EXPECT_EQ(room_code_from_env(), std::nullopt);
  }
  {
    ScopedEnv env("QUARN_CODE", std::string("bad\xff") + CODE26);
    EXPECT_EQ(room_code_from_env(), std::nullopt);
  }
  {
    ScopedEnv env("QUARN_CODE", " " + CODE26 + " ");
    EXPECT_EQ(room_code_from_env(), " " + CODE26 + " ");
  }
}

TEST(ResolveSendCode, OptionThenEnvironmentThenAFreshCode) {
  {
    ScopedEnv env("QUARN_CODE", "x" + CODE26);
    // The option wins even when empty, and is checked.
    EXPECT_EQ(outcome(resolve_send_code(with_code(""))), too_short(0));
    EXPECT_EQ(outcome(resolve_send_code(with_code(CODE26))), "ok:" + CODE26);
    EXPECT_EQ(outcome(resolve_send_code(with_code(std::nullopt))), "ok:x" + CODE26);
  }
  {
    // Not trimmed, so the blanks make it too short or keep it as typed.
    ScopedEnv env("QUARN_CODE", " abc ");
    EXPECT_EQ(outcome(resolve_send_code(with_code(std::nullopt))), too_short(5));
  }
  for (std::optional<std::string> env_value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("QUARN_CODE", env_value);
    auto fresh = resolve_send_code(with_code(std::nullopt));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(testing::is_word_code(*fresh)) << *fresh;
    EXPECT_EQ(std::count(fresh->begin(), fresh->end(), '-'), 11);
  }
}

class ResolveRecvCode : public ::testing::Test {
 protected:
  // Runs the resolver with a terminal that answers `line` (none: end of input) and counts reads.
  RoomCodeResult run(const PathArgs& args, std::optional<std::string> line) {
    Runtime rt(1);
    RoomCodeLineReader reader = [this, line] {
      ++reads;
      return line;
    };
    ::testing::internal::CaptureStderr();
    auto f = asio::co_spawn(rt.executor(), resolve_recv_code(args, reader), asio::use_future);
    const bool ready = f.wait_for(60s) == std::future_status::ready;
    err = ::testing::internal::GetCapturedStderr();
    if (!ready) {
      ADD_FAILURE() << "resolver did not finish";
      return std::unexpected(Error(ErrorKind::Other, std::string("hung")));
    }
    return f.get();
  }

  int reads = 0;
  std::string err;
};

TEST_F(ResolveRecvCode, OptionAndEnvironmentAreCheckedWithoutAPrompt) {
  ScopedEnv env("QUARN_CODE", CODE26);
  EXPECT_EQ(outcome(run(with_code(""), "ignored")), too_short(0));
  EXPECT_EQ(outcome(run(with_code(std::nullopt), "ignored")), "ok:" + CODE26);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(err, "");
}

TEST_F(ResolveRecvCode, PromptsWhenNeitherGivesACode) {
  const std::string required = std::string(CODE_REQUIRED_TEXT);
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> line;
    std::string expected;
    std::string prompt = "Room code: ";
  };
  const Case cases[] = {
      {std::nullopt, "  " + CODE26 + " \t\r", "ok:" + CODE26},  // a typed answer is trimmed
      {"", CODE26, "ok:" + CODE26},                            // an empty QUARN_CODE prompts too
      {std::string("\xff"), CODE26, "ok:" + CODE26},           // so does a non-UTF-8 one
      {std::nullopt, std::nullopt, required, "Room code: \n"},  // end of input: nothing echoed a line end
      {std::nullopt, "", required},
      {std::nullopt, " \t ", required},
      {std::nullopt, CODE26 + "\xff", required},  // not UTF-8: a failed read
      {std::nullopt, "short", too_short(5)},
      {std::nullopt, " t#" + std::string(30, 'x'), TOKEN_TEXT},
  };
  for (const Case& c : cases) {
    ScopedEnv env("QUARN_CODE", c.env);
    reads = 0;
    EXPECT_EQ(outcome(run(with_code(std::nullopt), c.line)), c.expected);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(err, c.prompt);
  }
}

}  // namespace
}  // namespace quarn::cli

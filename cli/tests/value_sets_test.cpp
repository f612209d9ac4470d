/*
 * Checks the options that accept one word from a fixed set, and the tables of words behind them. A
 * word's place in its table is its numeric code, so the order matters both for the values stored
 * and for the list an error prints. Wrong words are tried through complete command lines with
 * parse_exit; the tables are also walked directly with parse_set_word.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/tests/parse_helpers.hpp"

namespace quarn::cli {
namespace {

using testing::get_as;
using testing::parse_exit;
using testing::parse_ok;

// One wrong word for one option of recv, with the list that its error must print.
struct Refusal {
  const char* option;
  std::string word;
  const char* listed;  // the set's words, in order, as the error shows them
};

// The match is exact: other case, added hyphens, longer names, a leading space, an empty word and
// invalid UTF-8 are all refused.
TEST(ValueSets, WrongWordsAreRefusedWithTheWholeSet) {
  const Refusal cases[] = {
      {"--transport", "QUIC", "auto, quic, https"},
      {"--cipher", "AES128", "auto, aes128, aes256, chacha20"},
      {"--cipher", "aes-128", "auto, aes128, aes256, chacha20"},
      {"--cipher", "aes128gcm", "auto, aes128, aes256, chacha20"},
      {"--cipher", "chachapoly", "auto, aes128, aes256, chacha20"},
      {"--cipher", "", "auto, aes128, aes256, chacha20"},
      {"--cipher", " auto", "auto, aes128, aes256, chacha20"},
      {"--compress", "none", "off, zstd, lz4"},
      {"--compress-level", "best", "fast, default, max"},
      {"--transport", "qu\xff" "ic", "auto, quic, https"},
  };
  for (const auto& c : cases) {
    auto exit = parse_exit({"recv", c.option, c.word});
    EXPECT_EQ(exit.status, 2) << c.option << " " << c.word;
    EXPECT_NE(exit.err.find(c.listed), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find(std::string(c.option) + " <"), std::string::npos) << "names the option: " << exit.err;
  }
  auto exit = parse_exit({"--security-profile", "Paranoid", "recv"});
  EXPECT_NE(exit.err.find("simple, standard, paranoid"), std::string::npos);
}

TEST(ValueSets, InvalidUtf8IsShownWithReplacementCharacters) {
  auto exit = parse_exit({"recv", "--transport", "qu\xff" "ic"});
  // The single byte FF is no valid UTF-8, so the error shows EF BF BD in its place, the encoding
  // of U+FFFD, and leaves the letters around it alone.
  EXPECT_NE(exit.err.find("qu\xEF\xBF\xBDic"), std::string::npos) << exit.err;
}

// "aes12" lacks one character of "aes128" and gets a suggestion; "zzz" resembles nothing in the
// set and gets none.
TEST(ValueSets, ACloseWordIsSuggested) {
  EXPECT_NE(parse_exit({"recv", "--cipher", "aes12"}).err.find("similar value exists: 'aes128'"), std::string::npos);
  EXPECT_EQ(parse_exit({"recv", "--cipher", "zzz"}).err.find("similar value"), std::string::npos);
}

TEST(ValueSets, OmittedOptionsGiveTheirDefaultCodes) {
  auto conn = get_as<Recv>(parse_ok({"recv"}).command).path_args.conn;
  EXPECT_EQ(static_cast<int>(conn.transport), 0);
  EXPECT_EQ(static_cast<int>(conn.compress), 0);
  EXPECT_EQ(static_cast<int>(conn.compress_level), 1);
  EXPECT_EQ(static_cast<int>(conn.cipher), 0);
}

TEST(ValueSets, EveryWordParsesToItsPosition) {
  const ValueSet* sets[] = {&compress_level_set(), &security_profile_set(), &cipher_set(), &compress_codec_set(),
                            &transport_mode_set()};
  for (const ValueSet* set : sets) {
    for (std::size_t i = 0; i < set->words.size(); ++i) {
      // For the cipher words auto, aes128, aes256, chacha20 this expects 0, 1, 2, 3. A word
      // inserted in the middle would shift every code after it.
      EXPECT_EQ(parse_set_word(*set, "--x <X>", set->words[i]), static_cast<std::uint8_t>(i)) << set->words[i];
    }
  }
  EXPECT_EQ(value_word(Cipher::Aes256), "aes256");
  EXPECT_EQ(value_word(CompressLevel::Default), "default");
}

// Setting one leaves the other at its default, so a level of max can stand beside a codec that is
// off.
TEST(ValueSets, CodecAndLevelAreIndependent) {
  auto conn = get_as<Recv>(parse_ok({"recv", "--compress", "zstd"}).command).path_args.conn;
  EXPECT_EQ(conn.compress, CompressCodec::Zstd);
  EXPECT_EQ(conn.compress_level, CompressLevel::Default);
  conn = get_as<Recv>(parse_ok({"recv", "--compress-level", "max"}).command).path_args.conn;
  EXPECT_EQ(conn.compress, CompressCodec::Off);
  EXPECT_EQ(conn.compress_level, CompressLevel::Max);
}

}  // namespace
}  // namespace quarn::cli

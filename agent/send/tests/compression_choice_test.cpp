/*
 * Checks how a codec and level are chosen, first from the QUARN_COMPRESS variable alone, then from
 * a session's own two strings with that variable as the fallback.
 */
#include "agent/send/compression_choice.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/env.hpp"

namespace quarn {
namespace {

struct CompressCase {
  const char* env;  // nullptr: unset
  Codec codec;
  CompressLevel level;
};

TEST(SessionSwitchesTest, CompressionSwitchFromEnvironment) {
  // Codec and level are judged separately: "zstd:fastest" keeps Zstd though its level is unknown,
  // and ":max" keeps Max with no codec. Letter case and spaces around the colon do not matter
  // here.
  const CompressCase cases[] = {
      {nullptr, Codec::None, CompressLevel::Default},
      {"LZ4 : MAX", Codec::Lz4, CompressLevel::Max},
      {"gzip", Codec::None, CompressLevel::Default},
      {"zstd:fastest", Codec::Zstd, CompressLevel::Default},
      {":max", Codec::None, CompressLevel::Max},
      {"zstd:fast", Codec::Zstd, CompressLevel::Fast},
      {"zstd:best", Codec::Zstd, CompressLevel::Max},
      {"lz4", Codec::Lz4, CompressLevel::Default},
      {"off", Codec::None, CompressLevel::Default},
      {"\xff\xfe", Codec::None, CompressLevel::Default},
  };
  EnvOverride env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) env.set("QUARN_COMPRESS", c.env);
    else env.unset("QUARN_COMPRESS");
    EXPECT_EQ(compress_from_env(), (CompressionChoice{c.codec, c.level}));
  }
}

TEST(SessionSwitchesTest, SessionChoiceFallsBackToTheSwitchOnlyForEmptyOrOff) {
  EnvOverride env({{"QUARN_COMPRESS", "lz4:max"}});
  // The fallback replaces the pair as a whole, so the session's "fast" is dropped and Max comes
  // from the variable.
  EXPECT_EQ(session_compression("", "fast"), (CompressionChoice{Codec::Lz4, CompressLevel::Max}));
  EXPECT_EQ(session_compression(" off ", ""), (CompressionChoice{Codec::Lz4, CompressLevel::Max}));
  // "OFF" is not the word off: it names no codec.
  EXPECT_EQ(session_compression("OFF", ""), (CompressionChoice{Codec::None, CompressLevel::Default}));
  // Both strings are trimmed before they are matched, and a named codec keeps the variable out of
  // the result.
  EXPECT_EQ(session_compression(" zstd ", " fast "), (CompressionChoice{Codec::Zstd, CompressLevel::Fast}));
}

}  // namespace
}  // namespace quarn

#include "agent/send/compression_choice.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quarn {
namespace {

struct CompressCase {
  const char* env;  // nullptr: unset
  Codec codec;
  CompressLevel level;
};

TEST(SessionSwitchesTest, CompressionSwitchFromEnvironment) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) ::setenv("QUARN_COMPRESS", c.env, 1);
    else ::unsetenv("QUARN_COMPRESS");
    EXPECT_EQ(compress_from_env(), (CompressionChoice{c.codec, c.level}));
  }
  ::unsetenv("QUARN_COMPRESS");
}

TEST(SessionSwitchesTest, SessionChoiceFallsBackToTheSwitchOnlyForEmptyOrOff) {
  ::setenv("QUARN_COMPRESS", "lz4:max", 1);
  EXPECT_EQ(session_compression("", "fast"), (CompressionChoice{Codec::Lz4, CompressLevel::Max}));
  EXPECT_EQ(session_compression(" off ", ""), (CompressionChoice{Codec::Lz4, CompressLevel::Max}));
  // "OFF" is not the word off: it names no codec.
  EXPECT_EQ(session_compression("OFF", ""), (CompressionChoice{Codec::None, CompressLevel::Default}));
  EXPECT_EQ(session_compression(" zstd ", " fast "), (CompressionChoice{Codec::Zstd, CompressLevel::Fast}));
  ::unsetenv("QUARN_COMPRESS");
}

}  // namespace
}  // namespace quarn

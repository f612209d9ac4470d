// The Drive client's small helpers: the path cache, random texts and the PKCE challenge, the
// status probe's offset, body clips, size texts, query escaping and the Google addresses.

#include "core/tests/notice_capture.hpp"
#include "s3/gdrive_helpers.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/env.hpp"
#include "s3/gdrive_endpoints.hpp"

namespace quarn::s3 {
namespace {

// The helpers are called directly, without a server or a runtime, and their results compared with
// fixed values. The cache tests pass one DrivePathCache through remember, lookup and forget, so
// the order of those calls is what they check. The parsing, clipping and escaping tests feed edge
// values to functions that take all their input as arguments. The last test is the exception:
// google_endpoints reads the environment and remembers, for the life of the process, which values
// it has warned about.
TEST(DrivePathCache, ForgetsAPathWithItsSubtreeOnly) {
  DrivePathCache cache;
  // "ab" and "a-old" begin with "a" but don't lie below "a/", so a plain prefix match would
  // wrongly drop them. In byte order "a-old" also falls between "a" and "a/b", so a sorted scan
  // can't stop at the first path outside the subtree.
  for (const char* path : {"a", "a/b", "a/b/c", "ab", "a-old"}) remember_drive_id(cache, path, std::string("id-") + path, true);
  forget_drive_path(cache, "a");
  EXPECT_FALSE(lookup_drive_id(cache, "a", PathKind::Any));
  EXPECT_FALSE(lookup_drive_id(cache, "a/b", PathKind::Any));
  EXPECT_FALSE(lookup_drive_id(cache, "a/b/c", PathKind::Any));
  EXPECT_EQ(lookup_drive_id(cache, "ab", PathKind::Any), "id-ab");
  EXPECT_EQ(lookup_drive_id(cache, "a-old", PathKind::Any), "id-a-old");

  // Forgetting an unknown path changes nothing: of the five entries three went with "a", and two
  // remain.
  forget_drive_path(cache, "missing");
  EXPECT_EQ(cache.entries.size(), 2u);
  DrivePathCache empty;
  forget_drive_path(empty, "a");
  EXPECT_TRUE(empty.entries.empty());
}

TEST(DrivePathCache, LookupsHonourTheKindAndTheLatestEntry) {
  DrivePathCache cache;
  // The last argument says whether the entry is a folder. Any accepts both kinds, and paths are
  // compared with their case.
  remember_drive_id(cache, "r.txt", "f1", false);
  EXPECT_EQ(lookup_drive_id(cache, "r.txt", PathKind::Any), "f1");
  EXPECT_EQ(lookup_drive_id(cache, "r.txt", PathKind::File), "f1");
  EXPECT_FALSE(lookup_drive_id(cache, "r.txt", PathKind::Folder));
  EXPECT_FALSE(lookup_drive_id(cache, "R.txt", PathKind::Any));

  // A second entry for a path replaces both the id and the kind, so the file lookup finds nothing
  // instead of the stale "f1".
  remember_drive_id(cache, "r.txt", "d2", true);
  EXPECT_EQ(lookup_drive_id(cache, "r.txt", PathKind::Folder), "d2");
  EXPECT_FALSE(lookup_drive_id(cache, "r.txt", PathKind::File));
}

TEST(RandomUrlsafe, GivesUnpaddedBase64UrlOfTheByteCount) {
  // Three bytes become four characters; a remainder of one byte adds two and a remainder of two
  // adds three, with no "=" padding. So 16 bytes give 5 * 4 + 2 = 22 characters and 32 bytes give
  // 10 * 4 + 3 = 43.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}};
  for (const auto& [bytes, chars] : cases) {
    const auto text = random_urlsafe(bytes);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), chars) << bytes;
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *text;
  }
  EXPECT_NE(*random_urlsafe(32), *random_urlsafe(32));
}

TEST(PkceChallenge, IsTheS256FormOfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ParseProbeRange, GivesTheNextByteTheSessionExpects) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> offset;  // none: the error
  };
  // The header names the last byte already stored, so the next offset is one more: 524287 gives
  // 524288. No header means that nothing is stored yet and the upload starts at 0. Text without a
  // dash is read as the number itself, and a leading plus is accepted. A blank, a missing number
  // or a value of 2^64 is an error, not a restart from 0.
  const Case cases[] = {
      {std::nullopt, 0},
      {"bytes=0-524287", 524288},
      {"bytes=0-0", 1},
      {"bytes=0-+7", 8},
      {"41", 42},
      {"bytes=0-", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes=0- 5", std::nullopt},
      {"bytes=0-18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("<none>")));
    const auto got = parse_probe_range(c.header);
    if (c.offset) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.offset);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ErrorKind::Invalid);
      // Reading the header is valid here because the row without one expects an offset and never
      // reaches this branch.
      EXPECT_EQ(got.error().message, "unparseable Range header on the status probe: " + std::string(*c.header));
    }
  }
}

TEST(Clip600Chars, CountsCharactersNotBytes) {
  const std::string ascii600(600, 'x');
  EXPECT_EQ(clip_600_chars(ascii600), ascii600);
  EXPECT_EQ(clip_600_chars(ascii600 + "y"), ascii600);
  EXPECT_EQ(clip_600_chars("short"), "short");

  // With two-byte characters 600 of them take 1200 bytes, with four-byte ones 2400. In the mixed
  // text 599 single bytes and one four-byte character make 603, so the cut never splits a
  // character.
  std::string two, four;
  for (int i = 0; i < 601; ++i) two += "\u00e9";
  for (int i = 0; i < 601; ++i) four += "\U0001F600";
  EXPECT_EQ(clip_600_chars(two), two.substr(0, 1200));
  EXPECT_EQ(clip_600_chars(four), four.substr(0, 2400));
  const std::string mixed = std::string(599, 'x') + "\U0001F600" + "z";
  EXPECT_EQ(clip_600_chars(mixed), mixed.substr(0, 603));
}

TEST(ParseDriveSize, ReadsDecimalTextOnly) {
  // Absent and unreadable sizes give the same empty result, so a caller can't tell them apart. The
  // largest 64-bit value still fits; one more is refused instead of wrapping to 0.
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},     {"12a", std::nullopt}, {"-5", std::nullopt},
      {" 5", std::nullopt},         {"+", std::nullopt},    {"+5", 5},             {"0", 0},
      {"18446744073709551615", UINT64_MAX},                 {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(parse_drive_size(text), size) << text.value_or("<none>");
}

TEST(DriveQueryEscape, DoublesBackslashesBeforeEscapingQuotes) {
  // The order matters: escaping the quote first would turn it's into it\'s, and doubling
  // backslashes afterwards would give it\\'s, where the quote ends the query string early.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"it's", "it\\'s"}, {"end\\", "end\\\\"}, {"a\\'b", "a\\\\\\'b"}, {"plain", "plain"}, {"a\\b", "a\\\\b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(drive_query_escape(in), out) << in;
}

TEST(GoogleEndpoints, MoveToALoopbackBaseOnly) {
  const GoogleEndpoints published;
  EXPECT_EQ(published.token, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(published.drive, "https://www.googleapis.com/drive/v3");

  // Only scheme, host and port are taken from the base; its path and query are dropped and each
  // endpoint's own path is added. A base without a port gets the default written out, as in
  // localhost:80 below.
  const auto local = resolve_google_endpoints("http://127.0.0.1:4999/ignored?x");
  EXPECT_FALSE(local.warning);
  EXPECT_EQ(local.endpoints.authorization, "http://127.0.0.1:4999/o/oauth2/v2/auth");
  EXPECT_EQ(local.endpoints.token, "http://127.0.0.1:4999/token");
  EXPECT_EQ(local.endpoints.drive, "http://127.0.0.1:4999/drive/v3");
  EXPECT_EQ(local.endpoints.drive_upload, "http://127.0.0.1:4999/upload/drive/v3");
  EXPECT_EQ(local.endpoints.storage, "http://127.0.0.1:4999/storage/v1");
  EXPECT_EQ(local.endpoints.storage_upload, "http://127.0.0.1:4999/upload/storage/v1");
  EXPECT_EQ(resolve_google_endpoints("https://[::1]:8443").endpoints.drive, "https://[::1]:8443/drive/v3");
  EXPECT_EQ(resolve_google_endpoints("http://localhost").endpoints.token, "http://localhost:80/token");

  // Refused in turn for a public host, a private address that isn't loopback, a scheme other than
  // http or https, and no scheme. Each falls back to the published addresses with a warning, while
  // an unset base does so silently.
  for (const char* refused : {"https://evil.example", "http://10.0.0.1:80", "ftp://127.0.0.1", "127.0.0.1:80"}) {
    const auto r = resolve_google_endpoints(refused);
    EXPECT_EQ(r.endpoints.token, published.token) << refused;
    EXPECT_EQ(r.endpoints.drive, published.drive) << refused;
    ASSERT_TRUE(r.warning) << refused;
  }
  EXPECT_FALSE(resolve_google_endpoints(std::nullopt).warning);
}

TEST(GoogleEndpoints, ARefusedBaseWarnsOnce) {
  // A value of its own each run: the warning is given once per value and process.
  static int run = 0;
  const std::string base = fmt::format("https://drive{}.example.net:8443", ++run);
  EnvOverride env{{"QUARN_GOOGLE_API_BASE", base}};
  // The capture must be in place before the first google_endpoints call, since that call prints
  // the only notice.
  quarn::test::NoticeCapture notices;
  const GoogleEndpoints first = google_endpoints();
  const GoogleEndpoints second = google_endpoints();
  const std::string printed = notices.take();
  EXPECT_EQ(first.token, GoogleEndpoints{}.token);
  EXPECT_EQ(second.drive, GoogleEndpoints{}.drive);
  EXPECT_EQ(printed, "quarn: QUARN_GOOGLE_API_BASE ignored: " + base + " is not a loopback address\n");
}

}  // namespace
}  // namespace quarn::s3

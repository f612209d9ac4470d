// The logo image rules and the daily change limit as plain functions: images are built here byte by
// byte, just the headers the check reads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal-server/branding/branding.hpp"
#include "signal-server/http/detail/reply.hpp"

namespace quarn::hub::testing {
namespace {

using namespace std::chrono_literals;

// Writes the low n bytes with the highest first, the order of PNG and JPEG numbers: be(13, 4)
// gives 00 00 00 0D.
std::string be(std::uint32_t v, int n) {
  std::string out;
  for (int i = n; i-- > 0;) out.push_back(char((v >> (8 * i)) & 0xFF));
  return out;
}
// Lowest byte first, as RIFF wants it: le(18, 4) gives 12 00 00 00.
std::string le(std::uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  return out;
}

// Signature, IHDR length 13, tag, width and height, then five zero bytes for the rest of the
// header: 29 bytes without padding. The checksum is left out, and pad only makes the file longer
// for the size limit.
std::string png(std::uint32_t w, std::uint32_t h, std::size_t pad = 0) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + "IHDR" + be(w, 4) + be(h, 4) + std::string(5 + pad, '\0');
}

// The length field counts its own two bytes, so an empty payload is written as 2. That is why the
// handmade segment with length 0 in the cases below is unreadable: no valid segment has it.
std::string segment(std::uint8_t marker, std::string payload) {
  return std::string{'\xFF', char(marker)} + be(std::uint32_t(payload.size() + 2), 2) + payload;
}
// JPEG stores the height before the width, the reverse of PNG. The explicit lengths matter because
// the last literal ends in a zero byte, which a plain C string would lose.
std::string sof(std::uint8_t marker, std::uint32_t w, std::uint32_t h) {
  return segment(marker, std::string("\x08", 1) + be(h, 2) + be(w, 2) + std::string("\x01\x01\x11\x00", 4));
}
std::string jpeg(std::string segments) { return std::string("\xFF\xD8", 2) + segments; }

// The RIFF size covers the four bytes of "WEBP" as well as the chunk, hence the added 4.
std::string riff(std::string chunk) { return "RIFF" + le(std::uint32_t(chunk.size() + 4), 4) + "WEBP" + chunk; }
// The low 14 bits of each field are the size and the top two are a scale. So 0xC000 | 400 must
// still read as a width of 400. The payload is 6 + 4 + 8 = 18 bytes, as the chunk length says.
std::string webp_lossy(std::uint32_t w, std::uint32_t h) {
  return riff("VP8 " + le(18, 4) + std::string("\x00\x00\x00\x9d\x01\x2a", 6) + le(w, 2) + le(h, 2) +
              std::string(8, '\0'));
}
// Both sizes are stored less one and packed into 14 bits each, so 1024 x 17 is written as 1023 |
// (16 << 14). A size of zero cannot be expressed and would wrap.
std::string webp_lossless(std::uint32_t w, std::uint32_t h) {
  return riff("VP8L" + le(10, 4) + "\x2f" + le((w - 1) | ((h - 1) << 14), 4) + std::string(5, '\0'));
}
// Sizes are stored less one in three bytes each, at offsets 24 and 27. The case cut to 26 bytes
// therefore ends inside the width.
std::string webp_extended(std::uint32_t w, std::uint32_t h) {
  return riff("VP8X" + le(10, 4) + std::string(4, '\0') + le(w - 1, 3) + le(h - 1, 3) + std::string(4, '\0'));
}

// Turns either result into one text. A refusal goes through the reply the routes use, so the table
// checks the status and the exact body and not just an error value.
std::string outcome(const std::expected<ImageKind, LogoError>& got) {
  if (got) return std::string(canonical_mime(*got));
  auto reply = logo_error_reply(got.error());
  return std::to_string(reply.result_int()) + " " + reply.body();
}

TEST(LogoImage, KindFromMediaType) {
  // Parameters after the semicolon, blanks and letter case are ignored, but the type itself must
  // match whole: "image/jpg" and "image/pngx" are no kinds. With nothing in front of the semicolon
  // the type is empty.
  const std::vector<std::pair<std::string, std::optional<ImageKind>>> cases = {
      {"image/png", ImageKind::Png},       {"image/PNG; q=.5", ImageKind::Png},   {" Image/JPEG; q=1", ImageKind::Jpeg},
      {"image/webp", ImageKind::Webp},     {"image/jpg", std::nullopt},           {"image/gif", std::nullopt},
      {"", std::nullopt},                  {" ; image/png", std::nullopt},        {"image/pngx", std::nullopt},
  };
  for (const auto& [mime, want] : cases) EXPECT_EQ(image_kind_from_mime(mime), want) << mime;
  EXPECT_EQ(logo_extension(ImageKind::Jpeg), "jpg");
  EXPECT_EQ(logo_extension(ImageKind::Webp), "webp");
  EXPECT_EQ(logo_extension(std::nullopt), "img");
}

TEST(LogoImage, RulesInOrder) {
  const std::string unsupported = R"j(415 {"error":"unsupported image type (use PNG, JPEG or WebP)"})j";
  const std::string too_large = R"j(413 {"error":"logo too large (max 512 KiB)"})j";
  const std::string mismatch = R"(400 {"error":"image data does not match its Content-Type"})";
  const std::string unreadable = R"(400 {"error":"unreadable image"})";
  // The reply repeats the size that was read, so these cases also prove that width and height were
  // not swapped. Its keys are sorted, with height first.
  const auto pixels = [](int w, int h) {
    return "400 {\"error\":\"logo too large (max 1024\u00D7" "1024 pixels)\",\"height\":" + std::to_string(h) +
           ",\"width\":" + std::to_string(w) + "}";
  };
  const std::string gif = "GIF89a" + le(10, 2) + le(10, 2) + std::string(10, '\0');
  // Metadata that may stand before the frame header. The check has to step over it by its length
  // to reach the size.
  const std::string app1 = segment(0xE1, "Exif" + std::string(40, 'x'));
  const std::string icc = segment(0xE2, "ICC_PROFILE" + std::string(30, 'y'));
  struct Case {
    const char* what;
    std::optional<std::string> type;
    std::string data;
    std::string want;
  };
  // The type is judged first: a good PNG without one gets 415. Padding of LOGO_MAX_BYTES less the
  // 29 header bytes lands exactly on the limit, and one more gives 413. Eleven bytes are
  // unreadable though the PNG signature is whole. The bomb is 56 bytes that claim 100000 x 100000,
  // so sizes come from the header without decoding. In the nested JPEG, D8 and D9 enclose the 5000
  // x 5000 frame, which is skipped, and the outer 8 x 9 counts; a D9 with no D8 before it is
  // unreadable.
  const std::vector<Case> cases = {
      {"no type", std::nullopt, png(10, 10), unsupported},
      {"gif type", "image/gif", gif, unsupported},
      {"largest body", "image/png", png(10, 10, LOGO_MAX_BYTES - png(10, 10).size()), "image/png"},
      {"one byte more", "image/png", png(10, 10, LOGO_MAX_BYTES + 1 - png(10, 10).size()), too_large},
      {"eleven bytes", "image/png", png(10, 10).substr(0, 11), unreadable},
      {"bare signature", "image/png", png(10, 10).substr(0, 12), unreadable},
      {"jpeg sent as png", "image/png", jpeg(sof(0xC0, 10, 10)), mismatch},
      {"gif sent as png", "image/png", gif, mismatch},
      {"gif sent as jpeg", "image/jpeg", gif, mismatch},
      {"gif sent as webp", "image/webp", gif, mismatch},
      {"png 1024 square", "image/png", png(1024, 1024), "image/png"},
      {"png too wide", "image/png", png(1025, 10), pixels(1025, 10)},
      {"png zero wide", "image/png", png(0, 5), unreadable},
      {"png bomb", "image/png", png(100000, 100000, 27), pixels(100000, 100000)},
      {"jpeg baseline", "image/jpeg", jpeg(sof(0xC0, 640, 480)), "image/jpeg"},
      {"jpeg exif and icc first", "image/jpeg", jpeg(app1 + icc + sof(0xC0, 300, 200)), "image/jpeg"},
      {"jpeg progressive", "image/jpeg", jpeg(app1 + sof(0xC2, 1024, 768)), "image/jpeg"},
      {"jpeg progressive too tall", "image/jpeg", jpeg(sof(0xC2, 20, 1025)), pixels(20, 1025)},
      {"jpeg bomb", "image/jpeg", jpeg(sof(0xC0, 65535, 65535)), pixels(65535, 65535)},
      {"jpeg nested frame skipped", "image/jpeg",
       jpeg(segment(0xD8, "") + sof(0xC0, 5000, 5000) + segment(0xD9, "") + sof(0xC0, 8, 9)), "image/jpeg"},
      {"jpeg length zero", "image/jpeg", jpeg(std::string("\xFF\xE0\x00\x00", 4) + std::string(20, '\0')), unreadable},
      {"jpeg missing ff", "image/jpeg", jpeg(app1 + "\x00\xC0" + std::string(20, '\0')), unreadable},
      {"jpeg depth below zero", "image/jpeg", jpeg(segment(0xD9, "") + sof(0xC0, 8, 8)), unreadable},
      {"jpeg truncated segment", "image/jpeg", jpeg(app1).substr(0, 30) + jpeg(sof(0xC0, 8, 8)).substr(0, 0),
       unreadable},
      {"jpeg truncated frame", "image/jpeg", jpeg(sof(0xC0, 8, 8)).substr(0, 10), unreadable},
      {"jpeg length past the end", "image/jpeg", jpeg(std::string("\xFF\xE0\xFF\xFF", 4) + std::string(20, 'z')),
       unreadable},
      {"webp lossy", "image/webp", webp_lossy(400, 300), "image/webp"},
      {"webp lossy scale bits ignored", "image/webp", webp_lossy(0xC000 | 400, 0x4000 | 300), "image/webp"},
      {"webp lossless", "image/webp", webp_lossless(1024, 17), "image/webp"},
      {"webp lossless too wide", "image/webp", webp_lossless(2000, 17), pixels(2000, 17)},
      {"webp extended", "image/webp", webp_extended(1, 1024), "image/webp"},
      {"webp extended bomb", "image/webp", webp_extended(16384, 16384), pixels(16384, 16384)},
      {"webp other chunk tag", "image/webp", riff("VP8Y" + std::string(20, '\0')), unreadable},
      {"webp truncated", "image/webp", webp_extended(5, 5).substr(0, 26), unreadable},
      {"webp sent as png", "image/png", webp_lossy(5, 5), mismatch},
  };
  for (const auto& c : cases) {
    // The view points into the case, which outlives the call. A missing type stays missing and
    // does not become an empty text.
    std::optional<std::string_view> type;
    if (c.type) type = *c.type;
    EXPECT_EQ(outcome(check_logo_image(type, c.data)), c.want) << c.what;
  }
}

// Every prefix of a valid header, and every single-byte change of it, ends as a kind or a refusal.
TEST(LogoImage, DamagedHeadersEndCleanly) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"image/png", png(30, 30)},
      {"image/jpeg", jpeg(segment(0xE1, "Exif") + sof(0xC2, 30, 30))},
      {"image/webp", webp_lossy(30, 30)},
      {"image/webp", webp_lossless(30, 30)},
      {"image/webp", webp_extended(30, 30)},
  };
  for (const auto& [type, data] : inputs) {
    // The undamaged header must be accepted first, or the damaged ones might all stop at the same
    // early refusal and test little.
    ASSERT_TRUE(check_logo_image(type, data).has_value()) << type;
    // The result is dropped because only an orderly return counts here. The lengths run from zero
    // to one short of the whole.
    for (std::size_t n = 0; n < data.size(); ++n) (void)check_logo_image(type, data.substr(0, n));
    for (std::size_t i = 0; i < data.size(); ++i)
      for (int v : {0x00, 0xD8, 0xD9, 0xFF}) {
        // A new copy for each value keeps the damage to a single byte. D8 and D9 disturb the
        // nesting of a JPEG, FF imitates a marker, and 00 can empty a length or size.
        std::string damaged = data;
        damaged[i] = char(v);
        (void)check_logo_image(type, damaged);
      }
  }
}

TEST(BrandChangeLimit, TenChangesPerUtcDay) {
  // 23:59:30 UTC of some day.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(20'000 * 86'400LL + 86'370));
  // The clock function captures the variable by reference, so changing now moves the time the
  // counter sees.
  BrandChangeCounts counts([&] { return now; });
  // The refusal as the routes answer it.
  const auto charge = [&](const std::string& sub) -> std::optional<StringResponse> {
    auto charged = charge_brand_change(counts, sub);
    if (charged) return std::nullopt;
    return error_reply(charged.error());
  };
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(charge("alice").has_value()) << i;
  auto refused = charge("alice");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result_int(), 429);
  EXPECT_EQ(refused->body(), R"({"error":"too many branding changes today; try again tomorrow"})");
  // The day has 86400 seconds and the clock stands at 86370, so the wait is 30 seconds.
  EXPECT_EQ((*refused)[http::field::retry_after], "30");
  EXPECT_FALSE(charge("bob").has_value()) << "another account counts apart";

  now += 30s;  // 00:00 UTC: the next day starts at one
  EXPECT_FALSE(charge("alice").has_value());
  // Starts at two because the line above already used the first change of the new day.
  for (int i = 2; i <= 10; ++i) EXPECT_FALSE(charge("alice").has_value()) << i;
  // The clock is exactly at midnight, so the wait is the whole day of 86400 seconds and not 0.
  EXPECT_EQ((*charge("alice"))[http::field::retry_after], "86400");
}

TEST(BrandChangeLimit, FullTablePrunesEarlierDaysOnly) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(30'000 * 86'400LL));
  BrandChangeCounts counts([&] { return now; });
  // Uses up the allowance of this day, so that a later charge shows whether the count survived the
  // pruning.
  for (int i = 0; i < 10; ++i) (void)counts.charge("today");
  // Steps back one day so that the entries added next are older than the first one.
  now -= 86'400s;
  // The "today" entry counts toward the size as well, so one fewer old account fills the table.
  // The loop ends on reaching the threshold, before a further charge could prune.
  for (std::size_t i = 0; counts.size() < BRAND_COUNTS_PRUNE_AT; ++i) (void)counts.charge("old" + std::to_string(i));
  now += 86'400s;
  // The request that finds the table full prunes first, refused or not.
  EXPECT_TRUE(counts.charge("today").has_value());
  // The old accounts are gone and "today" is left. Its charge was still refused, so pruning kept
  // its count and did not reset it.
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_FALSE(counts.charge("new").has_value());
  EXPECT_EQ(counts.size(), 2u);
}

TEST(BrandingJson, RecordOrDefaults) {
  // Whether branding is allowed follows from the plan alone, here for Premium and Max. A stored
  // record is shown even when the plan does not allow it, as the Free row does. Without a logo
  // type hasLogo is false and both logo members are null, while the name and time remain.
  const std::vector<std::tuple<Plan, std::optional<BrandRecord>, std::string>> cases = {
      {Plan::Premium, std::nullopt,
       R"({"allowed":true,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"","updatedAt":null})"},
      {Plan::Basic, std::nullopt,
       R"({"allowed":false,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"","updatedAt":null})"},
      {Plan::Free, BrandRecord{"Acme", "image/png", 1234, 1'700'000'000},
       R"({"allowed":false,"hasLogo":true,"logoBytes":1234,"logoMime":"image/png","name":"Acme","updatedAt":1700000000})"},
      {Plan::Max, BrandRecord{"Acme", std::nullopt, std::nullopt, 5},
       R"({"allowed":true,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"Acme","updatedAt":5})"},
  };
  for (const auto& [plan, record, want] : cases) EXPECT_EQ(json::to_string(branding_json(plan, record)), want);
}

}  // namespace
}  // namespace quarn::hub::testing

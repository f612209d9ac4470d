/*
 * Checks uploaded logos, turns the outcome into HTTP replies and brand records into JSON, and
 * limits how often an account may change its branding. In check_logo_image a logo passes from its
 * declared type to size, signature and header dimensions; the image is never decoded, so a pass
 * says nothing of the pixel data. The change counts live in memory under a mutex, and the table
 * behind the one-argument charge_brand_change is shared by its callers for the life of the
 * process.
 */
#include "signal-server/branding/branding.hpp"

#include <algorithm>
#include <utility>

#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/base/unix_time.hpp"
#include "signal/records/branding.hpp"

namespace quarn::hub {

namespace {

constexpr std::uint64_t DAY_SECS = 86'400;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Readers that refuse any field not wholly inside the data.
std::optional<std::uint32_t> be16(std::string_view d, std::size_t at) {
  // Tests `at` first, because the unsigned subtraction would wrap for an offset past the end.
  if (at > d.size() || d.size() - at < 2) return std::nullopt;
  return (std::uint32_t(std::uint8_t(d[at])) << 8) | std::uint8_t(d[at + 1]);
}
std::optional<std::uint32_t> be32(std::string_view d, std::size_t at) {
  auto hi = be16(d, at);
  auto lo = be16(d, at + 2);
  if (!hi || !lo) return std::nullopt;
  return (*hi << 16) | *lo;
}
// Little-endian, built from the last byte down: bytes 0x20 0x03 give 0x0320, which is 800. More
// than 4 bytes would not fit the result.
std::optional<std::uint32_t> le(std::string_view d, std::size_t at, std::size_t n) {
  if (at > d.size() || d.size() - at < n) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | std::uint8_t(d[at + i]);
  return v;
}

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// After the 8-byte signature come the first chunk's length and type, 4 bytes each, so IHDR's width
// is at 16 and its height at 20.
std::optional<Size> png_size(std::string_view d) {
  auto w = be32(d, 16);
  auto h = be32(d, 20);
  if (!w || !h) return std::nullopt;
  return Size{*w, *h};
}

// C4, C8 and CC lie in the range but do not start a frame: they are Huffman tables, a reserved
// code and arithmetic coding settings.
bool is_frame_marker(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Every step moves at least two bytes on, so the walk ends on any input.
std::optional<Size> jpeg_size(std::string_view d) {
  std::size_t p = 2;
  int depth = 0;
  for (;;) {
    if (p + 1 >= d.size() || std::uint8_t(d[p]) != 0xFF) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(d[p + 1]);
    if (is_frame_marker(marker) && depth == 0) {
      // Past the marker, 2 length bytes and 1 precision byte, the frame header gives height before
      // width.
      auto h = be16(d, p + 5);
      auto w = be16(d, p + 7);
      if (!h || !w) return std::nullopt;
      return Size{*w, *h};
    }
    if (marker == 0xD8) ++depth;
    if (marker == 0xD9 && --depth < 0) return std::nullopt;
    auto length = be16(d, p + 2);
    if (!length) return std::nullopt;
    // The length counts its own two bytes but not the marker's: from p = 2, a segment of length 16
    // leads to p = 20.
    p += 2 + *length;
  }
}

std::optional<Size> webp_size(std::string_view d) {
  if (d.size() < 16) return std::nullopt;
  // The chunk tag is at 12 to 15, and its fourth character tells VP8X, VP8L and plain VP8 apart.
  switch (d[15]) {
    case 'X': {
      // VP8X stores each canvas side less one, in three bytes.
      auto w = le(d, 24, 3);
      auto h = le(d, 27, 3);
      if (!w || !h) return std::nullopt;
      return Size{*w + 1, *h + 1};
    }
    case 'L': {
      auto v = le(d, 21, 4);
      if (!v) return std::nullopt;
      // Two 14-bit fields, each less one: 800 by 600 is stored as 799 in the low bits and 599
      // above them.
      return Size{1 + (*v & 0x3FFF), 1 + ((*v >> 14) & 0x3FFF)};
    }
    case ' ': {
      auto w = le(d, 26, 2);
      auto h = le(d, 28, 2);
      if (!w || !h) return std::nullopt;
      // The top two bits of each field are a scaling hint, so they are masked off.
      return Size{*w & 0x3FFF, *h & 0x3FFF};
    }
    default:
      return std::nullopt;
  }
}

// WebP data needs at least 8 bytes here, since substr throws for a start past the end;
// check_logo_image has refused anything under 12 by then.
bool has_signature(ImageKind kind, std::string_view d) {
  switch (kind) {
    case ImageKind::Png:
      return d.starts_with("\x89PNG");
    case ImageKind::Jpeg:
      return d.starts_with("\xFF\xD8\xFF");
    case ImageKind::Webp:
      return d.starts_with("RIFF") && d.substr(8, 4) == "WEBP";
  }
  return false;
}

StringResponse json_status(unsigned status, const json::Value& body) {
  StringResponse res;
  res.result(status);
  res.set(http::field::content_type, "application/json");
  res.body() = json::to_string(body);
  return res;
}

}  // namespace

std::string logo_object_key(std::string_view sub) { return storage_root(sub) + "/.branding/logo"; }

// Case and parameters do not matter: `Image/PNG; q=1` gives Png.
std::optional<ImageKind> image_kind_from_mime(std::string_view mime) {
  std::string_view essence = trim(mime.substr(0, mime.find(';')));
  if (essence.empty()) return std::nullopt;
  std::string lower(essence);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (lower == "image/png") return ImageKind::Png;
  if (lower == "image/jpeg") return ImageKind::Jpeg;
  if (lower == "image/webp") return ImageKind::Webp;
  return std::nullopt;
}

std::string_view canonical_mime(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png:
      return "image/png";
    case ImageKind::Jpeg:
      return "image/jpeg";
    case ImageKind::Webp:
      return "image/webp";
  }
  return "image/png";
}

std::string_view logo_extension(std::optional<ImageKind> kind) {
  if (!kind) return "img";
  switch (*kind) {
    case ImageKind::Png:
      return "png";
    case ImageKind::Jpeg:
      return "jpg";
    case ImageKind::Webp:
      return "webp";
  }
  return "img";
}

// The order of the tests decides which error is reported: an unknown type comes before an
// oversized body, and an empty body is Unreadable, not Mismatch. Exactly LOGO_MAX_BYTES, or a side
// of exactly LOGO_MAX_SIDE, still passes.
std::expected<ImageKind, LogoError> check_logo_image(std::optional<std::string_view> content_type,
                                                     std::string_view data) {
  const auto kind = content_type ? image_kind_from_mime(*content_type) : std::nullopt;
  if (!kind) return std::unexpected(LogoError{LogoError::Unsupported{}});
  if (data.size() > LOGO_MAX_BYTES) return std::unexpected(LogoError{LogoError::TooLarge{}});
  if (data.size() < 12) return std::unexpected(LogoError{LogoError::Unreadable{}});
  if (!has_signature(*kind, data)) return std::unexpected(LogoError{LogoError::Mismatch{}});
  std::optional<Size> size;
  switch (*kind) {
    case ImageKind::Png:
      size = png_size(data);
      break;
    case ImageKind::Jpeg:
      size = jpeg_size(data);
      break;
    case ImageKind::Webp:
      size = webp_size(data);
      break;
  }
  if (!size || size->width == 0 || size->height == 0) return std::unexpected(LogoError{LogoError::Unreadable{}});
  if (size->width > LOGO_MAX_SIDE || size->height > LOGO_MAX_SIDE)
    return std::unexpected(LogoError{LogoError::TooManyPixels{size->width, size->height}});
  return *kind;
}

StringResponse logo_error_reply(const LogoError& error) {
  struct Visit {
    StringResponse operator()(LogoError::Unsupported) const {
      return json_error_reply(415, "unsupported image type (use PNG, JPEG or WebP)");
    }
    StringResponse operator()(LogoError::TooLarge) const { return json_error_reply(413, "logo too large (max 512 KiB)"); }
    StringResponse operator()(LogoError::Mismatch) const {
      return json_error_reply(400, "image data does not match its Content-Type");
    }
    StringResponse operator()(LogoError::Unreadable) const { return json_error_reply(400, "unreadable image"); }
    StringResponse operator()(LogoError::TooManyPixels p) const {
      json::Object body;
      body.set("error", "logo too large (max 1024\u00D7""1024 pixels)");
      body.set("width", std::uint64_t(p.width));
      body.set("height", std::uint64_t(p.height));
      return json_status(400, body);
    }
  };
  return std::visit(Visit{}, error.detail);
}

bool plan_allows_branding(Plan plan) { return plan == Plan::Premium || plan == Plan::Max; }

// A stored record is shown whatever the plan; `allowed` alone follows the plan. Without a record
// the other fields keep their defaults.
json::Value branding_json(Plan plan, const std::optional<BrandRecord>& record) {
  records::Branding brand;
  brand.allowed = plan_allows_branding(plan);
  if (record) {
    brand.name = record->name;
    brand.has_logo = record->logo_mime.has_value();
    brand.logo_mime = record->logo_mime;
    if (record->logo_bytes) brand.logo_bytes = static_cast<std::uint64_t>(*record->logo_bytes);
    brand.updated_at = record->updated_at;
  }
  return records::branding_json(brand);
}

BrandChangeCounts::BrandChangeCounts(WallClock wall) : wall_(std::move(wall)) {
  if (!wall_) wall_ = [] { return std::chrono::system_clock::now(); };
}

// Counts one change for `sub`, or returns the seconds until the next UTC midnight when the day's
// allowance is spent. A refused try is not counted. At now = 90000 the day is 1 and the wait is
// 86400 - 3600 = 82800.
std::optional<std::uint64_t> BrandChangeCounts::charge(const std::string& sub) {
  const std::uint64_t now = unix_seconds(wall_());
  const std::uint64_t today = now / DAY_SECS;
  std::lock_guard lock(mutex_);
  // Pruning waits until the table reaches the mark, then drops entries from other days; today's
  // stay, so the table can still grow past it.
  if (entries_.size() >= BRAND_COUNTS_PRUNE_AT)
    std::erase_if(entries_, [today](const auto& entry) { return entry.second.day != today; });
  Entry& entry = entries_[sub];
  // A count from another day starts again at zero here, so the daily limit does not depend on
  // pruning.
  if (entry.day != today) entry = Entry{today, 0};
  if (entry.count >= BRAND_CHANGES_PER_DAY) return DAY_SECS - now % DAY_SECS;
  ++entry.count;
  return std::nullopt;
}

// Includes entries from earlier days that have not been pruned yet.
std::size_t BrandChangeCounts::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<void> charge_brand_change(BrandChangeCounts& counts, const std::string& sub) {
  auto wait = counts.charge(sub);
  if (!wait) return {};
  Error refused = with_status(ErrorKind::Other, 429, "too many branding changes today; try again tomorrow");
  refused.retry_after = static_cast<std::uint32_t>(std::min<std::uint64_t>(*wait, UINT32_MAX));
  return std::unexpected(std::move(refused));
}

Result<void> charge_brand_change(const std::string& sub) {
  static BrandChangeCounts counts;
  return charge_brand_change(counts, sub);
}

}  // namespace quarn::hub

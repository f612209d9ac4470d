#pragma once
// An account's brand: a display name and an optional logo that the owner's public share and portal
// pages show while the plan is Premium or Max. Here are the logo's image kinds and the checks every
// stored logo passed, the daily change limit and the owner's view of the brand. Include only from
// translation units that use Beast anyway.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/auth/plan.hpp"
#include "core/json.hpp"
#include "signal-server/http/detail/http.hpp"

namespace quarn::hub {

using quarn::auth::Plan;

// One `cloud_branding` row. No row: no brand.
struct BrandRecord {
  std::string name;
  std::optional<std::string> logo_mime;
  std::optional<std::int32_t> logo_bytes;
  std::int64_t updated_at = 0;  // Unix seconds
};

enum class ImageKind { Png, Jpeg, Webp };

inline constexpr std::size_t LOGO_MAX_BYTES = 524'288;
inline constexpr std::uint32_t LOGO_MAX_SIDE = 1024;

// The owner's storage root and "/.branding/logo"; user paths can never name it.
std::string logo_object_key(std::string_view sub);

// The text before the first ";", trimmed, compared without ASCII case: image/png, image/jpeg or
// image/webp. Anything else (image/jpg, image/gif, "") is none.
std::optional<ImageKind> image_kind_from_mime(std::string_view mime);
std::string_view canonical_mime(ImageKind kind);
// "png", "jpg", "webp"; "img" for none.
std::string_view logo_extension(std::optional<ImageKind> kind);

struct LogoError {
  struct Unsupported {};
  struct TooLarge {};
  struct Mismatch {};
  struct Unreadable {};
  struct TooManyPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::variant<Unsupported, TooLarge, Mismatch, Unreadable, TooManyPixels> detail;
};

// The kind the bytes were declared as, once their leading bytes carry its signature and its header
// gives a size within 1 to 1024 on each side. No pixel is decoded: only the fields of the width and
// height are read, every read checked against the data, so any input ends as a kind or an error.
std::expected<ImageKind, LogoError> check_logo_image(std::optional<std::string_view> content_type,
                                                     std::string_view data);
// 415, 413 or 400 with the refusal's JSON body.
StringResponse logo_error_reply(const LogoError& error);

// The owner's view: whether the plan may brand, and what is stored.
json::Value branding_json(Plan plan, const std::optional<BrandRecord>& record);

// Premium and Max show a brand.
bool plan_allows_branding(Plan plan);

// The counted branding changes of each account on the current UTC day, in memory only: a restart
// forgets them. Pruned of other days' entries when it holds BRAND_COUNTS_PRUNE_AT or more.
inline constexpr std::uint32_t BRAND_CHANGES_PER_DAY = 10;
inline constexpr std::size_t BRAND_COUNTS_PRUNE_AT = 50'000;

class BrandChangeCounts {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  explicit BrandChangeCounts(WallClock wall = {});

  // Counts one change; when the day's changes are used up, nothing is counted and the seconds until
  // the next 00:00 UTC are given.
  std::optional<std::uint64_t> charge(const std::string& sub);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t day = 0;
    std::uint32_t count = 0;
  };
  WallClock wall_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Charges the process-wide table: success when counted, else a refusal answered 429 with Retry-After.
Result<void> charge_brand_change(const std::string& sub);
Result<void> charge_brand_change(BrandChangeCounts& counts, const std::string& sub);

}  // namespace quarn::hub

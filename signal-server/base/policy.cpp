/*
 * Reads the client version policy from JSON text and checks it, reporting the first fault as an
 * error. The work goes in two passes: read_members settles the JSON shape and member types, then
 * parse_version_policy tests the texts in minApp, graceUntil and blockedApps with the same version
 * and time parsers that are offered to callers. Those parsed results are discarded, and the record
 * keeps each text as written.
 */
#include "signal-server/base/policy.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "signal-server/base/decimal.hpp"

namespace quarn::hub {
namespace {

// Keys match exactly, so `Windows` is refused. The error text in check_per_platform spells this
// list out by hand and must change with it.
constexpr std::string_view PLATFORM_KEYS[] = {"windows", "linux", "macos", "android", "ios", "other", "*"};

std::optional<int> two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size()) return std::nullopt;
  const char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return (a - '0') * 10 + (b - '0');
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to a proleptic Gregorian date (negative before).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: year -1
  // (January of year 0) gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day zero to 1970. For 1970-01-01, y is
  // 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string bad_json(const json::JsonError& e) { return "QUARN_VERSION_POLICY: bad JSON: " + e.text(); }

// Wrong-type faults found after a value was read are placed at the reader's position.
std::unexpected<Error> bad_at(const json::Reader& r, const json::JsonError& e) {
  return std::unexpected(Error(ErrorKind::Invalid, bad_json(r.error(e.code, e.message))));
}

// Null counts as an absent field, a string covers all platforms, and an object must hold strings
// alone: one other value makes the whole field a type error. An empty object is accepted as an
// empty map.
json::JsonResult<std::optional<PerPlatform>> read_per_platform(const json::Value& v) {
  if (v.is_null()) return std::optional<PerPlatform>{};
  if (const auto* s = v.as_string()) return std::optional<PerPlatform>{PerPlatform{*s}};
  if (const auto* obj = v.as_object()) {
    std::map<std::string, std::string> map;
    bool all_strings = true;
    for (const auto& m : *obj) {
      const auto* s = m.value.as_string();
      if (!s) {
        all_strings = false;
        break;
      }
      map.emplace(m.key, *s);
    }
    if (all_strings) return std::optional<PerPlatform>{PerPlatform{std::move(map)}};
  }
  return json::json_fail(json::ErrorCode::InvalidType, "data did not match any variant of untagged enum PerPlatform");
}

// Reads the members with their JSON types; value rules are checked afterwards.
Result<VersionPolicy> read_members(std::string_view text) {
  // Platform maps keep the later of two equal keys; the top level refuses repeats itself.
  json::Reader r(text, json::ReadOptions{json::Duplicates::LastWins});
  auto fail_json = [](const json::JsonError& e) { return std::unexpected(Error(ErrorKind::Invalid, bad_json(e))); };
  auto tok = r.peek();
  if (!tok) return fail_json(tok.error());
  if (*tok != json::Token::Object) {
    // The value is read in full before its type is refused, so broken JSON is reported as such and
    // not as a wrong type.
    auto v = r.read_value();
    if (!v) return fail_json(v.error());
    return bad_at(r, {json::ErrorCode::InvalidType,
                      fmt::format("invalid type: {}, expected struct VersionPolicy", json::describe(*v))});
  }
  if (auto b = r.begin_object(); !b) return fail_json(b.error());
  VersionPolicy p;
  std::set<std::string> seen;
  while (true) {
    auto key = r.next_key();
    if (!key) return fail_json(key.error());
    if (!*key) break;
    const std::string& name = **key;
    if (std::ranges::find(POLICY_KEYS, name) == std::end(POLICY_KEYS)) {
      std::string known;
      for (auto k : POLICY_KEYS) known += fmt::format("{}`{}`", known.empty() ? "" : ", ", k);
      return bad_at(r, {json::ErrorCode::UnknownVariant, fmt::format("unknown field `{}`, expected one of {}", name, known)});
    }
    if (!seen.insert(name).second)
      return bad_at(r, {json::ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", name)});
    auto v = r.read_value();
    if (!v) return fail_json(v.error());
    json::JsonResult<void> typed;
    const auto take = [&](auto result, auto& out) {
      if (result)
        out = std::move(*result);
      else
        typed = std::unexpected(std::move(result.error()));
    };
    // The name is known to be in POLICY_KEYS by now, so the final else can only mean disabledCaps.
    // A key added to that list needs its own branch here, or its value would be read into
    // disabled_caps.
    if (name == "minApp") take(read_per_platform(*v), p.min_app);
    else if (name == "graceUntil") take(read_per_platform(*v), p.grace_until);
    else if (name == "blockedApps") take(json::expect_string_list(*v), p.blocked_apps);
    else if (name == "rejectUnversioned") take(json::expect_bool(*v), p.reject_unversioned);
    else if (name == "latestApp") take(json::expect_string(*v), p.latest_app);
    else if (name == "updateUrl") take(json::expect_string(*v), p.update_url);
    else if (name == "notice") take(json::expect_string(*v), p.notice);
    else take(json::expect_string_list(*v), p.disabled_caps);
    if (!typed) return bad_at(r, typed.error());
  }
  if (auto f = r.finish(); !f) return fail_json(f.error());
  return p;
}

// An absent field passes, as does an empty map. Map entries are visited in key order, so with
// several faults the error names the first in that order, which may differ from the document's.
template <class Check>
Result<void> check_per_platform(const std::optional<PerPlatform>& field, std::string_view name, std::string_view what,
                                Check reads) {
  if (!field) return {};
  if (const auto* single = std::get_if<std::string>(&field->value)) {
    if (!reads(*single))
      return fail(ErrorKind::Invalid, fmt::format("QUARN_VERSION_POLICY: {} is not {}: {}", name, what, *single));
    return {};
  }
  for (const auto& [key, value] : std::get<std::map<std::string, std::string>>(field->value)) {
    if (std::ranges::find(PLATFORM_KEYS, key) == std::end(PLATFORM_KEYS))
      return fail(
          ErrorKind::Invalid,
          fmt::format(
              "QUARN_VERSION_POLICY: {} has unknown platform key {} (known: windows/linux/macos/android/ios/other/*)",
              name, key));
    if (!reads(value))
      return fail(ErrorKind::Invalid,
                  fmt::format("QUARN_VERSION_POLICY: {} for {} is not {}: {}", name, key, what, value));
  }
  return {};
}

}  // namespace

std::optional<AppVersion> parse_app_version(std::string_view text) {
  text = trim_white_space(text);
  // The suffix is cut before splitting, so dots inside it are not taken for pieces: `1.2-rc.5`
  // becomes `1.2` and reads as 1.2.0.
  text = text.substr(0, text.find_first_of("-+"));
  std::string_view pieces[3];
  std::size_t count = 0;
  while (count < 3) {
    const auto dot = text.find('.');
    pieces[count++] = text.substr(0, dot);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Major and minor are both required, so `1` alone gives nothing.
  if (count < 2) return std::nullopt;
  auto major = parse_decimal<std::uint64_t>(pieces[0], false);
  auto minor = parse_decimal<std::uint64_t>(pieces[1], false);
  if (!major || !minor) return std::nullopt;
  AppVersion v{*major, *minor, 0};
  if (count == 3) {
    auto patch = parse_decimal<std::uint64_t>(pieces[2], false);
    if (!patch) return std::nullopt;
    v.patch = *patch;
  }
  return v;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const std::int64_t year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const auto month = two_digits(s, 5);
  const auto day = two_digits(s, 8);
  if (!month || !day || *month < 1 || *month > 12) return std::nullopt;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Feb 29 passes for 2000 but not for 1900, a century not divisible by 400.
  const int max_day = *month == 2 && leap_year(year) ? 29 : month_days[*month - 1];
  if (*day < 1 || *day > max_day) return std::nullopt;
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400;
  // A bare date means midnight UTC at its start.
  if (s.size() == 10) return secs;

  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // Date and time take 19 characters and the zone at least one more, so a time without a zone is
  // refused.
  if (s.size() < 20 || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto h = two_digits(s, 11), m = two_digits(s, 14), sec = two_digits(s, 17);
  // Second 60 is let through for leap seconds and counts on into the next minute: 23:59:60 equals
  // 00:00:00 of the following day.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  secs += *h * 3600 + *m * 60 + *sec;
  const std::string_view zone = s.substr(19);
  if (zone == "Z" || zone == "z") return secs;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const auto oh = two_digits(zone, 1), om = two_digits(zone, 4);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  const std::int64_t offset = *oh * 3600 + *om * 60;
  // A zone ahead of UTC shows a later clock, so a plus offset is subtracted:
  // 1970-01-02T01:00:00+01:00 is 86400 + 3600 - 3600 = 86400.
  return zone[0] == '+' ? secs - offset : secs + offset;
}

Result<VersionPolicy> parse_version_policy(std::string_view text) {
  auto policy = read_members(text);
  if (!policy) return policy;
  const auto reads_version = [](const std::string& t) { return parse_app_version(t).has_value(); };
  const auto reads_time = [](const std::string& t) { return parse_rfc3339(t).has_value(); };
  if (auto ok = check_per_platform(policy->min_app, "minApp", "a version", reads_version); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_per_platform(policy->grace_until, "graceUntil", "RFC 3339", reads_time); !ok)
    return std::unexpected(ok.error());
  for (const auto& entry : policy->blocked_apps)
    if (!parse_app_version(entry))
      return fail(ErrorKind::Invalid,
                  fmt::format("QUARN_VERSION_POLICY: blockedApps entry is not a version: {}", entry));
  return policy;
}

}  // namespace quarn::hub

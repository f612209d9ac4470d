/*
 * Turns JSON bodies into checked portal settings and holds the helpers for passwords, copied names
 * and folder markers. Create and update bodies both end up as a PortalPatch, which
 * apply_portal_settings runs through SETTING_RULES, one row per setting, over a base
 * PortalSettings. Nothing here writes to the database, and a new password stays in plain form in
 * the settings until the caller has it hashed with new_password_hash. Row order in the table
 * matters, because the folder rule reads the name set by an earlier row.
 */
#include "signal-server/portal/portal_settings.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/text.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/portal/email_check.hpp"
#include "signal-server/limits/share_access.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Request numbers arrive unsigned, while the settings hold signed 64-bit values; this is the
// ceiling the helpers below saturate at.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t FOLDER_NAME_MAX_BYTES = 100;

// A JSON null reads as an absent value, so on an update {"enabled": null} leaves the switch alone
// instead of failing.
json::JsonResult<std::optional<bool>> expect_optional_bool(const json::Value& v) {
  if (v.is_null()) return std::optional<bool>();
  auto b = json::expect_bool(v);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::optional<bool>(*b);
}

std::int64_t clamp_i64(std::uint64_t v) { return v > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : std::int64_t(v); }

// Zero means "use the default", not "no bytes allowed" and not "unlimited"; a value above the
// signed maximum is lowered to it.
std::int64_t byte_limit(std::uint64_t v, std::int64_t fallback) { return v == 0 ? fallback : clamp_i64(v); }

std::int64_t expiry_at(std::uint64_t now, std::uint64_t secs) {
  const auto cap = static_cast<std::uint64_t>(I64_MAX);
  secs = std::min(secs, cap);
  // Testing now first keeps cap - now from wrapping around. With now 10 below the cap and secs at
  // 60, 60 > 10 gives I64_MAX instead of an overflowed sum that would lie in the past.
  if (now >= cap || secs > cap - now) return I64_MAX;
  return static_cast<std::int64_t>(now + secs);
}

// Counts code points, not bytes, so an "é" stored as two bytes counts once. next_code_point moves
// i past what it decodes; on a negative result the loop has to step itself or it would never end.
std::size_t char_count(std::string_view s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars)
    if (next_code_point(s, i) < 0) ++i;  // a stray byte counts once
  return chars;
}

// ---------------------------------------------------------------------------------------------------
// The rules, one row per setting

using RuleRefusal = std::optional<Error>;

// Holds the patch by reference, so it must not outlive the apply_portal_settings call that builds
// it.
struct RuleInput {
  const PortalPatch& patch;
  SettingsMode mode;
  std::uint64_t now;
};

// `given` tells whether the patch carries the setting, and `apply` writes it into the settings or
// returns an error; an empty refusal means accepted. `key` is the JSON name and is also what
// is_only_disable compares against.
struct SettingRule {
  std::string_view key;
  bool (*given)(const PortalPatch&);
  RuleRefusal (*apply)(const RuleInput&, PortalSettings&);
};

// The name is the one setting that may not be empty: an update that carries a name without usable
// text is refused rather than ignored.
RuleRefusal rule_name(const RuleInput& in, PortalSettings& s) {
  auto name = limit_text_field(in.patch.name, "name", PORTAL_NAME_MAX_CHARS);
  if (!name) return std::move(name.error());
  if (!*name) return Error(ErrorKind::Invalid, "name is required");
  s.name = std::move(**name);
  return std::nullopt;
}

RuleRefusal rule_message(const RuleInput& in, PortalSettings& s) {
  auto message = limit_text_field(in.patch.message, "message", PORTAL_MESSAGE_MAX_CHARS);
  if (!message) return std::move(message.error());
  s.message = message->value_or("");
  return std::nullopt;
}

RuleRefusal rule_folder(const RuleInput& in, PortalSettings& s) {
  const std::string_view given = in.patch.dest_path ? trim_white_space(*in.patch.dest_path) : std::string_view();
  std::string folder;
  if (!given.empty())
    folder = std::string(given);
  else if (in.mode == SettingsMode::Create)
    folder = "Requests/" + clean_name(s.name, FOLDER_NAME_MAX_BYTES, "Request");
  else
    return std::nullopt;  // blank on an update keeps the stored folder
  auto checked = checked_cloud_path(folder, false);
  if (!checked) return std::move(checked.error());
  s.dest_path = std::move(*checked);
  return std::nullopt;
}

RuleRefusal rule_recipients(const RuleInput& in, PortalSettings& s) {
  // An absent or empty list normalizes to an empty string, so sending "" is how an owner removes
  // the recipients.
  auto list = normalize_portal_list(in.patch.notify_emails.value_or(""));
  if (!list) return std::move(list.error());
  s.notify_emails = std::move(*list);
  return std::nullopt;
}

RuleRefusal rule_password(const RuleInput& in, PortalSettings& s) {
  // Always sets the field, even to "", because settle_password reads an unset one as "keep the old
  // password" and "" as "remove it".
  s.password = in.patch.password.value_or("");
  return std::nullopt;
}

RuleRefusal rule_expiry(const RuleInput& in, PortalSettings& s) {
  const std::uint64_t secs = in.patch.expires_secs.value_or(0);
  // The body gives a duration and the row keeps an instant. Zero or absent stands for no expiry,
  // so an update with expiresSecs 0 lifts an existing one.
  s.expires_at = secs == 0 ? std::nullopt : std::optional(expiry_at(in.now, secs));
  return std::nullopt;
}

RuleRefusal rule_package_bytes(const RuleInput& in, PortalSettings& s) {
  s.max_package_bytes = byte_limit(in.patch.max_package_bytes.value_or(0), PORTAL_DEFAULT_PACKAGE_BYTES);
  return std::nullopt;
}

RuleRefusal rule_daily_bytes(const RuleInput& in, PortalSettings& s) {
  s.max_daily_bytes = byte_limit(in.patch.max_daily_bytes.value_or(0), PORTAL_DEFAULT_DAILY_BYTES);
  return std::nullopt;
}

RuleRefusal rule_require_email(const RuleInput& in, PortalSettings& s) {
  // An absent value turns the requirement on, so a creation body has to say false to allow senders
  // without an e-mail address.
  s.require_email = in.patch.require_email.value_or(true);
  return std::nullopt;
}

RuleRefusal rule_enabled(const RuleInput& in, PortalSettings& s) {
  s.enabled = in.patch.enabled.value_or(true);
  return std::nullopt;
}

// Creation applies every row with its absent value; an update only the rows whose key it carries.
// The clock is read once by the caller, before the rows that use it.
constexpr std::array<SettingRule, 10> SETTING_RULES = {{
    {"name", [](const PortalPatch& p) { return p.name.has_value(); }, rule_name},
    {"message", [](const PortalPatch& p) { return p.message.has_value(); }, rule_message},
    {"destPath", [](const PortalPatch& p) { return p.dest_path.has_value(); }, rule_folder},
    {"notifyEmails", [](const PortalPatch& p) { return p.notify_emails.has_value(); }, rule_recipients},
    {"password", [](const PortalPatch& p) { return p.password.has_value(); }, rule_password},
    {"expiresSecs", [](const PortalPatch& p) { return p.expires_secs.has_value(); }, rule_expiry},
    {"maxPackageBytes", [](const PortalPatch& p) { return p.max_package_bytes.has_value(); }, rule_package_bytes},
    {"maxDailyBytes", [](const PortalPatch& p) { return p.max_daily_bytes.has_value(); }, rule_daily_bytes},
    {"requireEmail", [](const PortalPatch& p) { return p.require_email.has_value(); }, rule_require_email},
    {"enabled", [](const PortalPatch& p) { return p.enabled.has_value(); }, rule_enabled},
}};

}  // namespace

// The numbers in the chain are positions in FIELDS, so reordering the array without the chain
// would store values in the wrong members. The name is read as plain text where the others are
// optional, and "enabled" is no field of a creation.
json::JsonResult<PortalReq> read_portal_req(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"name",         "message",         "destPath",
                                                "requireEmail", "password",        "maxPackageBytes",
                                                "maxDailyBytes", "notifyEmails",   "expiresSecs"};
  auto r = json::RecordReader::open(v, "PortalReq", FIELDS, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  PortalReq out;
  r->text(0, out.name)
      .custom(1, out.message, json::expect_optional_string)
      .custom(2, out.dest_path, json::expect_optional_string)
      .custom(3, out.require_email, expect_optional_bool)
      .custom(4, out.password, json::expect_optional_string)
      .custom(5, out.max_package_bytes, json::expect_optional_u64)
      .custom(6, out.max_daily_bytes, json::expect_optional_u64)
      .custom(7, out.notify_emails, json::expect_optional_string)
      .custom(8, out.expires_secs, json::expect_optional_u64);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Here the name is optional too, as a patch may carry any subset. Positions again have to match
// FIELDS, with "enabled" added as the last one.
json::JsonResult<PortalPatch> read_portal_patch(const json::Value& v) {
  static constexpr std::string_view FIELDS[] = {"name",          "message",       "destPath",     "requireEmail",
                                                "password",      "maxPackageBytes", "maxDailyBytes",
                                                "notifyEmails",  "expiresSecs",   "enabled"};
  auto r = json::RecordReader::open(v, "PortalPatch", FIELDS, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  PortalPatch out;
  r->custom(0, out.name, json::expect_optional_string)
      .custom(1, out.message, json::expect_optional_string)
      .custom(2, out.dest_path, json::expect_optional_string)
      .custom(3, out.require_email, expect_optional_bool)
      .custom(4, out.password, json::expect_optional_string)
      .custom(5, out.max_package_bytes, json::expect_optional_u64)
      .custom(6, out.max_daily_bytes, json::expect_optional_u64)
      .custom(7, out.notify_emails, json::expect_optional_string)
      .custom(8, out.expires_secs, json::expect_optional_u64)
      .custom(9, out.enabled, expect_optional_bool);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Lets creation reuse the update rules. `enabled` stays unset, and rule_enabled then turns a new
// portal on.
PortalPatch patch_of(PortalReq req) {
  PortalPatch p;
  p.name = std::move(req.name);
  p.message = std::move(req.message);
  p.dest_path = std::move(req.dest_path);
  p.require_email = req.require_email;
  p.password = std::move(req.password);
  p.max_package_bytes = req.max_package_bytes;
  p.max_daily_bytes = req.max_daily_bytes;
  p.notify_emails = std::move(req.notify_emails);
  p.expires_secs = req.expires_secs;
  return p;
}

bool is_only_disable(const PortalPatch& patch) {
  // Comparing an optional with false is also unequal when it is empty, so this returns for both a
  // missing switch and enabled: true.
  if (patch.enabled != false) return false;
  // Walking the rule table means a setting added there later counts as a further change without
  // any edit here.
  for (const auto& rule : SETTING_RULES)
    if (rule.key != "enabled" && rule.given(patch)) return false;
  return true;
}

// The password member stays unset, which tells settle_password to keep the copied salt and hash.
PortalSettings settings_of(const PortalRow& row) {
  PortalSettings s;
  s.name = row.name;
  s.message = row.message;
  s.dest_path = row.dest_path;
  s.require_email = row.require_email;
  s.pass_salt = row.pass_salt;
  s.pass_hash = row.pass_hash;
  s.max_package_bytes = row.max_package_bytes;
  s.max_daily_bytes = row.max_daily_bytes;
  s.notify_emails = row.notify_emails;
  s.expires_at = row.expires_at;
  s.enabled = row.enabled;
  return s;
}

Result<PortalSettings> apply_portal_settings(const PortalPatch& patch, SettingsMode mode, PortalSettings base,
                                             std::uint64_t now) {
  const RuleInput in{patch, mode, now};
  // The first refusal in table order ends the run. `base` is a by-value copy, so settings altered
  // by earlier rows are dropped with it and the caller's own object is unchanged.
  for (const auto& rule : SETTING_RULES) {
    if (mode == SettingsMode::Update && !rule.given(patch)) continue;
    if (auto refusal = rule.apply(in, base)) return std::unexpected(std::move(*refusal));
  }
  return base;
}

Result<std::string> normalize_portal_list(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const long cp = next_code_point(text, i);
    // An undecodable byte is no separator; it stays in the current piece and goes to the address
    // check with it.
    if (cp < 0) {
      ++i;
      continue;
    }
    if (cp == ',' || cp == ';' || is_white_space(static_cast<std::uint32_t>(cp))) {
      pieces.push_back(text.substr(start, at - start));
      // i already points past the separator, so white space that takes several bytes is skipped
      // whole.
      start = i;
    }
  }
  // The text after the last separator has none to close it; without this push a single address
  // would be lost.
  pieces.push_back(text.substr(start));

  std::vector<std::string_view> accepted;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (!looks_like_email(piece)) return fail(ErrorKind::Invalid, fmt::format("invalid recipient e-mail: {}", piece));
    bool seen = false;
    // An exact byte comparison, so spellings that differ in letter case both stay. The first
    // occurrence sets the order.
    for (const auto a : accepted) seen = seen || a == piece;
    if (!seen) accepted.push_back(piece);
  }
  std::string joined;
  for (const auto a : accepted) {
    if (!joined.empty()) joined += ", ";
    joined += a;
  }
  // Measured on the joined text, so the ", " between addresses counts towards the limit and
  // dropped repeats do not.
  if (char_count(joined) > PORTAL_RECIPIENTS_MAX_CHARS)
    return fail(ErrorKind::Invalid, "recipients too long (max 1000 characters)");
  return joined;
}

asio::awaitable<Result<std::optional<PasswordMaterial>>> new_password_hash(std::optional<std::string> password) {
  // No password is a success with an empty result, which callers must tell apart from a failed
  // hash.
  if (!password || password->empty()) co_return std::optional<PasswordMaterial>();
  const ShareSalt salt = new_share_salt();
  auto hash = co_await hash_share_password(salt, std::move(*password));
  if (!hash) co_return std::unexpected(std::move(hash.error()).context("password hash"));
  co_return PasswordMaterial{std::string(salt.begin(), salt.end()), std::string(hash->begin(), hash->end())};
}

std::string copy_name(std::string_view name) {
  std::size_t end = 0;
  // Cuts at a code point boundary, so a multi-byte character is never split in the copied name.
  for (std::size_t chars = 0; end < name.size() && chars < PORTAL_COPY_KEEPS_CHARS; ++chars)
    if (next_code_point(name, end) < 0) ++end;
  std::string out(name.substr(0, end));
  // Trailing white space goes, character by character from the end.
  while (!out.empty()) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so stepping back over them finds
    // where the last one starts. "Tax " loses its space and becomes "Tax (copy)"; an undecodable
    // tail ends the trimming.
    std::size_t last = out.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(out[last]) & 0xC0) == 0x80) --last;
    std::size_t i = last;
    const long cp = next_code_point(out, i);
    if (cp < 0 || !is_white_space(static_cast<std::uint32_t>(cp))) break;
    out.resize(last);
  }
  return out + " (copy)";
}

// The folder exists as an empty object under its marker key. Callers await this before writing the
// portal row, so a failed put stops the request while the row is still unchanged.
asio::awaitable<Result<void>> ensure_package_folder(const CloudConfig& config, std::string_view sub,
                                                    std::string_view folder) {
  auto put = co_await config.object_store->put(folder_marker_key(sub, folder), std::string());
  if (!put) co_return std::unexpected(cloud_internal_error(std::move(put.error()).context("mkdir")));
  co_return Result<void>{};
}

}  // namespace quarn::hub

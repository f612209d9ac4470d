#pragma once
// The owner's portal settings: the request bodies of creation and update, the one table of rules
// both apply (creation every row, the update the rows of the keys it carries), the notification
// list, the password material, the name of a copy and the folder marker. Include only from
// translation units that use Beast anyway.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/portal/portal.hpp"

namespace quarn::hub {

inline constexpr std::size_t PORTAL_NAME_MAX_CHARS = 100;
inline constexpr std::size_t PORTAL_MESSAGE_MAX_CHARS = 1000;
inline constexpr std::size_t PORTAL_RECIPIENTS_MAX_CHARS = 1000;
inline constexpr std::size_t PORTAL_LISTING_LIMIT = 500;
inline constexpr std::int64_t PORTAL_DEFAULT_PACKAGE_BYTES = std::int64_t(10) << 30;
inline constexpr std::int64_t PORTAL_DEFAULT_DAILY_BYTES = std::int64_t(20) << 30;
// A copy's name keeps this many characters of the source, so that " (copy)" stays within the limit.
inline constexpr std::size_t PORTAL_COPY_KEEPS_CHARS = 93;

// POST /storage/portals. `name` is required; JSON null counts as absent everywhere else.
struct PortalReq {
  std::string name;
  std::optional<std::string> message;
  std::optional<std::string> dest_path;
  std::optional<bool> require_email;
  std::optional<std::string> password;  // verbatim; "" is no password
  std::optional<std::uint64_t> max_package_bytes;
  std::optional<std::uint64_t> max_daily_bytes;
  std::optional<std::string> notify_emails;
  std::optional<std::uint64_t> expires_secs;
};
json::JsonResult<PortalReq> read_portal_req(const json::Value& v);

// PATCH /storage/portals/{token}: an absent key keeps the stored value.
struct PortalPatch {
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::optional<std::string> dest_path;
  std::optional<bool> require_email;
  std::optional<std::string> password;
  std::optional<std::uint64_t> max_package_bytes;
  std::optional<std::uint64_t> max_daily_bytes;
  std::optional<std::string> notify_emails;
  std::optional<std::uint64_t> expires_secs;
  std::optional<bool> enabled;
};
json::JsonResult<PortalPatch> read_portal_patch(const json::Value& v);

// A creation body is a patch that names every key it has, `enabled` never.
PortalPatch patch_of(PortalReq req);
// `enabled` false and nothing else: the one change an owner without a storage plan may make.
bool is_only_disable(const PortalPatch& patch);

// The settings columns of a portal. `password` is the text still to be hashed when a rule set one
// ("" removes the password); the stored salt and hash stay until then.
struct PortalSettings {
  std::string name;
  std::string message;
  std::string dest_path;
  bool require_email = true;
  std::optional<std::string> pass_salt;
  std::optional<std::string> pass_hash;
  std::optional<std::string> password;
  std::int64_t max_package_bytes = PORTAL_DEFAULT_PACKAGE_BYTES;
  std::int64_t max_daily_bytes = PORTAL_DEFAULT_DAILY_BYTES;
  std::string notify_emails;
  std::optional<std::int64_t> expires_at;
  bool enabled = true;
};
PortalSettings settings_of(const PortalRow& row);

enum class SettingsMode { Create, Update };

// The rules in their order: name, message, folder, notification list, password, then with one
// reading of the clock expiry, the two byte limits, require e-mail and the switch. Creation starts
// from the defaults and applies every rule; an update starts from the stored values and applies the
// rules of the keys present. The first refusal (an Invalid error) is the answer.
Result<PortalSettings> apply_portal_settings(const PortalPatch& patch, SettingsMode mode, PortalSettings base,
                                             std::uint64_t now);

// Addresses split at commas, semicolons and white space, each checked, repeats dropped, joined by
// ", "; an Invalid error for a piece that is no address or a result past 1000 characters.
Result<std::string> normalize_portal_list(std::string_view text);

struct PasswordMaterial {
  std::string salt;  // 16 bytes
  std::string hash;  // 32 bytes
};
// None for no password or ""; otherwise a fresh salt and the hash under it, on the blocking pool.
boost::asio::awaitable<Result<std::optional<PasswordMaterial>>> new_password_hash(std::optional<std::string> password);

// The first 93 characters without trailing white space, then " (copy)".
std::string copy_name(std::string_view name);

// Writes the folder's empty marker (over an existing one); a store failure is the 500 "storage
// backend error", its cause "mkdir: ..." logged.
boost::asio::awaitable<Result<void>> ensure_package_folder(const CloudConfig& config, std::string_view sub,
                                                           std::string_view folder);

}  // namespace quarn::hub

/*
 * Describes the JSON bodies and the one query string these routes accept, as plain structs with
 * compile-time tables. Each FIELDS row ties the page's camelCase key to a member pointer, with a
 * flag saying whether the key is required, and NAMES holds the record's descriptive texts.
 * Optional members keep "not sent" apart from 0, false and the empty string, which the routes rely
 * on when they decide what to forward. A new member needs its own row, and the element count in
 * NAMES has to follow.
 */
#pragma once
// The request records of the share, portal, package and brand routes. Null counts as absent for
// every optional member; the daemon's own rules for each value are in the route that reads it.

#include <cstdint>
#include <optional>
#include <string>

#include "webd/http/query_record.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd::records {

// Body of the create route. Only path is required; create_reply later turns zero limits and a
// blank password into absent values, so this record still holds them as they were sent.
struct ShareReq {
  std::string path;
  // Keeps false when the key is missing, so a share is for a file unless the page says otherwise.
  bool dir = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
  std::optional<std::string> name;
  std::optional<std::string> message;
  // The number in the second text equals the rows in FIELDS, 7 here, and nothing ties the two
  // together at compile time.
  static constexpr RecordNames NAMES{"struct ShareReq", "struct ShareReq with 7 elements"};
  static constexpr Field<ShareReq> FIELDS[] = {
      {"path", true, &ShareReq::path},
      {"dir", false, &ShareReq::dir},
      {"password", false, &ShareReq::password},
      {"expiresSecs", false, &ShareReq::expires_secs},
      {"maxDownloads", false, &ShareReq::max_downloads},
      {"name", false, &ShareReq::name},
      {"message", false, &ShareReq::message},
  };
};

// Body of the update route, where token picks the share. An absent member and an empty or zero one
// mean different things: {"maxDownloads":0} asks for the limit to be removed, while leaving the
// key out sends no value for it.
struct ShareUpdateReq {
  std::string token;
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
  std::optional<std::string> password;
  std::optional<std::string> name;
  std::optional<std::string> message;
  static constexpr RecordNames NAMES{"struct ShareUpdateReq", "struct ShareUpdateReq with 6 elements"};
  static constexpr Field<ShareUpdateReq> FIELDS[] = {
      {"token", true, &ShareUpdateReq::token},
      {"expiresSecs", false, &ShareUpdateReq::expires_secs},
      {"maxDownloads", false, &ShareUpdateReq::max_downloads},
      {"password", false, &ShareUpdateReq::password},
      {"name", false, &ShareUpdateReq::name},
      {"message", false, &ShareUpdateReq::message},
  };
};

// Only name is required. The other members are optional even where a plain default would fit, so
// the route can tell a setting the page left out from one it set to 0, "" or false.
struct PortalCreateReq {
  std::string name;
  std::optional<std::string> dest_path;
  std::optional<std::string> message;
  std::optional<bool> require_email;
  std::optional<std::string> password;
  std::optional<std::uint64_t> max_package_bytes;
  std::optional<std::uint64_t> max_daily_bytes;
  std::optional<std::string> notify_emails;
  std::optional<std::uint64_t> expires_secs;
  static constexpr RecordNames NAMES{"struct PortalCreateReq", "struct PortalCreateReq with 9 elements"};
  static constexpr Field<PortalCreateReq> FIELDS[] = {
      {"name", true, &PortalCreateReq::name},
      {"destPath", false, &PortalCreateReq::dest_path},
      {"message", false, &PortalCreateReq::message},
      {"requireEmail", false, &PortalCreateReq::require_email},
      {"password", false, &PortalCreateReq::password},
      {"maxPackageBytes", false, &PortalCreateReq::max_package_bytes},
      {"maxDailyBytes", false, &PortalCreateReq::max_daily_bytes},
      {"notifyEmails", false, &PortalCreateReq::notify_emails},
      {"expiresSecs", false, &PortalCreateReq::expires_secs},
  };
};

// The create members plus token and enabled, with name now optional because an update may leave it
// alone. Only token is required.
struct PortalUpdateReq {
  std::string token;
  std::optional<std::string> name;
  std::optional<std::string> dest_path;
  std::optional<std::string> message;
  std::optional<bool> require_email;
  std::optional<std::string> password;
  std::optional<std::uint64_t> max_package_bytes;
  std::optional<std::uint64_t> max_daily_bytes;
  std::optional<std::string> notify_emails;
  std::optional<std::uint64_t> expires_secs;
  // Must stay an optional: {"token":"t","enabled":false} holds false, while {"token":"t"} holds
  // nothing. A plain bool would make the two alike.
  std::optional<bool> enabled;
  static constexpr RecordNames NAMES{"struct PortalUpdateReq", "struct PortalUpdateReq with 11 elements"};
  static constexpr Field<PortalUpdateReq> FIELDS[] = {
      {"token", true, &PortalUpdateReq::token},
      {"name", false, &PortalUpdateReq::name},
      {"destPath", false, &PortalUpdateReq::dest_path},
      {"message", false, &PortalUpdateReq::message},
      {"requireEmail", false, &PortalUpdateReq::require_email},
      {"password", false, &PortalUpdateReq::password},
      {"maxPackageBytes", false, &PortalUpdateReq::max_package_bytes},
      {"maxDailyBytes", false, &PortalUpdateReq::max_daily_bytes},
      {"notifyEmails", false, &PortalUpdateReq::notify_emails},
      {"expiresSecs", false, &PortalUpdateReq::expires_secs},
      {"enabled", false, &PortalUpdateReq::enabled},
  };
};

// Here enabled is a plain bool because its row is required: a body without it is not taken as a
// request to disable, and the initial false is only a starting value.
struct PortalEnableReq {
  std::string token;
  bool enabled = false;
  static constexpr RecordNames NAMES{"struct PortalEnableReq", "struct PortalEnableReq with 2 elements"};
  static constexpr Field<PortalEnableReq> FIELDS[] = {
      {"token", true, &PortalEnableReq::token},
      {"enabled", true, &PortalEnableReq::enabled},
  };
};

// Only id is required. A missing path leaves the string empty, which reads the same as an empty
// path sent on purpose.
struct PackageDeleteReq {
  std::string id;
  std::string path;  // the package's cloud folder; empty deletes the record alone
  static constexpr RecordNames NAMES{"struct PackageDeleteReq", "struct PackageDeleteReq with 2 elements"};
  static constexpr Field<PackageDeleteReq> FIELDS[] = {
      {"id", true, &PackageDeleteReq::id},
      {"path", false, &PackageDeleteReq::path},
  };
};

// The single key is not required, so {} and {"name":""} both yield an empty name.
struct BrandNameReq {
  std::string name;
  static constexpr RecordNames NAMES{"struct BrandNameReq", "struct BrandNameReq with 1 element"};
  static constexpr Field<BrandNameReq> FIELDS[] = {{"name", false, &BrandNameReq::name}};
};

}  // namespace quarn::webd::records

namespace quarn::webd {

// ?since=N of the package listing; none reads as 0.
struct SinceQuery {
  // Signed, so the type alone does not rule out a negative value.
  std::optional<std::int64_t> since;
  static constexpr QueryField<SinceQuery> QUERY[] = {{"since", false, &SinceQuery::since}};
};

}  // namespace quarn::webd

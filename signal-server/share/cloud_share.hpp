#pragma once
// Share links: one `cloud_shares` row names one file or folder of an owner's storage under a random
// token, with an optional password, expiry, download limit, name and message. Here are the record
// as the share routes read it, the owner's request bodies, and the owner's routes that create,
// list, change and revoke links. Include only from translation units that use Beast anyway.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/auth/plan.hpp"
#include "core/json.hpp"
#include "signal/records/share.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

inline constexpr std::size_t SHARE_NAME_MAX_CHARS = 100;
inline constexpr std::size_t SHARE_MESSAGE_MAX_CHARS = 255;
inline constexpr std::size_t SHARE_LISTING_LIMIT = 500;

// One link as the public routes load it. Salt and hash are the stored bytes; a link has a password
// only when both are there.
struct ShareRecord {
  std::string owner_sub;
  std::string path;
  bool is_dir = false;
  std::optional<std::string> pass_salt;
  std::optional<std::string> pass_hash;
  std::optional<std::int64_t> expires_at;     // Unix seconds
  std::optional<std::int64_t> max_downloads;  // none: unlimited
  std::int64_t downloads = 0;
  bool revoked = false;
  std::optional<std::string> name;
  std::optional<std::string> message;
  Plan owner_plan = Plan::Free;
};

// POST /storage/share. JSON null counts as absent everywhere.
struct ShareReq {
  std::string path;
  bool dir = false;
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::optional<std::string> password;  // verbatim; "" is no password
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
};
json::JsonResult<ShareReq> read_share_req(const json::Value& v);

// PATCH /storage/share/{token}: an absent field keeps the link's value.
struct ShareUpdateReq {
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
  std::optional<std::string> password;
  std::optional<std::string> name;
  std::optional<std::string> message;
};
json::JsonResult<ShareUpdateReq> read_share_update_req(const json::Value& v);

// The public link of a token: the configured base, "/s/" and the token. Built for each reply from the
// running configuration, never stored.
std::string share_url(const CloudConfig& config, std::string_view token);

// The reply of a creation and one link of the owner's listing, as signal/records writes them.
using records::ShareCreated;
using records::ShareInfo;
using records::share_created_json;
using records::share_info_json;

// Now plus the lifetime, held at the largest signed 64-bit value.
std::int64_t share_expiry(std::uint64_t now, std::uint64_t secs);
// The limit, held at the largest signed 64-bit value.
std::int64_t share_download_limit(std::uint64_t value);

// The four owner routes, behind the cloud-account guard; the create and the update take their
// records from their read steps.
boost::asio::awaitable<StringResponse> create_share(HubRequest& req, ShareReq body);
boost::asio::awaitable<StringResponse> list_shares(HubRequest& req);
boost::asio::awaitable<StringResponse> revoke_share(HubRequest& req);
boost::asio::awaitable<StringResponse> update_share(HubRequest& req, ShareUpdateReq body);

// The family's route rows.
std::span<const Route> cloud_share_routes();

}  // namespace quarn::hub

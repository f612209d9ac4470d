#pragma once
// The owner's share links: the listing, a new link, a change to one and its revocation. A link's
// token is one route segment of the hub's path, so "/" in it can never reach another route.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "signal/records/share.hpp"

namespace quarn::cloud {

// The link records as signal/records reads them.
using records::ShareCreated;
using records::ShareInfo;

// A new link; every member goes out, an unset one as null.
struct ShareCreate {
  std::string path;
  bool dir = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_secs;   // `expiresSecs`
  std::optional<std::uint64_t> max_downloads;  // `maxDownloads`
  std::optional<std::string> name;
  std::optional<std::string> message;
};
// The seven members in byte order of their names.
std::string encode_share_create(const ShareCreate& create);

// A change to a link; only the members that are set go out, and the hub keeps the others. An
// empty password removes it, 0 removes the expiry or the download limit.
struct ShareUpdate {
  std::optional<std::uint64_t> expires_secs, max_downloads;
  std::optional<std::string> password, name, message;
};
// The set members in the order expiresSecs, maxDownloads, password, name, message; "{}" for none.
std::string encode_share_update(const ShareUpdate& update);

// GET /share: the links in the hub's order (newest first), revoked ones included.
boost::asio::awaitable<CloudResult<std::vector<ShareInfo>>> list_shares(const CloudClient& client);

// POST /share.
boost::asio::awaitable<CloudResult<ShareCreated>> create_share(const CloudClient& client, ShareCreate create);

// PATCH /share/<token>; a token that cannot be a route segment is refused before anything is sent.
boost::asio::awaitable<CloudResult<void>> update_share(const CloudClient& client, std::string token,
                                                       ShareUpdate update);

// DELETE /share/<token>, with the same refusal.
boost::asio::awaitable<CloudResult<void>> revoke_share(const CloudClient& client, std::string token);

}  // namespace quarn::cloud

#pragma once
// The gate that the public share routes run before they reveal a link's details or bytes: revoked,
// expired, at its limit, then the password, with the lockout of guessing clients. Include only from
// translation units that use Beast anyway.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/share/cloud_share.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/limits/share_access.hpp"

namespace quarn::hub {

inline constexpr std::string_view SHARE_PASS_HEADER = "x-quarn-share-pass";

// One password guess for a share or portal token: 429 while the token is locked for the client,
// the password refusal "wrong password" (counted), or success for the right one (which lets the
// client's network go on past the token's budget). A stored hash or salt of another length never
// matches.
boost::asio::awaitable<CloudResult<void>> check_password_guess(ShareAccessTables& tables, std::string token,
                                                               std::string salt, std::string hash,
                                                               std::string password, IpAddr client);

// The same with the lockout state kept in the hub's database as well as in memory, so a restart
// keeps it and the hub's processes share it: every guess starts from the stored failures and trust
// of its token and network (what another process counted included), and every failure and success
// is written through. A database that cannot be reached leaves the decision to memory.
boost::asio::awaitable<CloudResult<void>> check_password_guess(const CloudConfig& config, std::string token,
                                                               std::string salt, std::string hash,
                                                               std::string password, IpAddr client);

// Drops stored failures whose window has run out and trust past its period: one sweeper step.
boost::asio::awaitable<void> sweep_password_lockouts(const CloudConfig& config);

// Success when the request may go on, else the refusal, in order: 410 revoked, 410 expired (at or
// past `expires_at`), 410 at the download limit (a folder's recently counted client passes), no
// password set, the password refusal "password required", 429 while locked out, the password
// refusal "wrong password" (counted). The route answers a password refusal with its page's brand.
// The password is the `x-quarn-share-pass` header when it holds only visible ASCII and tabs, else
// `query_pass`. `client` is the client's address behind trusted proxies.
boost::asio::awaitable<CloudResult<void>> check_share_access(const CloudConfig& config, std::string token,
                                                             const ShareRecord& share,
                                                             const http::request_header<>& headers,
                                                             std::optional<std::string> query_pass, IpAddr client);

}  // namespace quarn::hub

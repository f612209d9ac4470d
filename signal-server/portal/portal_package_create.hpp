#pragma once
// Package creation through a portal: the uploader declares who sends and every file with its size,
// and the hub decides at once whether the portal and its owner can take the whole package; then the
// package and one row per file are recorded together and the upload grant handed out. Include only
// from translation units that use Beast anyway.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

inline constexpr std::size_t PACKAGE_SENDER_MAX_CHARS = 100;
inline constexpr std::size_t PACKAGE_EMAIL_MAX_CHARS = 254;
inline constexpr std::size_t PACKAGE_NAME_MAX_CHARS = 100;
inline constexpr std::size_t PACKAGE_MESSAGE_MAX_CHARS = 255;
inline constexpr std::size_t PACKAGE_TAG_MAX_CHARS = 60;

struct FileDecl {
  std::string path;
  std::uint64_t size = 0;
};

// POST /storage/p/{token}/package. JSON null counts as absent; absent `files` is an empty list.
struct PackageReq {
  std::optional<std::string> sender_name;
  std::optional<std::string> email;
  std::optional<std::string> package_name;
  std::optional<std::string> message;
  std::optional<std::string> tag;
  std::vector<FileDecl> files;
};
json::JsonResult<PackageReq> read_package_req(const json::Value& v);

// The checks in their order (budget, portal, availability, password, plan, sender fields, files,
// the package limit, the daily allowance, the owner's storage and monthly ingress), then the rows and
// {"grant", "grantExpiresAt", "packageId", "partSize"}. Every refusal leaves the database as it was,
// but for the budget's charge and a counted wrong password. The reply still lacks the public headers.
boost::asio::awaitable<StringResponse> create_package(HubRequest& req, PackageReq body);

}  // namespace quarn::hub

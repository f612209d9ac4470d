#pragma once
// The small operations on a signed-in user's hosted storage besides uploads and downloads:
// the account's status, listing a folder, making, renaming, deleting, copying and moving, and
// changing a portal's settings. Paths go into
// the URL through percent_encode_path and are otherwise sent as given; a portal token is one route
// segment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/json.hpp"
#include "signal/records/account.hpp"
#include "signal/records/listing.hpp"
#include "signal/records/portal.hpp"

namespace quarn::cloud {

// A folder's entries and the listing reply, as signal/records reads them.
using records::Entry;
using records::decode_entry;
using records::decode_listing;

struct OpResult {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const OpResult&, const OpResult&) = default;
};
json::JsonResult<OpResult> decode_op_result(const json::Value& v);

// Members left unset are left out; written in this order.
struct PortalPatch {
  std::optional<std::string> name;
  std::optional<std::string> dest_path;  // destPath
  std::optional<std::string> message;
  std::optional<bool> require_email;     // requireEmail
  std::optional<std::string> password;
  std::optional<std::uint64_t> max_package_bytes;  // maxPackageBytes
  std::optional<std::uint64_t> max_daily_bytes;    // maxDailyBytes
  std::optional<std::string> notify_emails;        // notifyEmails
  std::optional<std::uint64_t> expires_secs;       // expiresSecs
  std::optional<bool> enabled;
};
std::string encode_portal_patch(const PortalPatch& patch);

// The reply of a portal's creation, both members required.
using records::PortalCreated;
using records::decode_portal_created;

// {"dir":..,"from":..,"overwrite":..,"to":..}
std::string encode_copy_or_move(std::string_view from, std::string_view to, bool is_dir, bool overwrite);

// The account's plan, allowances, storage use and this month's traffic, as signal/records reads
// them.
using records::CloudLimits;
using records::CloudStatus;
using records::Traffic;
using records::Usage;

// GET /status.
boost::asio::awaitable<CloudResult<CloudStatus>> cloud_status(const CloudClient& client);

// POST /mkdir {"path"}; the hub's JSON answer is dropped.
boost::asio::awaitable<CloudResult<void>> cloud_mkdir(const CloudClient& client, std::string path);

// POST /rename {"from","to"}; the hub's JSON answer is dropped.
boost::asio::awaitable<CloudResult<void>> cloud_rename(const CloudClient& client, std::string from, std::string to);

// The folder's entries in the hub's order.
boost::asio::awaitable<CloudResult<std::vector<Entry>>> cloud_list(const CloudClient& client, std::string path);

// DELETE /file?path=...; "&dir=1" for a folder.
boost::asio::awaitable<CloudResult<void>> cloud_delete(const CloudClient& client, std::string path, bool is_dir);

// POST /copy or /move (`op`).
boost::asio::awaitable<CloudResult<OpResult>> cloud_copy_or_move(const CloudClient& client, std::string op,
                                                                 std::string from, std::string to, bool is_dir,
                                                                 bool overwrite);

// PATCH /portals/<token>; a token that cannot be a route segment ("", ".", "..") is refused
// before anything is sent.
boost::asio::awaitable<CloudResult<void>> update_portal(const CloudClient& client, std::string token,
                                                        PortalPatch patch);

}  // namespace quarn::cloud

#pragma once
// Sends: a short-lived folder `.send/<id>` of an owner's storage, recorded as one `cloud_sends` row,
// that the owner opens, fills through the ordinary upload routes and turns into one share link of
// the folder. Here are the record's request bodies, the lifetimes of each plan, the folder's totals,
// the owner's four routes and the purge that removes what a send leaves behind (the retention sweep
// calls it too). Include only from translation units that use Beast anyway.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/auth/plan.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

inline constexpr std::size_t SEND_NAME_MAX_CHARS = 100;
inline constexpr std::size_t SEND_MESSAGE_MAX_CHARS = 255;
inline constexpr std::int64_t MAX_ACTIVE_SENDS = 50;
inline constexpr std::size_t SEND_LISTING_LIMIT = 100;
inline constexpr std::int64_t SEND_MIN_TTL_SECS = 3'600;
inline constexpr std::int64_t FREE_SEND_DEFAULT_TTL_SECS = 86'400;
inline constexpr std::int64_t PAID_SEND_DEFAULT_TTL_SECS = 604'800;

// POST /storage/send. JSON null counts as absent everywhere; other keys are ignored.
struct SendCreateReq {
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::optional<std::int64_t> expires_secs;
};
json::JsonResult<SendCreateReq> read_send_create_req(const json::Value& v);

// POST /storage/send/{id}/complete, when a body is sent at all.
struct SendCompleteReq {
  std::optional<std::string> password;  // "" is no password
  std::optional<std::uint64_t> max_downloads;  // 0 is no limit
};
json::JsonResult<SendCompleteReq> read_send_complete_req(const json::Value& v);

// The lifetime a send gets: the plan's default for none or a value below 1, then held between an
// hour and the plan's longest lifetime.
std::int64_t send_lifetime(Plan plan, std::optional<std::int64_t> requested);

// ".send/<id>", the folder as share links name it.
std::string send_folder_path(std::string_view id);
// The object-store prefix of that folder, ending in "/".
std::string send_folder_prefix(std::string_view owner_sub, std::string_view id);

// What the folder holds; the byte sum stops at the largest 64-bit value.
struct SendFolderTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// Counts every object under the folder. A listing that fails keeps what was counted before, quietly:
// the totals are only shown.
boost::asio::awaitable<SendFolderTotals> send_folder_totals(const CloudConfig& config, std::string owner_sub,
                                                            std::string id);
// The same totals where a listing failure matters: it is the error instead.
boost::asio::awaitable<Result<SendFolderTotals>> count_send_folder(const CloudConfig& config, std::string owner_sub,
                                                                   std::string id);

// Marks the send purged, once, and then removes its files: of several purges of one send only the
// one that set the mark goes on. A send of another owner, a missing one or one purged before is
// success without a store request. The mark stays when the removal fails.
boost::asio::awaitable<CloudResult<void>> purge_send(const CloudConfig& config, std::string owner_sub,
                                                     std::string id);

// Deletes every object of the send's folder in listing order, gives their usage back and deletes
// the owner's share rows on the folder. An object already gone counts as removed. A listing failure
// ("list: ...") touches nothing; a failed deletion ("delete: ...") ends the deletions, but what was
// removed is released and the share rows still go.
boost::asio::awaitable<CloudResult<void>> delete_send_files(const CloudConfig& config, std::string owner_sub,
                                                            std::string id);

// The four owner routes, behind the cloud-account guard. Every plan may use them.
boost::asio::awaitable<StringResponse> create_send(HubRequest& req, SendCreateReq body);
boost::asio::awaitable<StringResponse> list_sends(HubRequest& req);
boost::asio::awaitable<StringResponse> delete_send(HubRequest& req);
// Its record, or the default one when the request declares no JSON body.
Result<SendCompleteReq> read_complete_body(const HubRequest& req);
boost::asio::awaitable<StringResponse> complete_send(HubRequest& req, SendCompleteReq body);

// The family's route rows.
std::span<const Route> cloud_send_routes();

}  // namespace quarn::hub

#pragma once
// What anyone holding a share link may ask of it without signing in: its description, the bytes
// of its file (or of one file of its folder), and its folder as a zip archive; beside them the
// owner's own folder archive. Each public route first opens the share the same way (cloud storage
// on, one unit of the route's budget, the share loaded, the access gate passed), and a download
// is counted before its bytes flow. Include only from translation units that use Beast anyway.

#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/share/cloud_share.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/limits/ratelimit.hpp"

namespace quarn::hub {

// The query of the public share routes and of the owner's archive: a path inside the shared (or
// the owner's) folder, and the password of plain links.
struct ShareQuery {
  std::string path;
  std::optional<std::string> p;
};
// The Invalid error the framework answers in plain text (400) for a key given twice.
Result<ShareQuery> decode_share_query(std::string_view raw_query);

// Counts one download: a folder share's client counted within the hour passes uncounted; otherwise
// the share's count goes up by one unless it was revoked, ran out or expired since it was loaded
// (NotFound, answered 410 "this share is no longer available"). A counted folder download records
// its client.
boost::asio::awaitable<CloudResult<void>> count_share_download(const CloudConfig& config, std::string token,
                                                               const ShareRecord& share, IpAddr client);

// GET /storage/s/{token}/meta, /dl and /zip, and GET /storage/zip.
boost::asio::awaitable<void> share_metadata(HubRequest& req);
boost::asio::awaitable<void> share_download(HubRequest& req);
boost::asio::awaitable<void> share_archive(HubRequest& req);
boost::asio::awaitable<void> owner_archive(HubRequest& req, ShareQuery query);

// The family's route rows.
std::span<const Route> share_public_routes();

}  // namespace quarn::hub

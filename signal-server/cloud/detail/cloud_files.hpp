#pragma once
// The routes on one stored file or folder of the signed-in caller: PUT, GET and DELETE
// /storage/file, GET /storage/list and POST /storage/mkdir, and the query record they share.
// Include only from translation units that use Beast anyway.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// `path` (the empty text when absent) and `dir`, which only a deletion reads: 1 deletes a folder.
struct PathQuery {
  std::string path;
  std::optional<std::uint8_t> dir;
};

// The decoded query, or the Invalid error the framework answers in plain text (400) for a parameter
// given twice or a `dir` that is not a decimal number from 0 to 255.
Result<PathQuery> decode_path_query(std::string_view raw_query);

// POST /storage/mkdir's record.
struct MkdirReq {
  std::string path;
};
json::JsonResult<MkdirReq> read_mkdir_req(const json::Value& v);

// GET /storage/list and POST /storage/mkdir, after their read steps.
boost::asio::awaitable<StringResponse> storage_list(HubRequest& req, PathQuery query);
boost::asio::awaitable<StringResponse> storage_mkdir(HubRequest& req, MkdirReq mkdir);

// The family's route rows.
std::span<const Route> cloud_files_routes();

}  // namespace quarn::hub

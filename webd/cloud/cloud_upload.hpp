#pragma once
// POST /api/cloud/upload and /api/cloud/upload-confirm: the page names only the destination cloud
// folder; the daemon opens its own chooser (several files, or one folder), compares the chosen
// names with what that folder holds, and either starts one background upload per chosen item or
// parks the choice under a confirmation token until the page agrees to overwrite. No local path
// ever comes from the page.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"

namespace quarn::webd {

struct WebRequest;
struct AppState;

// "docs/", "/docs/" and "docs" with "a.txt" give "docs/a.txt"; "/" gives "/a.txt"; "" gives "a.txt".
std::string cloud_key_in(std::string_view dest, std::string_view name);

// Registers and starts one upload task per path, in order; their transfer ids. Never waits for an
// upload.
std::vector<std::string> spawn_cloud_uploads(const AppState& state, const boost::asio::any_io_executor& executor,
                                             const cloud::CloudClient& client, const std::vector<std::string>& paths,
                                             const std::string& dest, bool folder);

boost::asio::awaitable<void> api_cloud_upload(WebRequest& req);
boost::asio::awaitable<void> api_cloud_upload_confirm(WebRequest& req);

}  // namespace quarn::webd

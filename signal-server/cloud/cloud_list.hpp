#pragma once
// One level of a folder in an account's hosted storage, as clients browse it: its sub-folders and
// then its files, each group in the store's order, without folder markers and, at the top, without
// the service folders.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"

namespace quarn::hub {

// The entries of the folder at the normalized `path` (empty: the root), each
// {"isDir", "modified" (files only, whole Unix seconds), "name", "size"}. A folder that does not
// exist, or the path of a file, has none. A failed listing is the internal error "list: …".
boost::asio::awaitable<CloudResult<json::Array>> list_cloud_dir(const CloudConfig& config, std::string owner,
                                                               std::string path);

}  // namespace quarn::hub

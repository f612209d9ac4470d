#pragma once
// The web seeds of a hosting: with a saved storage connection named in the settings, the picked
// regular files are copied there and their presigned links become the process's web-seed table
// (replaced whole), so each receiver's catalog names them. Nothing here stops the hosting: a
// folder, a connection that cannot presign or a failed upload is a notice, and the files go to
// the receivers from this machine alone.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "s3/web_seed_mirror.hpp"

namespace quarn::webd {

// `connection` blank: no mirror, and the table is emptied. Gives the notices for the page. The
// presigned links go into `catalog`'s table only, never into a notice.
boost::asio::awaitable<std::vector<std::string>> apply_web_seeds(SharedCatalog& catalog, std::string connection,
                                                                 std::vector<std::string> paths,
                                                                 s3::OpenStorageIntegration open = {});

}  // namespace quarn::webd

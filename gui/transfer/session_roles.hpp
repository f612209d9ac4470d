#pragma once
// The mirroring of the offered files to a storage integration as web seeds, for the host roles
// (the joining receiver is in join_session.hpp, the fan-out host in fanout_host.hpp).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog_offer.hpp"
#include "core/error.hpp"
#include "core/jobs/job_handle.hpp"
#include "gui/transfer/session_request.hpp"

namespace quarn::gui {

// The web seeds of `files` once they are mirrored to the integration named `integration`.
boost::asio::awaitable<Result<WebSeedTable>> mirror_web_seeds(std::string integration,
                                                             std::vector<std::pair<std::string, std::string>> files);

}  // namespace quarn::gui

#pragma once
// The session roles beside the one-receiver host and the joining receiver (join_session.hpp): a
// host whose code several receivers share, and the mirroring of the offered files to a storage
// integration as web seeds. Each starts its session as a job and writes the status under the
// request's epoch.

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

std::shared_ptr<jobs::JobHandle> run_fanout_host(SessionRequest request, const boost::asio::any_io_executor& executor);

// The web seeds of `files` once they are mirrored to the integration named `integration`.
boost::asio::awaitable<Result<WebSeedTable>> mirror_web_seeds(std::string integration,
                                                             std::vector<std::pair<std::string, std::string>> files);

}  // namespace quarn::gui

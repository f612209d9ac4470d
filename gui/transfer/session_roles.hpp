#pragma once
// The mirroring of the offered files to a storage integration as web seeds, for the host roles
// (the joining receiver is in join_session.hpp, the fan-out host in fanout_host.hpp).

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog_offer.hpp"
#include "core/error.hpp"
#include "gui/transfer/session_request.hpp"

namespace quarn::gui {

// Uploads each (path inside the transfer, local path) of `files` to the saved integration whose
// name equals `integration` ignoring ASCII case, or whose id equals it, the first in saved order;
// gives each file's GET link presigned for a day under its path inside the transfer. Errors: the
// store's own, "no S3 integration named '{}'", "could not read the saved secret: {}", the
// client's, "web-seed mirroring needs an S3 backend (presigned URLs)" (before any upload), the
// first failing upload's. Files uploaded before a failure stay in the bucket.
boost::asio::awaitable<Result<WebSeedTable>> mirror_web_seeds(std::string integration,
                                                             std::vector<std::pair<std::string, std::string>> files);

// A host's web seeds before any receiver connects: with an integration and files to mirror the
// mirror's table becomes the offer's (the request's catalog), else the offer's table is emptied. A failed mirror empties it too
// and writes "web-seed mirror failed: {}" as the status text, the state as it was: the hosting goes
// on without seeds.
boost::asio::awaitable<void> settle_web_seeds(const SessionRequest& request);

}  // namespace quarn::gui

#pragma once
// Who uploads and where the file goes, for the routes that begin an upload: the caller's own
// storage (a plan with cloud storage needed) or one of the caller's open sends (a signed-in caller
// is enough). Include only from translation units that use Beast anyway.

#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

struct HubState;

struct UploadTarget {
  BearerUser caller;
  std::string path;  // normalized, relative to the caller's storage root
};

// For the caller the route's guard signed in: the own-storage branch checks the plan before the
// path; the send branch (first segment exactly ".send") checks the path's form before the send.
// A refusal is the cloud layer's error (cloud_error_reply answers it).
boost::asio::awaitable<CloudResult<UploadTarget>> resolve_upload_target(const CloudConfig& config, BearerUser caller,
                                                                        std::string requested);

// The family's route rows.
std::span<const Route> cloud_upload_routes();

}  // namespace quarn::hub

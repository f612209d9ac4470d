#pragma once
// The event a job emits when one of its connections stands, read from the session it reached.

#include "core/jobs/job_events.hpp"
#include "nat/session_records.hpp"

namespace quarn {

jobs::RouteReached route_reached_of(const EstablishedSession& session, bool reconnected);

}  // namespace quarn

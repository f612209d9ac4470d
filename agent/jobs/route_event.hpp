#pragma once
// The events a job emits about its way to the peer: a connection that stands, read from the session
// it reached, and the lines the set-up has for the user.

#include <functional>
#include <memory>
#include <string>

#include "core/jobs/job_handle.hpp"
#include "core/line_sink.hpp"
#include "nat/session_records.hpp"

namespace quarn {

jobs::RouteReached route_reached_of(const EstablishedSession& session, bool reconnected);

// A sink for the set-up's lines (each ending in a line feed) that reports each as a Notice without
// its line feed, while the reporter lives.
LineSink route_notice_sink(std::weak_ptr<jobs::JobReporter> reporter);

}  // namespace quarn

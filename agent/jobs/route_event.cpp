/*
 * Turns an established session into the event that announces it, and wraps a reporter as a sink
 * for text lines.
 */
#include "agent/jobs/route_event.hpp"

#include <utility>

#include "nat/route.hpp"

namespace quarn {

jobs::RouteReached route_reached_of(const EstablishedSession& session, bool reconnected) {
  jobs::RouteReached reached;
  reached.transport =
      session.transport == RouteTransport::Https ? jobs::RouteTransport::Https : jobs::RouteTransport::Quic;
  reached.relayed = session.relayed;
  reached.reconnected = reconnected;
  // Any state other than Yes is shown as not IPv6.
  reached.ipv6 = session.ipv6 == PathIpv6::Yes;
  reached.sas = session.sas;
  reached.label = route_label(session);
  return reached;
}

LineSink route_notice_sink(std::weak_ptr<jobs::JobReporter> reporter) {
  return [reporter = std::move(reporter)](LineLevel level, std::string_view line) {
    auto r = reporter.lock();
    if (!r) return;
    // The line is only borrowed for this call, so the event gets its own copy. One trailing line
    // feed is removed at most.
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    r->emit(jobs::Notice{std::move(text), level});
  };
}

}  // namespace quarn

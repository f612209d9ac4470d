#include "agent/jobs/route_event.hpp"

namespace quarn {

jobs::RouteReached route_reached_of(const EstablishedSession& session, bool reconnected) {
  jobs::RouteReached reached;
  reached.transport =
      session.transport == RouteTransport::Https ? jobs::RouteTransport::Https : jobs::RouteTransport::Quic;
  reached.relayed = session.relayed;
  reached.reconnected = reconnected;
  reached.ipv6 = session.ipv6 == PathIpv6::Yes;
  reached.sas = session.sas;
  return reached;
}

}  // namespace quarn

/*
 * Flattens an established session into the plain values the ledger and the interface hint work
 * from, reading the relay limit and the subflows only where the session carries them.
 */
#include "agent/ledger/ledger_route.hpp"

#include "nat/route.hpp"

namespace quarn {

LedgerRoute ledger_route(const EstablishedSession& s) {
  LedgerRoute r;
  r.label = route_label(s);
  r.receiving = s.role == Role::Receiver;
  r.relayed = s.relayed;
  r.turn = s.turn;
  r.relay_limited = s.relay_limited && s.relay_limited->load();
  r.multiconnect = s.multiconnect;
  r.tls_over_tcp = s.transport == RouteTransport::Https;
  if (s.conn) read_subflows(r, *s.conn);
  return r;
}

bool nic_hint_applies(const EstablishedSession& s) { return nic_hint_applies(ledger_route(s)); }

}  // namespace quarn

#pragma once
// What the diagnostics ledger and the interface hint read of an established session.

#include "agent/ledger/ledger_writer.hpp"
#include "nat/session_records.hpp"

namespace quarn {

// The route label, the session's flags and its connection's subflows as they stand now.
LedgerRoute ledger_route(const EstablishedSession& session);

// Whether the interface hint may follow a transfer over this session.
bool nic_hint_applies(const EstablishedSession& session);

}  // namespace quarn

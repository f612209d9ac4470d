#pragma once
// Telling the hub that a transfer offered to a person was delivered. The pending offer id is taken
// out of the session's peer cell, so however often the send driver calls this (at the end, and
// again when a session that made progress reconnects) each offer is completed at most once.

#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "gui/state/session_status.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {

// Spawns the completion on `ex` when the cell held an offer id; whether it did. A failure is only a
// line on standard error.
bool spawn_offer_complete(const boost::asio::any_io_executor& ex, std::string_view signal_url,
                          const Shared<TransferPeer>& peer);

}  // namespace quarn::gui

#pragma once
// The live subscription to the hub's tag events, on a signalling connection of its own. It never
// touches the state: it posts HubConnected, each HubEvent and HubDisconnected on the tag channel,
// stamped with its generation, and asks for a frame after each. tag/'s inbox loop keeps it: it
// reconnects by itself down that loop's ladder of waits and ends when the shared generation moves
// on or its task is aborted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gui/app/repaint.hpp"
#include "gui/tags/tag_state.hpp"

namespace quarn::gui {

// No bearer is passed: the dial attaches the sign-in's token to trusted hubs only.
boost::asio::awaitable<void> run_tag_subscription(EventChannel<TagMsg>::Sender tx, std::uint64_t generation,
                                                  std::shared_ptr<const std::atomic<std::uint64_t>> current,
                                                  std::string signal_url, RepaintHandle repaint,
                                                  TagSubscriptionOptions options = {});

}  // namespace quarn::gui

#pragma once
// The live subscription to the hub's tag events, on a signalling connection of its own. It never
// touches the state: it posts HubConnected, each HubEvent and HubDisconnected on the tag channel,
// stamped with its generation, and asks for a frame after each. It reconnects by itself, waiting
// 1, 2, 5, 15, then 30 s between failed attempts (1 s again after a subscription that held), and
// ends when the shared generation moves on or its task is aborted.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gui/app/repaint.hpp"
#include "gui/tags/tag_state.hpp"

namespace quarn::gui {

inline constexpr std::array<std::chrono::seconds, 5> TAG_SUBSCRIPTION_LADDER{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30)};

// No bearer is passed: the dial attaches the sign-in's token to trusted hubs only.
boost::asio::awaitable<void> run_tag_subscription(EventChannel<TagMsg>::Sender tx, std::uint64_t generation,
                                                  std::shared_ptr<const std::atomic<std::uint64_t>> current,
                                                  std::string signal_url, RepaintHandle repaint,
                                                  TagSubscriptionOptions options = {});

}  // namespace quarn::gui

#pragma once
// The facts the peer speed test's result shows beside the measured rate: this side's public
// address (what the transfer knows, else the IP-echo service), its location and the peer's, from
// the hub's address lookup, which is asked only with the user's bearer and only at a trusted hub.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/speedtest/ip_echo.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/peer_test_info.hpp"

namespace quarn::gui {

class GuiApp;

// "{city}, {country}" when the reply's city is a string, the country alone otherwise; none unless
// the reply is an object whose country is a string.
std::optional<std::string> location_text(std::string_view reply_body);

// The location of `address` from the hub at `base` ("/geo?ip=" with the address query-encoded), or
// none: no base, no address, no token, or an answer that does not read.
boost::asio::awaitable<std::optional<std::string>> lookup_location(std::optional<std::string> base,
                                                                   std::optional<std::string> address);

// Fills the slots one after the other, asking for a frame after each: the public address (unchanged
// when already known, else the IP-echo service), its location, then the peer's location.
boost::asio::awaitable<void> lookup_public_ip(Shared<std::optional<std::string>> public_ip,
                                              Shared<std::optional<std::string>> location,
                                              Shared<std::optional<std::string>> peer_location,
                                              std::optional<std::string> base, std::optional<std::string> peer_address,
                                              RepaintHandle repaint = {}, std::string echo_url = ip_echo_url());

// Replaces the application's record for a test starting now and starts its lookups on the runtime;
// returns at once.
void start_peer_info(GuiApp& app);

}  // namespace quarn::gui

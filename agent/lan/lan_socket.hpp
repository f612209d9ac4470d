#pragma once
// The multicast socket of one LAN discovery run: bound to 0.0.0.0:48999 with address and port reuse
// (several programs on one machine listen at once), joined to 239.255.42.99 on the LAN interface,
// sending through that interface with loop-back on and a time-to-live of 1 (never past the link).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "platform/ip_address.hpp"

namespace quarn {

inline constexpr std::string_view LAN_MULTICAST_GROUP = "239.255.42.99";
inline constexpr std::uint16_t LAN_DISCOVERY_PORT = 48999;
// Datagrams longer than this are no beacons and are never parsed.
inline constexpr std::size_t LAN_RECEIVE_BUFFER = 512;

class LanSocket {
 public:
  struct Impl;
  explicit LanSocket(std::unique_ptr<Impl> impl);
  LanSocket(LanSocket&&) noexcept;
  LanSocket& operator=(LanSocket&&) noexcept;
  ~LanSocket();  // closes the socket

  // One datagram to the group; never waits.
  std::error_code send(std::span<const std::uint8_t> datagram);

  // The next datagram of at most 512 bytes, waiting at most `wait`. Nothing after the wait, on a
  // receive error, or when the waiting datagram was longer (it is consumed and dropped).
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive(std::chrono::milliseconds wait);

 private:
  std::unique_ptr<Impl> impl_;
};

// The discovery socket on the interface owning `interface_ipv4`. Errors: "bind LAN multicast: {}"
// with the system's text (creating, configuring, binding, joining), "multicast socket: {}" when the
// runtime refuses it.
Result<LanSocket> lan_udp_socket(boost::asio::any_io_executor ex, const IpAddress& interface_ipv4);

}  // namespace quarn

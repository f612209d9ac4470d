#include "gui/transfer/session_request.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace quarn::gui {

SasHandler session_sas_step(const SessionRequest& request) {
  return [ask = request.ask, security = request.options.security()](SasPrompt prompt) {
    return confirm_sas_via(std::move(prompt), security, ask);
  };
}

std::uint64_t bandwidth_limit_bytes(double mbps) {
  if (!(mbps > 0)) return 0;
  const double bytes = mbps * 125'000.0;
  // 2^64 as a double: anything at or past it saturates.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::vector<IpAddress> bind_addresses(const std::vector<std::string>& selected) {
  std::vector<IpAddress> out;
  for (const std::string& entry : selected)
    if (auto ip = IpAddress::parse(entry)) out.push_back(*ip);
  return out;
}

ConnectOptions connect_options(const SessionOptions& options, std::chrono::milliseconds wait) {
  ConnectOptions c;
  c.signal_timeout = wait;
  c.interfaces = options.bind_addresses;
  c.turn_servers = options.turn_servers;
  c.force_relay = options.relay;
  c.no_fallback = options.no_fallback;
  c.multiconnect = options.multiconnect;
  c.force_turn = options.force_turn;
  c.lan = options.lan;
  c.transport = options.transport;
  c.cipher = options.cipher;
  c.security = options.security();
  return c;
}

}  // namespace quarn::gui

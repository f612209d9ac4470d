#include "gui/transfer/session_request.hpp"

#include <utility>

#include "core/text.hpp"

namespace quarn::gui {

SasHandler session_sas_step(const SessionRequest& request) {
  return [ask = request.ask, security = request.options.security()](SasPrompt prompt) {
    return confirm_sas_via(std::move(prompt), security, ask);
  };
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

/*
 * Both overloads end in one function: the one without arguments calls load_settings() each time,
 * and fields not set here keep whatever a default ConnectOptions holds.
 */
#include "agent/jobs/tag_transfer.hpp"

#include "nat/connect_env.hpp"

namespace quarn {

ConnectOptions tag_transfer_options(const AppSettings& settings) {
  ConnectOptions c;
  c.signal_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(TAG_ROOM_WAIT);
  c.turn_servers = turn_from_env();
  c.force_relay = settings.relay.value_or(false);
  c.no_fallback = settings.no_fallback.value_or(false);
  c.force_turn = settings.force_turn.value_or(false);
  return c;
}

ConnectOptions tag_transfer_options() { return tag_transfer_options(load_settings()); }

}  // namespace quarn

#include "signal-server/relay_tcp.hpp"

#include <mutex>
#include <vector>

namespace quarn::hub {

// The relay protocol is not served yet: keep the port held for the life of the process.
void start_tcp_relay(Runtime& rt, ListenSocket listener) {
  (void)rt;
  static std::mutex m;
  static std::vector<ListenSocket> held;
  std::lock_guard lock(m);
  held.push_back(std::move(listener));
}

}  // namespace quarn::hub

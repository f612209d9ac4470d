#include "signal-server/lib.hpp"

#include "signal-server/http_server.hpp"

namespace quarn::hub {

// No routes yet: every path answers 404.
std::shared_ptr<const Router> run(HubConfig config, Runtime& rt) {
  (void)config;
  (void)rt;
  return not_found_router();
}

}  // namespace quarn::hub

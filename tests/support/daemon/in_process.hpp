#pragma once
// The daemon's router served in the test's own process on a loopback port the kernel picks, with
// the shared state open to the test: a handler test sets the state up, sends requests through the
// real guard and table, and looks at what the handler left.

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "tests/support/process.hpp"
#include "tests/support/daemon/client.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {
class WebRouter;
}

namespace quarn::testing {

// The token and CSRF token of an in-process daemon unless the test gives its own.
inline constexpr std::string_view IN_PROCESS_TOKEN = "in-process-local-token";
inline constexpr std::string_view IN_PROCESS_CSRF = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class InProcessDaemon {
 public:
  struct Options {
    // The listening address: "127.0.0.1", "::1", or "::" for both families (IPv4 peers then
    // arrive as ::ffff:a.b.c.d).
    std::string address = "127.0.0.1";
    webd::AppStateSeed seed = default_seed();
    // Builds the router from the state; build_router unless the test serves rows of its own.
    std::function<std::shared_ptr<const webd::WebRouter>(const webd::AppState&)> make_router;
  };
  static webd::AppStateSeed default_seed();

  InProcessDaemon();
  explicit InProcessDaemon(Options options);
  ~InProcessDaemon();  // stops serving and waits for the server
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  bool serving() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The router's state (a copy that shares every record with the handlers' copies).
  webd::AppState& state() { return state_; }
  // A client that sends this daemon's Host, Origin, token and CSRF token, connecting to `address`
  // (the listening address by default; "127.0.0.1" when that is "::").
  DaemonClient client(std::string address = {}) const;

 private:
  Options options_;
  // Without a configuration folder of the test's, one of the fixture's: the guard's 401 page names
  // the folder, and nothing goes into the real one.
  TempDir config_{"quarn-webd"};
  std::optional<EnvOverride> config_env_;
  std::optional<EnvOverride> picker_env_;
  // Before the state, so it is destroyed after it: a kept session's connection is bound to the
  // runtime's executor and must go first.
  Runtime rt_{2};
  webd::AppState state_;
  std::thread server_;
  std::uint16_t port_ = 0;
};

}  // namespace quarn::testing

#pragma once
// The hub program's start-up routine: logging, command line, environment, version policy and the
// one-shot modes, listeners, banner, relay, then `run` and serving.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/base/hub_config.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/http/listener.hpp"
#include "signal-server/store/store.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::httpd {
struct Router;
}

namespace quarn::hub {

using httpd::Router;

// The outside world of the start-up, replaceable in tests.
struct HubHooks {
  EnvLookup env;  // values that are not UTF-8 read as absent
  EnvLookup raw_env;  // the bytes as set, for the one variable whose broken value must stop the start
  Console console;
  Resolver resolver;
  std::function<Result<ImportReport>(const std::string& pg_url, const std::string& path, bool again, Runtime&,
                                     const Console&)>
      import_history;
  std::function<HistoryStore(const std::optional<std::string>& pg_url, const Console&)> open_history;
  // Whether the history database answers, for the banner; none skips the check.
  std::function<Result<void>(const HistoryStore&)> probe_history;
  std::function<void(Runtime&, ListenSocket)> start_relay;
  std::function<std::shared_ptr<const Router>(HubConfig, Runtime&, const EnvLookup&, const Console&, HistoryStore)>
      build;
  bool install_logger = true;
};

HubHooks process_hooks();

// Runs the start-up on `rt` and serves until the server stops; returns the exit status
// (0 normal end, help or a finished one-shot mode, 1 bind/server/import failure, 2 refused policy
// or command line).
int hub_main(const std::vector<std::string>& args, const HubHooks& hooks, Runtime& rt);

// The program entry: builds the runtime and runs hub_main.
int hub_program(int argc, char** argv);

}  // namespace quarn::hub

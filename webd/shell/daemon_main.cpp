#include "webd/shell/daemon_main.hpp"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/notices.hpp"
#include "core/runtime.hpp"
#include "webd/firewall/firewall_jobs.hpp"
#include "webd/shell/startup.hpp"

namespace quarn::webd {

int daemon_main(int argc, char** argv) {
  // A browser that goes away mid-answer becomes a write error, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The library's lines for the user go to the daemon's log, its standard error.
  set_notice_writer([](std::string_view line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); });

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(0);
  } catch (const std::exception& e) {
    const std::string line = fmt::format("quarnd: Failed building the Runtime: {}\n", e.what());
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }

  Startup startup;
  startup.services = real_services(*runtime);
  for (int i = 1; i < argc; ++i) startup.argv.emplace_back(argv[i]);

  const int status = run_startup(startup);
  // A failure ends the process at once: nothing else is cleaned up.
  if (status != 0) ::_exit(status);
  wait_firewall_probe();
  return 0;
}

}  // namespace quarn::webd

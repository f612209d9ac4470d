#pragma once
// The daemon's start-up: a fixed table of named steps run in order, each through the services
// below, so that a test can run the whole sequence with recorders in place of the outside world.
// Nothing reaches the browser before the listener is bound and the token file is written.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "core/unique_fd.hpp"
#include "webd/shell/busy_port.hpp"
#include "webd/shell/daemon_args.hpp"
#include "webd/shell/switches.hpp"
#include "webd/state/app_state.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::webd {

class WebRouter;

// Everything start-up does outside its own record. The real ones come from real_services(); every
// member must be set.
struct StartupServices {
  std::function<void(std::string_view line)> print;  // one line on standard error
  std::function<std::optional<std::string>(std::string_view name)> env;

  std::function<void()> init_tls;
  std::function<void()> create_running_marker;
  std::function<void()> open_stored_account;  // blocking; failures leave the process signed out
  std::function<void()> install_bearer_provider;
  // Starts the probe that fills the record, without waiting for it.
  std::function<void(std::shared_ptr<FirewallRecord> record)> start_firewall_thread;
  // The embedded hub's signalling URL once it listens, or its failure.
  std::function<Result<std::string>(const DaemonArgs& args)> start_embedded_hub;
  std::function<bool()> signed_in;
  // Bounded by its own limit; a fetch given up on still holds `profile_lock` until it ends.
  std::function<void(const std::string& signal_url, std::shared_ptr<AsyncMutex> profile_lock)> fetch_profile_key;
  std::function<AppSettings()> load_settings;
  std::function<void(bool)> set_usage_sharing;
  std::function<void(bool)> set_diagnostics_sharing;
  std::function<void(bool)> set_ledger_enabled;
  std::function<std::optional<std::string>()> access_token;  // none when not signed in or refused
  std::function<void(std::string token)> set_signal_bearer;
  std::function<std::string()> random_token;
  std::function<std::string()> default_download_dir;
  std::function<void(const AppState& state)> start_tag_supervisor;
  // Starts the task that applies the live switches when another program changes the settings file,
  // and from then on tells the page of each shared file the daemon finds damaged.
  std::function<void(const AppState& state)> start_settings_watch;
  std::function<std::shared_ptr<const WebRouter>(const AppState& state)> build_router;
  std::function<Result<UniqueFd>(const std::string& addr)> bind;
  std::function<std::optional<std::filesystem::path>()> config_dir;
  std::function<ProbeOutcome(const std::string& addr, const std::optional<std::filesystem::path>& config_dir)> probe;
  std::function<std::filesystem::path()> staging_dir;
  std::function<std::optional<std::string>(const std::filesystem::path& dir)> clear_staging;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& dir, std::string_view token)>
      write_token_file;
  std::function<void(const std::string& url)> open_browser;
  std::function<Result<void>(UniqueFd listener, std::shared_ptr<const WebRouter> router)> serve;
};

// What start-up builds on its way, for the later steps, the router and the tests.
struct Startup {
  StartupServices services;
  std::vector<std::string> argv;  // after the program's name

  DaemonArgs args;
  std::string signal_url;
  std::optional<CipherFigures> cipher_figures;  // each job's connect options take them from here
  // Made before the state, so the firewall probe can start early and the state take it over.
  std::shared_ptr<FirewallRecord> firewall = std::make_shared<FirewallRecord>();
  // The state's one-fetch-at-a-time lock, made early for the start-up fetch.
  std::shared_ptr<AsyncMutex> profile_lock = std::make_shared<AsyncMutex>();
  std::vector<std::string> allowed_hosts;
  std::string local_token;
  std::string csrf_token;
  std::string download_dir;
  AppSettings settings;
  std::optional<AppState> state;  // from step 18 on
  std::shared_ptr<const WebRouter> router;
  UniqueFd listener;
  std::optional<Error> bind_conflict;  // the port was taken: the busy-port step decides
};

// A step gives the exit status when start-up ends there (0: help or a daemon already running;
// 1: a failure), none to go on.
using StepOutcome = std::optional<int>;

struct StartupStep {
  int number;
  std::string_view name;
  StepOutcome (*run)(Startup&);
};

std::span<const StartupStep> startup_steps();

// Runs the steps in order up to the first that ends start-up, and gives its status; after the last
// step (serving), the serve's outcome: 0, or 1 with "quarnd: server error: {}".
int run_startup(Startup& startup);

// The services of the real process. `print` writes to standard error; the server runs on `runtime`.
StartupServices real_services(Runtime& runtime);

}  // namespace quarn::webd

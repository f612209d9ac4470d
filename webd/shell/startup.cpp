/*
 * Runs the daemon's start-up as a table of small steps sharing one Startup record. Each step reads
 * what earlier ones stored there, reaches the outside world through s.services, and returns either
 * nothing, to go on, or the exit status at which run_startup stops. The order carries meaning:
 * arguments come before their users, the state is made from values gathered before it, and the
 * port is won before uploads are cleared, the token is published or the browser opens.
 * real_services connects the services to the real functions and hands the runtime to those that
 * need it.
 */
#include "webd/shell/startup.hpp"

#include <unistd.h>

#include <array>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/userdirs.hpp"
#include "platform/browser.hpp"
#include "signal/bearer.hpp"
#include "transport/tls_init.hpp"
#include "webd/shell/granted_seed.hpp"
#include "webd/shell/listen_rule.hpp"
#include "webd/shell/listen_socket.hpp"
#include "webd/shell/local_token.hpp"
#include "webd/shell/running_marker.hpp"
#include "webd/shell/staging.hpp"
#include "webd/embedded_hub/embedded_hub.hpp"
#include "webd/firewall/firewall_jobs.hpp"
#include "webd/http/router.hpp"
#include "webd/tags/tag_inbox.hpp"
#include "webd/settings/settings_watch.hpp"
#include "webd/tags/tag_supervisor.hpp"

namespace quarn::webd {

namespace {

namespace fs = std::filesystem;

// How long start-up waits for the signed-in account's profile key; the supervisor retries later.
constexpr std::chrono::seconds STARTUP_KEY_FETCH_LIMIT{5};

// The view borrows the string inside `v`. Callers keep the optional in a local or use the view
// within the same full expression, where a temporary still lives.
std::optional<std::string_view> as_view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

StepOutcome install_tls(Startup& s) {
  s.services.init_tls();
  return std::nullopt;
}

StepOutcome running_marker(Startup& s) {
  s.services.create_running_marker();
  return std::nullopt;
}

StepOutcome sign_in_store(Startup& s) {
  s.services.open_stored_account();
  return std::nullopt;
}

StepOutcome bearer_provider(Startup& s) {
  s.services.install_bearer_provider();
  return std::nullopt;
}

StepOutcome firewall_thread(Startup& s) {
  s.services.start_firewall_thread(s.firewall);
  return std::nullopt;
}

// A refused command line prints the reason and the usage and ends with 2; help prints the usage
// alone and ends with 0. A refusal is tested first, so it wins when both are set.
StepOutcome command_line(Startup& s) {
  s.args = parse_daemon_args(s.argv);
  s.signal_url = s.args.signal_url;
  if (!s.args.refusal.empty()) {
    s.services.print(s.args.refusal);
    s.services.print(DAEMON_USAGE);
    return 2;
  }
  if (!s.args.help) return std::nullopt;
  s.services.print(DAEMON_USAGE);
  return 0;
}

// The hub's own URL replaces the one from the command line, so this step has to run before the
// profile key fetch and the app state, which both read s.signal_url.
StepOutcome embedded_hub(Startup& s) {
  if (!s.args.embed_signal) return std::nullopt;
  auto url = s.services.start_embedded_hub(s.args);
  if (!url) {
    s.services.print(fmt::format("quarnd: {}", url.error().message));
    return 1;
  }
  s.signal_url = std::move(*url);
  return std::nullopt;
}

// The fetch gets the same lock that app_state later puts into the state, so a fetch still running
// after start-up gave up on it keeps excluding those made through the state.
StepOutcome profile_key_fetch(Startup& s) {
  if (s.services.signed_in()) s.services.fetch_profile_key(s.signal_url, s.profile_lock);
  return std::nullopt;
}

// Runs before the port is bound, so the choice is in force before the first request is served.
StepOutcome usage_consent(Startup& s) {
  const auto value = s.services.env(SHARE_USAGE_VAR);
  s.services.set_usage_sharing(consent_flag(as_view(value), s.services.load_settings().share_usage));
  return std::nullopt;
}

StepOutcome diagnostics_consent(Startup& s) {
  const auto value = s.services.env(SHARE_DIAGNOSTICS_VAR);
  s.services.set_diagnostics_sharing(consent_flag(as_view(value), s.services.load_settings().share_diagnostics));
  return std::nullopt;
}

// A setting that is absent counts as on; only a stored false turns the ledger off.
StepOutcome diagnostics_ledger(Startup& s) {
  s.services.set_ledger_enabled(s.services.load_settings().diagnostics_enabled.value_or(true));
  return std::nullopt;
}

StepOutcome cipher_figures(Startup& s) {
  if (auto figures = cipher_figures_from(s.services.load_settings())) s.cipher_figures = *figures;
  return std::nullopt;
}

// Without a token nothing is set and start-up goes on signed out.
StepOutcome signal_bearer(Startup& s) {
  if (auto token = s.services.access_token()) s.services.set_signal_bearer(std::move(*token));
  return std::nullopt;
}

// Its list feeds both the listen rule and the app state, so it precedes them.
StepOutcome allowed_hosts(Startup& s) {
  s.allowed_hosts = parse_allowed_hosts(as_view(s.services.env(ALLOWED_HOSTS_VAR)));
  return std::nullopt;
}

StepOutcome listen_rule(Startup& s) {
  if (auto refusal = listen_refusal(s.args.addr, s.allowed_hosts)) {
    s.services.print(*refusal);
    return 1;
  }
  if (auto warning = exposure_warning(s.args.addr)) s.services.print(*warning);
  return std::nullopt;
}

// Drawn once and kept: the state, the token file and the entry URL must all carry the same string,
// or the page would be opened with a token the daemon does not know.
StepOutcome local_token(Startup& s) {
  s.local_token = local_token_from(as_view(s.services.env(TOKEN_VAR)), s.services.random_token);
  return std::nullopt;
}

StepOutcome csrf_token(Startup& s) {
  // Never read from the environment and never stored.
  s.csrf_token = s.services.random_token();
  return std::nullopt;
}

// Fills s.state, which the settings, granted-folder, supervisor and router steps dereference
// without a test, so none of them may move above this one.
StepOutcome app_state(Startup& s) {
  s.download_dir = s.services.default_download_dir();
  s.state = make_app_state(
      AppStateSeed{s.csrf_token, s.signal_url, s.download_dir, s.local_token, s.allowed_hosts, s.cipher_figures,
                   s.firewall, s.profile_lock});
  return std::nullopt;
}

StepOutcome settings(Startup& s) {
  s.settings = s.services.load_settings();
  // From here on the live switches follow changes other programs make to the file.
  if (s.services.start_settings_watch) s.services.start_settings_watch(*s.state);
  return std::nullopt;
}

StepOutcome granted_dirs(Startup& s) {
  std::vector<std::string> candidates{s.download_dir};
  // Pointers to optionals: `*dir` asks whether the folder is set, `**dir` is its text. Unset ones
  // add no candidate.
  for (const auto* dir : {&s.settings.out_dir, &s.settings.cloud_dest_dir, &s.settings.s3_dest_dir})
    if (*dir) candidates.push_back(**dir);
  // The user's home folder is HOME here (there is no separate profile folder variable).
  const auto seed = granted_seed(candidates, s.services.env("HOME"));
  // Nothing else holds the fresh record's lock yet; it is held for the whole step all the same.
  Locked<std::set<fs::path>>& granted = *s.state->granted_dirs;
  auto guard = granted.lock.try_lock();
  granted.value.insert(seed.begin(), seed.end());
  return std::nullopt;
}

StepOutcome tag_supervisor(Startup& s) {
  s.services.start_tag_supervisor(*s.state);
  return std::nullopt;
}

StepOutcome router(Startup& s) {
  s.router = s.services.build_router(*s.state);
  return std::nullopt;
}

// A taken port does not end start-up here. The error is parked in bind_conflict for the next step,
// while any other failure prints its reason and gives 1. The reset keeps an earlier conflict from
// outliving a successful bind.
StepOutcome bind(Startup& s) {
  s.bind_conflict.reset();
  auto listener = s.services.bind(s.args.addr);
  if (listener) {
    s.listener = std::move(*listener);
    return std::nullopt;
  }
  if (listener.error().kind == ErrorKind::Conflict) {
    s.bind_conflict = std::move(listener.error());
    return std::nullopt;
  }
  s.services.print(fmt::format("quarnd: cannot bind {}: {}", s.args.addr, listener.error().message));
  return 1;
}

// Does nothing without a conflict and otherwise always gives a status, so the steps after it run
// only with a bound listener. A foreign holder gives 1; a running daemon gives 0, with or without
// opening the browser.
StepOutcome busy_port(Startup& s) {
  if (!s.bind_conflict) return std::nullopt;
  const Error error = std::move(*s.bind_conflict);
  const ProbeOutcome probe = s.services.probe(s.args.addr, s.services.config_dir());
  if (probe.holder != Holder::Daemon) {
    s.services.print(fmt::format(
        "quarnd: cannot bind {}: {} (the port is in use by something that does not look like quarnd)", s.args.addr,
        error.message));
    return 1;
  }
  if (!should_open_browser(s.args.open, s.args.addr)) {
    s.services.print(fmt::format("quarnd: already running at {}", base_url(s.args.addr)));
    return 0;
  }
  s.services.print(fmt::format("quarnd: already running at {} — opening the browser", base_url(s.args.addr)));
  // Uses the token the probe found, not s.local_token, which this process chose for itself and the
  // running daemon may not share. Without one, the plain address is opened.
  s.services.open_browser(probe.token ? entry_url(s.args.addr, *probe.token) : base_url(s.args.addr));
  return 0;
}

StepOutcome listening_line(Startup& s) {
  s.services.print(
      fmt::format("quarn web UI on {}  (quarnd's own HTTP/1.1 server)", base_url(s.args.addr)));
  return std::nullopt;
}

// Placed after the port checks: a second copy has already stopped at busy_port, so it cannot
// delete uploads the running daemon still holds. A failure is printed and start-up continues.
StepOutcome clear_staging(Startup& s) {
  if (auto line = s.services.clear_staging(s.services.staging_dir())) s.services.print(*line);
  return std::nullopt;
}

// Also after the port checks, so a second copy does not overwrite the running daemon's published
// token. Failing to write is not fatal; a missing configuration folder is made into the same kind
// of failure, so one message covers both.
StepOutcome token_file(Startup& s) {
  const auto dir = s.services.config_dir();
  Result<std::filesystem::path> written =
      dir ? s.services.write_token_file(*dir, s.local_token)
          : Result<std::filesystem::path>(fail(ErrorKind::NotFound, "cannot locate a config directory for this platform"));
  if (written)
    s.services.print(fmt::format("quarnd: local access token in {}", written->string()));
  else
    s.services.print(fmt::format(
        "quarnd: could not publish the local access token ({}) — only the page this process opens will be authorized",
        written.error().message));
  // Printed whether or not the file was written, so the user can still reach the page by hand.
  s.services.print(
      fmt::format("quarnd: authorized entry point (carries this session's token): {}", entry_url(s.args.addr, s.local_token)));
  return std::nullopt;
}

// The socket already listens at this point, so a browser that connects before the serve step waits
// in the kernel's queue instead of being refused.
StepOutcome browser(Startup& s) {
  // There is no console window to hide here, so --console changes nothing.
  if (should_open_browser(s.args.open, s.args.addr)) s.services.open_browser(entry_url(s.args.addr, s.local_token));
  return std::nullopt;
}

// The listener is moved out, so s.listener no longer owns the socket afterwards. This step always
// gives a status and therefore has to stay last.
StepOutcome serve(Startup& s) {
  auto served = s.services.serve(std::move(s.listener), s.router);
  if (served) return 0;
  s.services.print(fmt::format("quarnd: server error: {}", served.error().message));
  return 1;
}

// The array's order decides what runs when; run_startup does not look at `number`. When a row is
// added or removed the size must change with it: too many rows do not compile, and too few leave
// an entry whose null `run` would be called.
constexpr std::array<StartupStep, 29> STEPS{{
    {1, "install_tls", install_tls},
    {2, "running_marker", running_marker},
    {3, "sign_in_store", sign_in_store},
    {4, "bearer_provider", bearer_provider},
    {5, "firewall_thread", firewall_thread},
    {6, "command_line", command_line},
    {7, "embedded_hub", embedded_hub},
    {8, "profile_key_fetch", profile_key_fetch},
    {9, "usage_consent", usage_consent},
    {10, "diagnostics_consent", diagnostics_consent},
    {11, "diagnostics_ledger", diagnostics_ledger},
    {12, "cipher_figures", cipher_figures},
    {13, "signal_bearer", signal_bearer},
    {14, "allowed_hosts", allowed_hosts},
    {15, "listen_rule", listen_rule},
    {16, "local_token", local_token},
    {17, "csrf_token", csrf_token},
    {18, "app_state", app_state},
    {19, "settings", settings},
    {20, "granted_dirs", granted_dirs},
    {21, "tag_supervisor", tag_supervisor},
    {22, "router", router},
    {23, "bind", bind},
    {24, "busy_port", busy_port},
    {25, "listening_line", listening_line},
    {26, "clear_staging", clear_staging},
    {27, "token_file", token_file},
    {28, "browser", browser},
    {29, "serve", serve},
}};

// Text and newline go out from one buffer, normally in a single write, which helps keep lines from
// concurrent callers whole. A short write is continued; a failed one drops the rest without a
// report.
void write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::span<const StartupStep> startup_steps() { return STEPS; }

int run_startup(Startup& startup) {
  for (const StartupStep& step : STEPS) {
    // Tests whether a status is present, not its value, so a 0 ends start-up just as 1 or 2 does.
    if (auto status = step.run(startup)) return *status;
  }
  return 0;
}

// Several lambdas capture `runtime` by reference, so it must outlive the returned services and
// whatever still calls them.
StartupServices real_services(Runtime& runtime) {
  StartupServices s;
  s.print = write_line;
  s.env = [](std::string_view name) { return env_value(name); };
  s.init_tls = [] { init_tls_libraries(); };
  s.create_running_marker = [] { create_running_marker(); };
  s.open_stored_account = [] {
    // Before anything asks for a token: a grant refused during start-up (the profile key fetch,
    // the hub's bearer) signs the account out before the routes answer.
    follow_refused_sign_ins();
    auth::open_stored_account();
  };
  s.install_bearer_provider = [] {
    // A coroutine, so asking for a token can suspend without blocking a thread. A failed lookup
    // becomes none and its reason is dropped.
    set_signal_token_provider([]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto token = co_await auth::access_token();
      if (!token) co_return std::nullopt;
      co_return std::move(*token);
    });
  };
  s.start_firewall_thread = [](std::shared_ptr<FirewallRecord> record) {
    start_firewall_probe(std::move(record), write_line);
  };
  s.start_embedded_hub = [&runtime](const DaemonArgs& args) {
    return webd::start_embedded_hub(runtime, args.signal_addr, write_line);
  };
  s.signed_in = [] { return active_account().has_value(); };
  s.fetch_profile_key = [&runtime](const std::string& signal_url, std::shared_ptr<AsyncMutex> profile_lock) {
    startup_profile_key_fetch(runtime, signal_url, std::move(profile_lock), STARTUP_KEY_FETCH_LIMIT, write_line);
  };
  s.load_settings = [] { return quarn::load_settings(); };
  s.set_usage_sharing = [](bool on) { set_usage_sharing(on); };
  s.set_diagnostics_sharing = [](bool on) { set_diagnostics_sharing(on); };
  s.set_ledger_enabled = [](bool on) { set_ledger_enabled(on); };
  s.access_token = [&runtime]() -> std::optional<std::string> {
    // Start-up runs on the main thread, outside the runtime's workers, so it may wait here.
    auto op = boost::asio::co_spawn(runtime.executor(), auth::access_token(), boost::asio::use_future);
    // Blocks until the coroutine finishes on the runtime. Called from a worker, it could wait for
    // work that this same thread should be doing.
    auto token = op.get();
    if (!token) return std::nullopt;
    return std::move(*token);
  };
  s.set_signal_bearer = [](std::string token) { set_signal_bearer(std::move(token)); };
  s.random_token = [] { return random_hex_token(); };
  s.default_download_dir = [] { return quarn::default_download_dir(); };
  s.start_tag_supervisor = [&runtime](const AppState& state) {
    // Set before the supervisor is spawned, so the task has its output in place from its first
    // line.
    state.tag->line = write_line;
    TagSupervisorHooks hooks;
    hooks.inbox = [](AppState s, std::uint64_t generation) { return run_tag_inbox(std::move(s), generation); };
    // Detached: nothing waits for the supervisor or receives its result, and start-up goes on at
    // once.
    boost::asio::co_spawn(runtime.executor(), run_tag_supervisor(state, std::move(hooks)), boost::asio::detached);
  };
  s.start_settings_watch = [&runtime](const AppState& state) {
    announce_file_notices(state);
    boost::asio::co_spawn(runtime.executor(), run_settings_watch(), boost::asio::detached);
  };
  s.build_router = [](const AppState& state) { return webd::build_router(state); };
  s.bind = [](const std::string& addr) { return bind_listen_address(addr); };
  // Turns a failure to find the folder into none, so the probe and the token-file step see only
  // that there is no folder, not why.
  s.config_dir = []() -> std::optional<std::filesystem::path> {
    auto dir = resolve_app_dirs();
    if (!dir) return std::nullopt;
    return *dir;
  };
  s.probe = [](const std::string& addr, const std::optional<std::filesystem::path>& dir) {
    return probe_busy_port(addr, dir);
  };
  s.staging_dir = [] { return upload_staging_dir(); };
  s.clear_staging = [](const std::filesystem::path& dir) { return clear_staging_at_start(dir); };
  s.write_token_file = [](const std::filesystem::path& dir, std::string_view token) {
    return write_token_file(dir, token);
  };
  // The launch result is ignored, as the address has been printed by then and can be opened by
  // hand.
  s.open_browser = [](const std::string& url) { (void)platform::open_in_browser(url); };
  s.serve = [&runtime](UniqueFd listener, std::shared_ptr<const WebRouter> router) {
    httpd::ServeOptions options;
    // Server events reach standard error through the same line writer as the start-up messages,
    // for example "quarnd: accept: reason" for an event named accept.
    options.report = [](std::string_view event, std::string_view error) {
      write_line(fmt::format("quarnd: {}: {}", event, error));
    };
    return webd::serve(runtime, std::move(listener), std::move(router), std::move(options));
  };
  return s;
}

}  // namespace quarn::webd

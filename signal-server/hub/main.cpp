/*
 * Takes the hub from its arguments to a serving listener, or ends early with an exit status.
 * hub_main goes through fixed stages: command line, environment, policy, one-shot modes, binding,
 * banner, relay, build and serve. `config` is carried through them and filled step by step until
 * it is moved into the build hook, so nothing may read it after that. hub_program supplies the
 * real hooks, while a caller with its own HubHooks can replace the import, the history store, the
 * relay and the build.
 */
#include "signal-server/hub/main.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/hub/cli.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/base/geoip.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/policy/policy_check.hpp"
#include "signal-server/signalling/relay_tcp.hpp"
#include "signal-server/store/store.hpp"

namespace quarn::hub {
namespace {

// Control messages of a signalling connection: refill rate per second and burst.
constexpr int CONTROL_RATE = 16;
// Both numbers go into the limits line printed before the build, which shows them as "16/s(burst
// 32)".
constexpr int CONTROL_BURST = 32;

// A limit of 0 means none: 0 prints as "unlimited", 500 as "500".
std::string limit_text(std::uint32_t v) { return v == 0 ? std::string("unlimited") : std::to_string(v); }
const char* on_off(bool b) { return b ? "on" : "off"; }

// Whose forwarding headers are believed: a listed network overrides QUARN_TRUST_PROXY.
std::string trust_proxy_text(const HubConfig& config) {
  // With two networks listed this gives "2 listed proxy network(s)", whatever the flag says.
  if (!config.trusted_proxies.empty())
    return fmt::format("{} listed proxy network(s)", config.trusted_proxies.size());
  return config.trust_proxy ? "true" : "false";
}

// Hands the console one line at a time, without its line feed. It relies on usage_text ending
// every line in one: otherwise `nl + 1` would wrap to 0, nothing would be removed and the loop
// would not end.
void print_usage(const Console& c) {
  std::string_view text = usage_text();
  while (!text.empty()) {
    const auto nl = text.find('\n');
    c.err(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

// The import runs instead of the server: 0 after a successful copy, 1 otherwise.
int run_history_import(const HubConfig& config, const std::string& path, bool again, const HubHooks& hooks,
                       Runtime& rt) {
  const auto& c = hooks.console;
  // Checked before the import hook is called, which takes the URL as a plain string and not as an
  // optional.
  if (!config.pg_url) {
    c.err("quarn-signal: -migrate-sqlite needs QUARN_PG set");
    return 1;
  }
  auto report = hooks.import_history(*config.pg_url, path, again, rt, c);
  if (!report) {
    c.err(fmt::format("quarn-signal: migration FAILED: {}", report.error().message));
    return 1;
  }
  c.err(fmt::format("quarn-signal: migrated {} session row(s) from {} to PostgreSQL", report->imported, path));
  // Skipped and erased rows are mentioned only when there are some, and neither changes the
  // status: a copy that left rows out still returns 0.
  if (report->skipped)
    c.err(fmt::format("quarn-signal: WARNING — skipped {} row(s) holding a value of the wrong kind", report->skipped));
  if (report->erased)
    c.err(fmt::format("quarn-signal: left out {} row(s) of users erased from the history", report->erased));
  return 0;
}

// The banner's geoip value: "on" only when the file opens as an address database.
std::string geoip_text(const HubConfig& config) {
  // Opens the file just to learn whether it loads; the reader is dropped on return, and
  // build_hub_state opens its own later.
  if (!config.geoip_db) return "off";
  auto reader = GeoIp::open(*config.geoip_db);
  if (!reader) return fmt::format("off (cannot load {}: {})", *config.geoip_db, reader.error().message);
  return "on";
}

// How long the start-up waits to learn whether the history database answers.
constexpr auto HISTORY_PROBE_BOUND = std::chrono::seconds(5);

// One connection attempt on a thread of its own, waited for at most the bound: a database that
// does not answer in time counts as unreachable and the attempt ends by itself later.
Result<void> probe_history(const HistoryStore& store) {
  // The task is shared and holds its own copy of the store because after a timeout the thread goes
  // on when this function has already returned. A reference to `store` could dangle by then.
  auto task = std::make_shared<std::packaged_task<Result<void>()>>([store]() -> Result<void> {
    auto conn = history_db_blocking(store);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return {};
  });
  auto done = task->get_future();
  // Detached, since a join would wait for the attempt however long it takes and defeat the bound.
  // The future of a packaged_task does not block when it is destroyed, so the timeout path returns
  // at once.
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(HISTORY_PROBE_BOUND) != std::future_status::ready)
    return fail(ErrorKind::Timeout, fmt::format("no answer within {} s", HISTORY_PROBE_BOUND.count()));
  // An exception thrown inside the attempt was stored by the task and comes out here, on the
  // caller's thread.
  return done.get();
}

// The relay text follows the configuration alone: the banner is printed before the relay's
// listener is bound, and a failure to bind it gets its own line afterwards. A rate of 0 reads
// "ENABLED (no limit)", 5000 reads "ENABLED (5000 B/s)".
void print_banner(const HubConfig& config, const std::string& bound, const HubHooks& hooks,
                  const HistoryStore& history) {
  const auto& c = hooks.console;
  std::string relay = "DISABLED";
  if (config.enable_relay)
    relay = config.relay_bytes_per_sec > 0 ? fmt::format("ENABLED ({} B/s)", config.relay_bytes_per_sec)
                                           : std::string("ENABLED (no limit)");
  c.err(fmt::format("quarn-signal listening on {} (WebSocket endpoint ws://{}/ws); relay {}", bound, bound, relay));
  // One setting above zero is enough for the line, and it then shows all three. Two decimals are
  // printed, so a loss of 0.001 appears as 0.00.
  if (config.chaos_loss > 0 || config.chaos_dup > 0 || config.chaos_delay_ms != 0)
    c.err(fmt::format("  CHAOS: loss={:.2f} dup={:.2f} latency={}ms (relay fault injection)", config.chaos_loss,
                      config.chaos_dup, config.chaos_delay_ms));
  if (config.version_policy)
    c.err(fmt::format("  version policy ACTIVE: {}", policy_json(*config.version_policy)));
  else
    c.err("  version policy: none (QUARN_VERSION_POLICY unset)");
  const auto archive = env_text(hooks.env, "QUARN_LOG_ARCHIVE_DIR");
  c.err(fmt::format("  activity log: geoip={} history={} admin_api={} trust_proxy={} log_archive={}",
                    geoip_text(config), on_off(config.pg_url.has_value()),
                    on_off(config.admin_token.has_value()), trust_proxy_text(config),
                    archive ? *archive : std::string("off")));
  // The probe can hold up the start until its bound has passed. Its failure is only reported; the
  // hub starts all the same.
  if (history.pool && hooks.probe_history) {
    if (auto reached = hooks.probe_history(history); !reached)
      c.err(fmt::format("  history database UNREACHABLE at start: {} (session rows wait in memory until it answers)",
                        reached.error().message));
  }
}

}  // namespace

HubHooks process_hooks() {
  HubHooks h;
  h.env = process_env();
  h.raw_env = [](const std::string& name) { return env_value(name); };
  h.console = Console::process();
  h.resolver = system_resolver();
  h.import_history = run_sqlite_import;
  h.open_history = [](const std::optional<std::string>& pg_url, const Console& console) {
    return open_history_store(pg_url, console);
  };
  h.probe_history = probe_history;
  h.start_relay = start_tcp_relay;
  // `run` is overloaded, so its bare name could not be assigned to the hook; the lambda picks the
  // version with the environment, console and history.
  h.build = [](HubConfig config, Runtime& rt, const EnvLookup& env, const Console& console, HistoryStore history) {
    return run(std::move(config), rt, env, console, std::move(history));
  };
  return h;
}

int hub_main(const std::vector<std::string>& args, const HubHooks& hooks, Runtime& rt) {
  const auto& c = hooks.console;
  if (hooks.install_logger) install_json_logger(hooks.env);

  HubConfig config;
  std::string listen_addr = DEFAULT_LISTEN_ADDR;
  std::string refusal;
  // `config` and `listen_addr` come in with their defaults, which stay where no flag replaces
  // them. Help and a refusal return here, before the hub's settings are read from the environment.
  switch (read_command_line(args, config, listen_addr, &refusal)) {
    case CliOutcome::Help: print_usage(c); return 0;
    case CliOutcome::Refused:
      c.err(refusal);
      print_usage(c);
      return 2;
    case CliOutcome::Run: break;
  }
  read_hub_env(hooks.env, config, c);

  std::optional<std::string> policy_text;
  // Copied into a string of its own because `t`, whose text the trimmed view may point into, ends
  // with this statement.
  if (auto t = env_text(hooks.env, "QUARN_VERSION_POLICY")) policy_text = std::string(trim_white_space(*t));
  LoadedPolicy loaded;
  // A value that is not UTF-8 is a broken policy, not an absent one: starting would enforce nothing.
  const auto raw_policy = hooks.raw_env ? hooks.raw_env("QUARN_VERSION_POLICY") : std::nullopt;
  // hooks.env reads such a value as absent, so `policy_text` is empty in this case too and only
  // the raw bytes tell it from an unset variable. Hooks without `raw_env` skip the test.
  if (raw_policy && !is_valid_utf8(*raw_policy))
    loaded.refusal = "QUARN_VERSION_POLICY: not valid UTF-8";
  else
    loaded = load_version_policy(policy_text, c);
  // Both kinds of refusal meet here, ahead of the one-shot modes and of any bind, so a broken
  // policy stops an import as well.
  if (loaded.refusal) {
    c.err(fmt::format("quarn-signal: REFUSING TO START — {}", *loaded.refusal));
    c.err("  fix QUARN_VERSION_POLICY (or unset it), then redeploy; check an edit first with "
          "`quarn-signal -validate-policy`.");
    return 2;
  }
  config.version_policy = std::move(loaded.policy);

  // A policy that does not load has already returned 2, so what is left is a valid or an unset
  // one, and both end with 0. The JSON goes to `out` and the remarks to `err`, which lets the
  // policy be captured alone.
  if (wants_policy_validation(args)) {
    if (!config.version_policy) {
      c.err("quarn-signal: QUARN_VERSION_POLICY is unset — policy dormant.");
    } else {
      c.out(policy_json_pretty(*config.version_policy));
      c.err("quarn-signal: QUARN_VERSION_POLICY is valid.");
    }
    return 0;
  }

  if (env_text(hooks.env, "QUARN_DB_PATH") && !config.pg_url)
    c.err("quarn-signal: NOTE — history moved from SQLite to PostgreSQL. QUARN_DB_PATH is no longer used; set "
          "QUARN_PG (postgres://…) and import the old file once with `quarn-signal -migrate-sqlite <path>`.");

  // The environment variable wins over the flag. The import returns before any listener is bound,
  // so it does not need the hub's port to be free.
  auto import_path = env_text(hooks.env, "QUARN_MIGRATE_SQLITE");
  if (!import_path) import_path = migrate_sqlite_arg(args);
  if (import_path) return run_history_import(config, *import_path, wants_import_again(args), hooks, rt);

  // The relay's bind below dereferences this address without a test and depends on the default
  // being filled in here.
  if (config.enable_relay && !config.relay_tcp_addr) config.relay_tcp_addr = DEFAULT_RELAY_TCP_ADDR;

  // Bound before the history store is opened and the build starts its tasks, so a port already in
  // use ends the start with nothing else running.
  auto listener = bind_tcp_listener(listen_addr, hooks.resolver);
  if (!listener) {
    c.err(fmt::format("quarn-signal: cannot bind {}: {}", listen_addr, listener.error().message));
    return 1;
  }
  const std::string bound = bound_address_text(*listener, listen_addr);
  auto history = hooks.open_history(config.pg_url, c);
  // Said once here; the sessions then end without a word about their rows.
  if (!history.pool && !config.pg_url) c.err("quarn-signal: history is disabled (QUARN_PG unset)");

  print_banner(config, bound, hooks, history);

  // A relay that cannot bind is not fatal: the reason is printed, `relay_tcp_port` keeps its
  // earlier value and the hub serves without the relay.
  if (config.enable_relay) {
    auto relay = bind_tcp_listener(*config.relay_tcp_addr, hooks.resolver);
    if (!relay) {
      c.err(fmt::format("quarn-signal: cannot bind TCP relay {}: {}", *config.relay_tcp_addr, relay.error().message));
    } else {
      c.err(fmt::format("quarn-signal: TCP rendezvous relay listening on {}",
                        bound_address_text(*relay, *config.relay_tcp_addr)));
      // The port is asked of the socket because a configured port 0 lets the system choose one.
      // This has to come before the socket is moved into the relay and before `config` is moved
      // into the build.
      if (auto bound_relay = relay->local_addr()) config.relay_tcp_port = bound_relay->port;
      hooks.start_relay(rt, std::move(*relay));
    }
  }

  c.err(fmt::format("quarn-signal: limits — max_conns={} max_conns_per_ip={} control={}/s(burst {})",
                    limit_text(config.max_conns), limit_text(config.max_conns_per_ip), CONTROL_RATE, CONTROL_BURST));

  // `config` and `history` are given away here; the banner and the limits line, which read them,
  // have to stay above.
  auto router = hooks.build(std::move(config), rt, hooks.env, c, std::move(history));
  auto served = serve_http(rt, std::move(*listener), std::move(router));
  if (!served) {
    c.err(fmt::format("quarn-signal: server error: {}", served.error().message));
    return 1;
  }
  return 0;
}

int hub_program(int argc, char** argv) {
  Runtime rt;
  return hub_main(arguments_from(argc, argv), process_hooks(), rt);
}

}  // namespace quarn::hub

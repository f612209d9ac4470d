/*
 * Turns the start-up configuration into the hub's shared state and a router over it. The longer
 * `run` calls build_hub_state, then starts the data planes on that state, and only then moves the
 * state into the route table, so the planes cannot be started after the table is made. The shorter
 * `run` passes the process's environment and console to the longer one and leaves the history
 * store empty.
 */
#include "signal-server/hub/lib.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "signal-server/branding/branding_routes.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/share/cloud_send.hpp"
#include "signal-server/share/cloud_share.hpp"
#include "signal-server/cloud/cloud_transfer.hpp"
#include "signal-server/planes/data_plane.hpp"
#include "signal-server/cloud/download_ticket.hpp"
#include "signal-server/admin/detail/admin_routes.hpp"
#include "signal-server/cloud/detail/cloud_files.hpp"
#include "signal-server/cloud/detail/cloud_status.hpp"
#include "signal-server/cloud/detail/cloud_upload_target.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/planes/detail/speedtest_web.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/portal/portal_package_finish.hpp"
#include "signal-server/portal/portal_package_upload.hpp"
#include "signal-server/portal/portal_packages.hpp"
#include "signal-server/portal/portal_sweep.hpp"
#include "signal-server/pages/portal_public.hpp"
#include "signal-server/portal/portal_routes.hpp"
#include "signal-server/portal/portal_single_upload.hpp"
#include "signal-server/pages/share_page.hpp"
#include "signal-server/pages/share_public.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

// Null stands both for no path and for a file that does not open; only the second is reported, and
// the start goes on in either case.
std::shared_ptr<const GeoIp> open_geoip(const std::optional<std::string>& path, const Console& console) {
  if (!path) return nullptr;
  auto reader = GeoIp::open(*path);
  if (!reader) {
    console.err(fmt::format("quarn-signal: geoip db {}: {} (geo will be 'unknown')", *path, reader.error().message));
    return nullptr;
  }
  return std::move(*reader);
}

// QUARN_TEST_CLOUD_SWEEP_SECS shortens the sweeper's period so tests of the program see passes; the
// default otherwise, and for a value that is not a whole number of seconds above 0.
std::chrono::seconds sweep_period(const EnvLookup& env) {
  // `value` has to outlive the parse, which gets only a view of its text. "5" gives five seconds;
  // "0" does parse and is caught by the second half of the test below.
  const auto value = env("QUARN_TEST_CLOUD_SWEEP_SECS");
  const auto secs = parse_env_unsigned<std::uint32_t>(value ? std::optional<std::string_view>(*value) : std::nullopt);
  if (!secs || *secs == 0) return RETENTION_PERIOD;
  return std::chrono::seconds(*secs);
}

}  // namespace

std::shared_ptr<HubState> build_hub_state(HubConfig config, const EnvLookup& env, const Console& console,
                                          HistoryStore history, Runtime* tasks) {
  // These calls read `config` and so have to stay ahead of the move of `config` into HubState.
  auto geoip = open_geoip(config.geoip_db, console);
  auto db = open_database(config.pg_url, console);
  auto auth = auth_from_env(env, console);
  const auto limits = read_budget_limits(env);
  auto state = std::make_shared<HubState>(std::move(config), std::move(auth), std::move(geoip), std::move(db), limits);
  state->history = std::move(history);
  // Without a database pool no tag service is made and `tags` keeps its default.
  if (state->db.pool) state->tags = std::make_shared<TagService>(state->db.pool);
  state->cloud_store = load_cloud_config(state->db.pool, env, console);
  if (state->cloud_store) console.err(budgets_line(limits));
  // The sweeper needs both a cloud store and a runtime to run on. A caller that passes no `tasks`
  // gets the state with no sweeper behind it.
  if (state->cloud_store && tasks) start_retention_sweeper(tasks->executor(), state->cloud_store, sweep_period(env));
  return state;
}

std::shared_ptr<const Router> run(HubConfig config, Runtime& rt, const EnvLookup& env, const Console& console,
                                  HistoryStore history) {
  // Handing over `&rt` is what makes build_hub_state start the sweeper.
  auto state = build_hub_state(std::move(config), env, console, std::move(history), &rt);
  std::shared_ptr<DataPlanes> planes = start_data_planes(rt.executor(), state, env, console);
  auto table = std::make_shared<const RouteTable>(hub_routes(), std::move(state));
  // The planes live as long as the table is served; their tasks end with it.
  return router_for(std::move(table), std::move(planes));
}

std::shared_ptr<const Router> run(HubConfig config, Runtime& rt) {
  return run(std::move(config), rt, process_env(), Console::process());
}

}  // namespace quarn::hub

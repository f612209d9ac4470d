#include "webd/embedded_hub/embedded_hub.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/http/listener.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/signalling/relay_tcp.hpp"
#include "webd/settings/profile_store.hpp"
#include "webd/shell/listen_rule.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

std::string embedded_signal_url(std::string_view addr) { return fmt::format("ws://{}/ws", addr); }

std::string embedded_relay_addr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? std::string_view{} : addr.substr(0, colon);
  return fmt::format("{}:{}", host, EMBEDDED_RELAY_PORT);
}

hub::HubConfig embedded_hub_config(std::string_view addr) {
  hub::HubConfig config;
  config.enable_relay = true;
  config.relay_tcp_addr = embedded_relay_addr(addr);
  config.relay_bytes_per_sec = 0;
  return config;
}

Result<std::string> start_embedded_hub(Runtime& rt, const std::string& addr,
                                       const std::function<void(std::string_view)>& print) {
  auto listener = hub::bind_tcp_listener(addr);
  if (!listener)
    return fail(listener.error().kind, fmt::format("cannot bind embedded signal {}: {}", addr, listener.error().message));

  hub::HubConfig config = embedded_hub_config(addr);
  // As the hub program does: a relay port that cannot be had leaves the hub without the TCP relay.
  auto relay = hub::bind_tcp_listener(*config.relay_tcp_addr);
  if (!relay)
    print(fmt::format("quarn-signal: cannot bind TCP relay {}: {}", *config.relay_tcp_addr, relay.error().message));
  else {
    if (auto bound = relay->local_addr()) config.relay_tcp_port = bound->port;
    hub::start_tcp_relay(rt, std::move(*relay));
  }

  auto router = hub::run(std::move(config), rt);
  // Serving waits on a thread that is not one of the runtime's; the hub lives as long as the
  // process, and a hub that fails leaves the daemon serving.
  std::thread([&rt, listener = std::move(*listener), router = std::move(router)]() mutable {
    (void)hub::serve_http(rt, std::move(listener), std::move(router));
  }).detach();

  if (!is_loopback_addr(addr) && !env_text("QUARN_REQUIRE_AUTH"))
    print(fmt::format(
        "quarnd: warning: the embedded hub on {} is reachable from other machines and, without QUARN_REQUIRE_AUTH, "
        "its relays are open to anyone who reaches it",
        addr));
  print(fmt::format("embedded signaling on {} (relay enabled)", addr));
  return embedded_signal_url(addr);
}

namespace {

boost::asio::awaitable<Result<tag::ProfileKeyOutcome>> fetch_alone(std::string signal_url,
                                                                  std::shared_ptr<AsyncMutex> profile_lock) {
  // The state is not built yet; the fetch needs only its lock, which the state takes over.
  AppStateSeed seed;
  seed.profile_lock = std::move(profile_lock);
  const AppState state = make_app_state(std::move(seed));
  auto op = fetch_profile_key(state, std::move(signal_url));
  co_return co_await std::move(op);
}

}  // namespace

void startup_profile_key_fetch(Runtime& rt, const std::string& signal_url, std::shared_ptr<AsyncMutex> profile_lock,
                               std::chrono::milliseconds limit, const std::function<void(std::string_view)>& print) {
  auto fetched =
      boost::asio::co_spawn(rt.executor(), fetch_alone(signal_url, std::move(profile_lock)), boost::asio::use_future);
  if (fetched.wait_for(limit) != std::future_status::ready) {
    // Dropping the future leaves the fetch to finish on its own; its result goes nowhere.
    print("quarnd: profile key fetch timed out — profile stays locked until the supervisor retries");
    return;
  }
  Result<tag::ProfileKeyOutcome> outcome = fetched.get();
  if (!outcome)
    print(fmt::format("quarnd: profile key fetch failed ({}) — profile stays locked until the supervisor retries",
                      outcome.error().message));
}

}  // namespace quarn::webd

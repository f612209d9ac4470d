/*
 * Starts a hub on a free loopback port with a runtime of its own, then lets the bench thread push
 * tag events into it and count a user's subscriptions through blocking calls. The served routes
 * and those calls work on one shared hub state, so a bench can see that its front end is
 * registered before it pushes. The helper that runs a task on a given runtime bounds its wait, so
 * a stuck task gives an empty result instead of hanging the bench.
 */
#pragma once
// One hub in this process with sign-in, serving /ws and the tag routes over a database pool, for
// the benches that time one account's tag events from the hub's push to a front end; and the small
// helpers those rows share.

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/signalling/tag_events.hpp"
#include "signal-server/tag/tag.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/route_server.hpp"

namespace quarn::bench {

namespace ht = quarn::hub::testing;

inline double micros_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// A timeout does not cancel the task, so whatever it refers to must outlive it; an exception
// thrown by the task is rethrown here.
template <class T>
std::optional<T> run_on(quarn::Runtime& rt, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// The hub with sign-in serving /ws and the tag routes over `pool`.
class PersonHub {
  using HubState = quarn::hub::HubState;
  using ConnectionPool = quarn::hub::ConnectionPool;

 public:
  // Sign-in and the tag service both get the address of `clock`, so it must outlive the hub.
  PersonHub(ht::ManualClock& clock, ht::JwksServer& jwks, std::shared_ptr<ConnectionPool> pool) {
    auto l = quarn::hub::bind_tcp_listener("127.0.0.1:0");
    // Read now, because the listener is moved into the server below.
    port = l->local_addr()->port;
    auto auth = quarn::hub::make_auth_state(quarn::hub::AuthConfig{true, ht::ISSUER, jwks.url(), ht::AUDIENCE},
                                quarn::hub::AuthOptions{quarn::hub::JWKS_FETCH_TIMEOUT, &clock});
    quarn::hub::HubConfig config;
    config.max_conns_per_ip = 0;
    state = std::make_shared<HubState>(std::move(config), std::move(*auth), nullptr, quarn::hub::DbHandle{pool},
                                       quarn::hub::default_budget_limits());
    state->tags = std::make_shared<quarn::hub::TagService>(pool, &clock);
    // An empty sweeper keeps background sweeps out of the timings; it is set before serving
    // starts.
    state->tags->start_sweeper = [](std::shared_ptr<ConnectionPool>, const boost::asio::any_io_executor&) {};
    server_ = ht::serve_test_routes(rt_, std::move(*l), state, ht::ServedRows{quarn::hub::signalling_routes(), quarn::hub::tag_routes()});
  }
  ~PersonHub() {
    // Stopped first, so that the server thread can end and the join return.
    rt_.stop();
    server_.join();
  }
  std::size_t push(const std::string& sub, const quarn::TagEvent& e) { return ht::run_task(rt_, quarn::hub::push_tag_event(*state, sub, e)); }
  std::size_t subscriptions(const std::string& sub) {
    // Hub and user are parameters, not captures: a coroutine keeps its parameters in its frame,
    // while captures stay in the temporary lambda.
    return ht::run_task(rt_, [](HubState& hub, std::string sub) -> boost::asio::awaitable<std::size_t> {
      // Held until the coroutine returns, so the lookup and the size see the same map.
      auto held = co_await hub.tag_subscribers.lock.lock();
      const auto it = hub.tag_subscribers.by_user.find(sub);
      co_return it == hub.tag_subscribers.by_user.end() ? 0 : it->second.size();
    }(*state, sub));
  }

  std::uint16_t port = 0;
  std::shared_ptr<HubState> state;

 private:
  // Declared after `state`, so it is destroyed before the hub state its tasks use.
  quarn::Runtime rt_{4};
  std::thread server_;
};

}  // namespace quarn::bench

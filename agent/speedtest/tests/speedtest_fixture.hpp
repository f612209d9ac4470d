#pragma once
// Speed-test fixtures: the hub's own speed-test planes (TLS and QUIC) in-process on loopback, an
// information record served over HTTP that points at them, and a bounded way to run a task.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "agent/speedtest/speedtest.hpp"
#include "core/env.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/planes/speedtest_listener.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/ports.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn::testing::speedtest {

// The task's result; a task still running after `limit` fails the test by throwing.
template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto done = boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return done.get();
}

using quarn::testing::ScopedEnv;

// The hub's TLS and QUIC speed-test planes on `ip` (127.0.0.1 by default), with no daily byte
// budget. Its threads and sockets live in the network namespace of the thread that makes it.
class HubPlanes {
 public:
  explicit HubPlanes(std::string ip = "127.0.0.1") : ip_(std::move(ip)) {
    hub::Console quiet{[](std::string_view) {}, [](std::string_view) {}};
    state_ = hub::build_hub_state(hub::HubConfig{}, [](const std::string&) { return std::nullopt; }, quiet);
    state_->speedtest_limits->budget_override = UINT64_MAX;
    auto id = hub::make_data_plane_identity();
    if (!id) throw std::runtime_error("identity: " + id.error().message);
    pin_ = id->cert_sha256;
    auto sock = hub::bind_speedtest_socket(*SocketAddress::parse(ip_, 0));
    if (!sock) throw std::runtime_error("bind: " + sock.error().message);
    tcp_port_ = sock->local_addr()->port;
    auto tls = hub::speedtest_tls_context(*id);
    if (!tls) throw std::runtime_error("tls: " + tls.error().message);
    hub::speedtest_tcp_serve(rt_.executor(), std::move(*sock), *tls, state_);
    hub::EnvLookup env = [this](const std::string& n) -> std::optional<std::string> {
      if (n == "QUARN_CLOUD_QUIC_ADDR") return ip_ + ":0";
      return std::nullopt;
    };
    endpoint_ = hub::start_cloud_quic_endpoint(rt_.executor(), *id, state_, env, quiet);
    if (!endpoint_) throw std::runtime_error("no QUIC endpoint");
    quic_ = state_->cloud_quic_info.get()->advertise;
  }
  ~HubPlanes() {
    endpoint_->close();
    rt_.stop();
  }

  const std::string& pin() const { return pin_; }
  std::string tcp() const { return fmt::format("{}:{}", ip_, tcp_port_); }
  const std::string& quic() const { return quic_; }
  // The hub's information record for these planes, as "loopback hub" serving 192.0.2.10.
  json::Object info_record() const {
    json::Object r;
    r.set("enabled", true);
    r.set("name", "loopback hub");
    r.set("certSha256", pin());
    r.set("quic", quic());
    r.set("tcp", tcp());
    r.set("clientIp", "192.0.2.10");
    return r;
  }

 private:
  std::string ip_;
  Runtime rt_{4};
  std::shared_ptr<hub::HubState> state_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::string pin_;
  std::uint16_t tcp_port_ = 0;
  std::string quic_;
};

// An information record as the hub writes it: every field given is set, the rest absent.
inline std::string info_json(const json::Object& fields) { return json::to_string(json::Value(fields)); }

// A loopback address on which nothing listens (an HTTP request there fails at once).
inline std::string closed_url() { return fmt::format("http://127.0.0.1:{}", free_tcp_port()); }

}  // namespace quarn::testing::speedtest

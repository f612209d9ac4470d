#pragma once
// The hub's start-up configuration: filled from the command line and the environment, then handed
// whole to `run` and shared read-only with the services.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signal-server/base/policy.hpp"
#include "signal-server/base/proxy.hpp"

namespace quarn::hub {

struct HubConfig {
  std::optional<VersionPolicy> version_policy;
  std::int64_t relay_bytes_per_sec = 1048576;  // 0 or below: no limit
  double chaos_loss = 0.0;
  double chaos_dup = 0.0;
  std::uint64_t chaos_delay_ms = 0;
  std::vector<ProxyNetwork> trusted_proxies;
  std::optional<std::string> relay_tcp_addr;
  // The port the TCP relay was bound on, told to the peers of every pair so they need not guess
  // it; 0 while the hub has no TCP relay.
  std::uint16_t relay_tcp_port = 0;
  std::optional<std::string> geoip_db;
  std::optional<std::string> pg_url;
  std::optional<std::string> admin_token;
  std::optional<std::string> forget_token;
  std::optional<std::string> usage_token;
  std::uint32_t max_conns = 10000;        // 0 = unlimited
  std::uint32_t max_conns_per_ip = 64;    // 0 = unlimited
  // New connections the server's task threads may have waiting to start, per thread, before new
  // ones are shed with a 503 (QUARN_HUB_ADMISSION; 0 = never shed).
  std::uint32_t admission_per_thread = 256;
  bool enable_relay = false;
  bool trust_proxy = false;
};

// Where a relay without -relay-tcp-addr listens.
inline constexpr const char* DEFAULT_RELAY_TCP_ADDR = ":8443";
inline constexpr const char* DEFAULT_LISTEN_ADDR = ":8080";

}  // namespace quarn::hub

#pragma once
// The options of one transfer as every front end starts it: the saved settings, with what the front
// end gives for this transfer (its flags, a request's switches, its mode) taking their place.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "nat/session_records.hpp"
#include "platform/ip_address.hpp"
#include "transport/cipher.hpp"

namespace quarn {

// Each field the front end sets wins over the settings' value; an unset one defers to the settings.
struct TransferOverrides {
  std::optional<std::chrono::milliseconds> wait;  // unset: the connection set-up's own default
  std::optional<bool> lan;                        // the settings hold no local-network switch: off
  std::optional<bool> relay;
  std::optional<bool> force_turn;
  std::optional<bool> no_fallback;
  std::optional<bool> multiconnect;
  std::optional<TransportSetting> transport;
  std::optional<std::vector<IpAddress>> interfaces;
  std::optional<double> bandwidth_mbps;
  // The front end's own choice with the rates it trusts; unset: the settings' choice, no rates.
  std::optional<CipherPolicy> cipher;
  std::optional<SecurityOptions> security;
};

struct TransferOptions {
  ConnectOptions connect;     // TURN servers always from the environment
  std::uint64_t rate_cap = 0;  // bytes per second; 0: no cap
};

TransferOptions transfer_options(const AppSettings& settings, const TransferOverrides& overrides);

// Mbit/s as bytes per second: times 125,000, truncated; 0 for values not above 0 (NaN included),
// the largest value for those past the 64-bit range.
std::uint64_t mbps_to_bytes_per_second(double mbps);

// The entries that read as an IPv4 address, else as an IPv6 address, in order; the rest (interface
// names) bind nothing and are skipped.
std::vector<IpAddress> bind_addresses(const std::vector<std::string>& selected);

}  // namespace quarn

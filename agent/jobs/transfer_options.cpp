#include "agent/jobs/transfer_options.hpp"

#include <limits>

#include "nat/connect_env.hpp"
#include "nat/connect_settings.hpp"

namespace quarn {

std::uint64_t mbps_to_bytes_per_second(double mbps) {
  if (!(mbps > 0)) return 0;
  const double bytes = mbps * 125'000.0;
  // 2^64 is the first double that no longer fits.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::vector<IpAddress> bind_addresses(const std::vector<std::string>& selected) {
  std::vector<IpAddress> out;
  for (const std::string& entry : selected)
    if (auto ip = IpAddress::parse(entry)) out.push_back(*ip);
  return out;
}

TransferOptions transfer_options(const AppSettings& settings, const TransferOverrides& overrides) {
  TransferOptions out;
  ConnectOptions& c = out.connect;
  c.signal_timeout = overrides.wait;
  c.lan = overrides.lan.value_or(false);
  c.force_relay = overrides.relay.value_or(settings.relay.value_or(false));
  c.force_turn = overrides.force_turn.value_or(settings.force_turn.value_or(false));
  c.no_fallback = overrides.no_fallback.value_or(settings.no_fallback.value_or(false));
  c.multiconnect = overrides.multiconnect.value_or(settings.multiconnect.value_or(false));
  c.transport = overrides.transport ? *overrides.transport : parse_transport_kind(settings.transport.value_or("auto"));
  c.interfaces = overrides.interfaces
                     ? *overrides.interfaces
                     : bind_addresses(settings.selected_ifaces.value_or(std::vector<std::string>{}));
  c.turn_servers = turn_from_env();
  c.cipher = overrides.cipher
                 ? *overrides.cipher
                 : cipher_policy(cipher_choice_from_byte(parse_cipher_choice(settings.cipher.value_or("auto"))), 0, 0);
  if (overrides.security) {
    c.security = *overrides.security;
  } else {
    if (settings.security_profile)
      c.security.profile = parse_security_profile(*settings.security_profile).value_or(SecurityProfile::Standard);
    c.security.enforce_verification = settings.enforce_verification.value_or(false);
  }
  out.rate_cap = mbps_to_bytes_per_second(overrides.bandwidth_mbps.value_or(settings.bandwidth_mbps.value_or(0)));
  return out;
}

}  // namespace quarn

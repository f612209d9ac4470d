#include "cli/commands/connect_options.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/bench/bench_report.hpp"
#include "agent/jobs/transfer_options.hpp"
#include "agent/session/route_plan.hpp"
#include "core/settings/security_profile.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "signal/url_check.hpp"
#include "transport/cipher.hpp"

namespace quarn::cli {

namespace {

quarn::IpAddress platform_address(const IpAddress& ip) {
  if (ip.v6) return quarn::IpAddress::v6(ip.octets);
  return quarn::IpAddress::v4({ip.octets[0], ip.octets[1], ip.octets[2], ip.octets[3]});
}

// The transfer's choice with the saved benchmark's rates; a report that does not decode, or one from
// before the ChaCha20 stage existed, gives no rates (unknown).
CipherPolicy transfer_cipher_policy(Cipher cipher, const AppSettings& settings) {
  const CipherChoice choice = cipher_choice_from_byte(static_cast<std::uint8_t>(cipher));
  if (!settings.hw_bench) return {choice};
  auto report = decode_bench_report(*settings.hw_bench);
  if (!report || !report->crypto_chacha_bps) return {choice};
  return cipher_policy(choice, report->crypto_bps, *report->crypto_chacha_bps);
}

}  // namespace

TransferConnectOptions build_connect_options(const ConnArgs& args, const SecurityOptions& security) {
  return build_connect_options(args, load_settings(), security);
}

TransferConnectOptions build_connect_options(const ConnArgs& args, const AppSettings& settings,
                                             const SecurityOptions& security) {
  TransferConnectOptions out;
  if (args.wait) {
    const std::uint64_t ceiling = static_cast<std::uint64_t>(WAIT_CEILING.count());
    out.wait = *args.wait == 0         ? WAIT_WITHOUT_LIMIT
               : *args.wait > ceiling ? WAIT_CEILING
                                      : std::chrono::seconds(static_cast<std::int64_t>(*args.wait));
  }
  // The flags decide every switch: the command line's transfers take no route choice from the settings.
  TransferOverrides given;
  if (out.wait) given.wait = std::chrono::duration_cast<std::chrono::milliseconds>(*out.wait);
  given.lan = args.lan;
  given.relay = args.relay;
  given.no_fallback = args.no_relay_fallback;
  given.force_turn = args.force_turn;
  given.multiconnect = args.multiconnect;
  given.transport = static_cast<TransportSetting>(static_cast<std::uint8_t>(args.transport));
  given.interfaces.emplace();
  for (const IpAddress& ip : args.interface) given.interfaces->push_back(platform_address(ip));
  given.bandwidth_mbps = args.bandwidth;
  given.cipher = transfer_cipher_policy(args.cipher, settings);
  // The level and switch the transfer set-up chose from the flags and the settings.
  given.security = security;
  TransferOptions options = transfer_options(settings, given);
  out.connect = std::move(options.connect);
  out.bandwidth_cap = options.rate_cap;
  return out;
}

std::string hub_signal_url(const ConnArgs& args, const std::optional<AppSettings>& settings) {
  // The grammar fills in the built-in hub when --signal is absent, so that value defers to the setting.
  if (args.signal != DEFAULT_SIGNAL_URL) return args.signal;
  if (settings && settings->signal && !trim_white_space(*settings->signal).empty()) return *settings->signal;
  return args.signal;
}

Result<void> check_signal_option(const ConnArgs& args) {
  auto fault = signal_url_fault(args.signal);
  if (!fault) return {};
  std::string what;
  switch (fault->why) {
    case SignalUrlFault::Why::NotAUrl: what = "is not a URL"; break;
    case SignalUrlFault::Why::Scheme: what = fmt::format("has the scheme {}:, not ws: or wss:", fault->detail); break;
    case SignalUrlFault::Why::NoHost: what = "names no host"; break;
  }
  return fail(ErrorKind::Invalid, fmt::format("--signal \"{}\" {} ({})", args.signal, what, SIGNAL_URL_FORM_TEXT));
}

Result<void> check_relay_flags(const ConnArgs& args, const SecurityOptions& security) {
  if (args.lan || !(args.relay || args.force_turn) || !security.direct_only()) return {};
  return fail(ErrorKind::Invalid, std::string(PARANOID_RELAY_POLICY_TEXT));
}

}  // namespace quarn::cli

#pragma once
// The connection options of one transfer, built from the command line's connection flags, with the
// transfer's own cipher policy (the chosen cipher and the saved benchmark's AEAD rates).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar/command_line.hpp"
#include "core/error.hpp"
#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "nat/session_records.hpp"

namespace quarn::cli {

// What "--wait 0" (wait without limit) becomes: 365 days.
inline constexpr std::chrono::seconds WAIT_WITHOUT_LIMIT{31'536'000};
// Longer waits are held to a century, so the drivers' nanosecond clocks cannot overflow.
inline constexpr std::chrono::seconds WAIT_CEILING{3'153'600'000};

// The agent's connection options plus the two settings its send and receive drivers take apart
// from them.
struct TransferConnectOptions {
  // Switches, transport, interfaces and TURN servers; `signal_timeout` holds the wait too.
  quarn::ConnectOptions connect;
  std::optional<std::chrono::seconds> wait;  // absent: the driver's own default
  std::uint64_t bandwidth_cap = 0;           // bytes per second; 0 = no cap
};

// Builds the options of one transfer, whose cipher policy holds the cipher choice and, when the
// settings hold a usable benchmark, its AES-GCM and ChaCha20 rates (both 0 when either is not a positive finite
// number), under the command's security level and switch. Never fails: unreadable settings and
// unset variables give the defaults. The first form loads the settings itself.
TransferConnectOptions build_connect_options(const ConnArgs& args, const SecurityOptions& security);
TransferConnectOptions build_connect_options(const ConnArgs& args, const AppSettings& settings,
                                             const SecurityOptions& security);

inline constexpr std::string_view SIGNAL_URL_FORM_TEXT =
    "a hub's address looks like wss://hub.example/ws or ws://hub.example:8080/ws";

// A `--signal` that no dial can use (not a URL, a scheme other than ws and wss, no host) is a usage
// error: "--signal \"{url}\" {what is wrong} ({SIGNAL_URL_FORM_TEXT})".
Result<void> check_signal_option(const ConnArgs& args);

// `--relay` or `--force-turn` under a security profile that never uses relays: the usage error the
// route would end with once dialled, said before anything is.
Result<void> check_relay_flags(const ConnArgs& args, const SecurityOptions& security);

// The hub to dial: `--signal` when it names another hub than the built-in one, else the settings'
// `signal` (when not blank), else the built-in hub.
std::string hub_signal_url(const ConnArgs& args, const std::optional<AppSettings>& settings);

}  // namespace quarn::cli

#pragma once
// The daemon's command line: options matched exactly, a value taken from the next argument. An
// unknown option, an extra argument, an option without its value and a value that is no address or
// hub URL refuse the whole command line: a mistyped start must not serve on the defaults.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::webd {

inline constexpr std::string_view DEFAULT_LISTEN_ADDR = "127.0.0.1:7777";
inline constexpr std::string_view DEFAULT_SIGNAL_ADDR = "127.0.0.1:8080";
inline constexpr std::string_view DAEMON_USAGE =
    "quarnd [--addr 127.0.0.1:7777] [--signal <wss-url>] [--embed-signal [--signal-addr 127.0.0.1:8080]] "
    "[--open|--no-open] [--console]";

struct DaemonArgs {
  std::string addr{DEFAULT_LISTEN_ADDR};
  std::string signal_url;  // the built-in hub unless --signal is given
  std::string signal_addr{DEFAULT_SIGNAL_ADDR};
  bool embed_signal = false;
  std::optional<bool> open;  // --open / --no-open, the last one given; unset decides by the address
  bool console = false;
  bool help = false;
  std::string refusal;  // why the command line is refused; empty when it is not

  bool operator==(const DaemonArgs&) const = default;
};

// The arguments after the program's name. Reading stops at the first help request or refusal.
DaemonArgs parse_daemon_args(std::span<const std::string> args);

}  // namespace quarn::webd

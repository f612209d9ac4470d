#include "webd/shell/daemon_args.hpp"

#include "core/version.hpp"

namespace quarn::webd {

DaemonArgs parse_daemon_args(std::span<const std::string> args) {
  DaemonArgs out;
  out.signal_url = DEFAULT_SIGNAL_URL;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value_into = [&](std::string& field) {
      if (i + 1 < args.size()) field = args[++i];
    };
    if (a == "--addr") value_into(out.addr);
    else if (a == "--signal") value_into(out.signal_url);
    else if (a == "--signal-addr") value_into(out.signal_addr);
    else if (a == "--embed-signal") out.embed_signal = true;
    else if (a == "--open") out.open = true;
    else if (a == "--no-open") out.open = false;
    else if (a == "--console") out.console = true;
    else if (a == "-h" || a == "--help") out.help = true;
  }
  return out;
}

}  // namespace quarn::webd

#include "webd/shell/daemon_args.hpp"

#include <fmt/core.h>

#include "core/listen_address.hpp"
#include "core/version.hpp"
#include "signal/url_check.hpp"

namespace quarn::webd {

DaemonArgs parse_daemon_args(std::span<const std::string> args) {
  DaemonArgs out;
  out.signal_url = DEFAULT_SIGNAL_URL;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A valued option: what a right value looks like, and whether a text is one.
    std::string* field = nullptr;
    std::string_view wants;
    bool (*fits)(std::string_view) = nullptr;
    if (a == "--addr") {
      field = &out.addr;
      wants = "a listen address such as 127.0.0.1:7777 or [::1]:7777";
      fits = is_listen_address;
    } else if (a == "--signal-addr") {
      field = &out.signal_addr;
      wants = "a listen address such as 127.0.0.1:8080";
      fits = is_listen_address;
    } else if (a == "--signal") {
      field = &out.signal_url;
      wants = "a hub URL such as wss://hub.example/ws";
      fits = [](std::string_view v) { return !signal_url_fault(v).has_value(); };
    } else if (a == "--embed-signal") {
      out.embed_signal = true;
    } else if (a == "--open") {
      out.open = true;
    } else if (a == "--no-open") {
      out.open = false;
    } else if (a == "--console") {
      out.console = true;
    } else if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    } else {
      out.refusal = a.starts_with("-") ? fmt::format("quarnd: unknown option {}", a)
                                       : fmt::format("quarnd: unexpected argument \"{}\"", a);
      return out;
    }
    if (!field) continue;
    if (i + 1 >= args.size()) {
      out.refusal = fmt::format("quarnd: {} needs a value: {}", a, wants);
      return out;
    }
    const std::string& value = args[++i];
    if (!fits(value)) {
      out.refusal = fmt::format("quarnd: {} needs {}, not \"{}\"", a, wants, value);
      return out;
    }
    *field = value;
  }
  return out;
}

}  // namespace quarn::webd

#pragma once
// The form every program's listen-address flag takes: "host:port", "[v6]:port" or ":port", with a
// decimal port. Checked when the command line is read, so a mistyped address (or a flag taken as
// one) is refused before anything starts; the host is resolved only at the bind.

#include <string_view>

namespace quarn {

// A port's text: decimal digits only, at most 65535.
inline bool is_port_text(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

inline bool is_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (text.starts_with("[") && (colon == 0 || text[colon - 1] != ']')) return false;
  return is_port_text(text.substr(colon + 1));
}

}  // namespace quarn

#include "gui/app/hub_address.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/uri.hpp"
#include "signal/bearer.hpp"

namespace quarn::gui {

std::optional<std::string> signal_url_host(std::string_view url) {
  url = trim_white_space(url);
  if (!url.starts_with("wss://") && !url.starts_with("ws://")) return std::nullopt;
  auto parsed = parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string_view host = parsed->encoded_host();
  // The dialler resolves the encoded text as written: a decoded form could name another host.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    host = host.substr(0, host.find(']'));
  }
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

std::optional<std::string> normalize_signal_url(std::string_view signal_url) {
  std::string_view text = trim_white_space(signal_url);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (!signal_url_host(text)) return std::nullopt;
  // The bearer goes only where the hub dialler would send it.
  if (!is_trusted_signal_host(text)) return std::nullopt;
  if (text.ends_with("/ws")) text.remove_suffix(3);
  if (text.starts_with("wss://")) return "https://" + std::string(text.substr(6));
  return "http://" + std::string(text.substr(5));
}

}  // namespace quarn::gui

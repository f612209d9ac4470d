#include "gui/app/hub_address.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "signal/bearer.hpp"

namespace quarn::gui {

std::optional<std::string> signal_url_host(std::string_view url) {
  url = trim_white_space(url);
  if (!url.starts_with("wss://") && !url.starts_with("ws://")) return std::nullopt;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // The authority ends at "/", "?" or "#": a path running on from it ("127.0.0.1.evil.example",
  // "hub:port/ws", which the parser splits after the address) leaves the host in doubt.
  if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) return std::nullopt;
  std::string_view host = parsed->encoded_host();
  // The dialler resolves the encoded text as written: a decoded form could name another host.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    host = host.substr(0, host.find(']'));
  }
  if (host.empty()) return std::nullopt;
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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

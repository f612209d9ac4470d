/*
 * Reads comma-separated server lists, decides which local addresses are kept, and maps a
 * preference word to a transport. The functions hold no state; next_list_item keeps its place in
 * the caller's view.
 */
#include "nat/connect_settings.hpp"

#include "core/text.hpp"

namespace quarn {

std::optional<TurnServerEntry> next_list_item(std::string_view& rest, std::string_view user,
                                              std::string_view credential) {
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto piece = trim_white_space(rest.substr(0, comma));
    // The rest is advanced before the blank test, so empty pieces are skipped and the loop always
    // ends: "a, ,b" gives "a", then "b".
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!piece.empty()) return TurnServerEntry{std::string(piece), std::string(user), std::string(credential)};
  }
  return std::nullopt;
}

std::vector<TurnServerEntry> turn_server_list(std::string_view list, std::string_view user,
                                              std::string_view credential) {
  std::vector<TurnServerEntry> out;
  while (auto entry = next_list_item(list, user, credential)) out.push_back(std::move(*entry));
  return out;
}

bool keep_local_address(const IpAddress& address, std::span<const platform::AdapterAddress> adapters,
                        const std::set<std::string, std::less<>>& left_out) {
  if (!address.is_v6()) return true;
  for (const auto& adapter : adapters) {
    if (adapter.ip != address) continue;
    // The first adapter with this address decides, even if a later one holds it too; an address
    // found on no adapter is kept.
    return left_out.empty() || !left_out.contains(adapter.name);
  }
  return true;
}

TransportKind parse_transport_kind(std::string_view text) {
  std::string word(trim_white_space(text));
  // Folding by hand touches ASCII letters only and does not depend on the locale.
  for (auto& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "udp" || word == "quic") return TransportKind::Quic;
  if (word == "tcp" || word == "https") return TransportKind::Https;
  return TransportKind::Auto;
}

}  // namespace quarn

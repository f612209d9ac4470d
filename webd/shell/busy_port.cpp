#include "webd/shell/busy_port.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/http.hpp"
#include "webd/http/host_rules.hpp"
#include "webd/shell/local_token.hpp"

namespace quarn::webd {

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The kernel prints each 32-bit word of the address as a native integer in hex, so the word's
// bytes in memory are the address's bytes.
bool parse_address(std::string_view hex, bool v6, std::array<std::uint8_t, 16>& out) {
  out = {};
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  std::uint8_t* dest = v6 ? out.data() : out.data() + 12;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t value = 0;
    if (!parse_number(hex.substr(w * 8, 8), value, 16)) return false;
    std::memcpy(dest + w * 4, &value, 4);
  }
  if (!v6) out[10] = out[11] = 0xff;
  return true;
}

bool is_wildcard(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> any6{};
  static constexpr std::array<std::uint8_t, 16> any4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return a == any6 || a == any4;
}

std::string read_whole(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host's addresses as texts (IPv6 without brackets), in the resolver's order.
std::vector<std::string> resolve_targets(std::string_view host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    else if (p->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<std::uint16_t> port_of(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint16_t port = 0;
  if (!parse_number(addr.substr(colon + 1), port, 10)) return std::nullopt;
  return port;
}

}  // namespace

std::vector<ListenEntry> parse_proc_net_tcp(std::string_view text, bool v6) {
  std::vector<ListenEntry> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    const auto f = fields_of(line);
    if (f.size() < 8 || f[3] != "0A") continue;
    const auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    ListenEntry e;
    if (!parse_address(f[1].substr(0, colon), v6, e.addr)) continue;
    if (!parse_number(f[1].substr(colon + 1), e.port, 16)) continue;
    if (!parse_number(f[7], e.uid, 10)) continue;
    out.push_back(e);
  }
  return out;
}

std::array<std::uint8_t, 16> mapped_address(std::string_view ip_text) {
  std::array<std::uint8_t, 16> out{};
  const std::string text(ip_text);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
  } else {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) std::memcpy(out.data(), &v6, 16);
  }
  return out;
}

bool listener_owned_by(const std::vector<ListenEntry>& entries, const std::vector<std::array<std::uint8_t, 16>>& targets,
                       std::uint16_t port, uid_t uid) {
  bool any = false;
  for (const ListenEntry& e : entries) {
    if (e.port != port) continue;
    bool serves = is_wildcard(e.addr);
    for (const auto& t : targets) serves = serves || e.addr == t;
    if (!serves) continue;
    if (e.uid != uid) return false;
    any = true;
  }
  return any;
}

ProbeOutcome probe_busy_port(std::string_view addr, const std::optional<std::filesystem::path>& config_dir) {
  ProbeOutcome out;
  if (config_dir) out.token = read_token_file(*config_dir);

  const auto port = port_of(addr);
  const std::string host(host_part(addr));
  const auto targets = resolve_targets(host);
  bool ours = false;
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(2);
  if (port && !targets.empty()) {
    auto entries = parse_proc_net_tcp(read_whole("/proc/net/tcp"), false);
    auto entries6 = parse_proc_net_tcp(read_whole("/proc/net/tcp6"), true);
    entries.insert(entries.end(), entries6.begin(), entries6.end());
    std::vector<std::array<std::uint8_t, 16>> checked;
    http::PinnedHost pin{host, {}};
    for (const std::string& t : targets) {
      checked.push_back(mapped_address(t));
      pin.endpoints.emplace_back(t, *port);
    }
    ours = listener_owned_by(entries, checked, *port, ::geteuid());
    // The request goes to the addresses whose owner was checked, not to a second lookup's.
    options.pin = std::move(pin);
  }

  auto client = http::Client::create(options);
  if (!client) return out;
  http::Request request;
  request.url = "http://" + std::string(addr) + "/api/defaults";
  if (ours && out.token) request.headers.push_back({"x-quarn-token", *out.token});
  auto reply = client->send(request);
  if (!reply) return out;
  if (reply->success() || (ours && reply->status == 401)) out.holder = Holder::Daemon;
  return out;
}

}  // namespace quarn::webd

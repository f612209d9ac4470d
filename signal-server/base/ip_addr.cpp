#include "signal-server/base/ip_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace quarn::hub {

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> b) {
  IpAddr a;
  a.v6_ = true;
  a.bytes_ = b;
  return a;
}

std::optional<IpAddr> IpAddr::parse_v4(std::string_view text) {
  // inet_pton wants a terminated string and takes exactly four decimal parts without leading zeros.
  // A NUL would end the text early for inet_pton and let trailing bytes pass.
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[16] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<std::uint8_t, 4> b{};
  if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
  return v4(b);
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view text) {
  if (text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return v6(b);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (auto a = parse_v4(text)) return a;
  return parse_v6(text);
}

IpAddr IpAddr::unmapped() const {
  if (!v6_) return *this;
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(prefix, prefix + 12, bytes_.begin())) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(port) : ip.to_string() + ":" + std::to_string(port);
}

}  // namespace quarn::hub

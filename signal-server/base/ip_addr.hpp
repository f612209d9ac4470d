#pragma once
// An IPv4 or IPv6 address as plain bytes: the hub keys limits, budgets and logs on it, so it stays
// free of socket-library headers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::hub {

class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr v4(std::array<std::uint8_t, 4> b);
  static IpAddr v6(std::array<std::uint8_t, 16> b);

  // Strict text forms only: dotted decimal, or the standard IPv6 text (no brackets, zone or port).
  static std::optional<IpAddr> parse_v4(std::string_view text);
  static std::optional<IpAddr> parse_v6(std::string_view text);
  // IPv4 first, then IPv6.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // Address bits in network order: 4 bytes for IPv4, 16 for IPv6.
  const std::uint8_t* bytes() const { return bytes_.data(); }
  unsigned bit_count() const { return v6_ ? 128 : 32; }

  // ::ffff:a.b.c.d becomes a.b.c.d; anything else is returned unchanged.
  IpAddr unmapped() const;
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

// An address and port; its text is "1.2.3.4:80" or "[::1]:80".
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace quarn::hub

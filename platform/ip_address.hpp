#pragma once
// An IPv4 or IPv6 address as plain bytes, for the code that lists, ranks and checks addresses
// (interface lists, peer candidates, advertised addresses) without a networking library's headers.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<std::uint8_t, 4> b);
  static IpAddress v6(std::array<std::uint8_t, 16> b);
  // The usual text forms only ("10.0.0.5", "2001:db8::1"): no brackets, zone or port.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // The IPv4 address's 4 bytes (the first 4 of the array) or the IPv6 address's 16.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::array<std::uint8_t, 4> v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

  bool is_unspecified() const;  // 0.0.0.0, ::
  bool is_loopback() const;     // 127.0.0.0/8, ::1
  bool is_link_local() const;   // 169.254.0.0/16, fe80::/10
  bool is_v4_mapped() const;    // ::ffff:a.b.c.d

  std::string to_string() const;

  // Natural order: every IPv4 address before every IPv6 address, then by the address bytes.
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
    if (a.v6_ != b.v6_) return a.v6_ ? std::strong_ordering::greater : std::strong_ordering::less;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quarn

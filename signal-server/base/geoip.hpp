#pragma once
// The address database: country and city of a client address from a MaxMind City database, mapped
// into memory once at start-up and shared read-only by every look-up.

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

struct GeoLocation {
  std::optional<std::string> country;  // ISO 3166-1 alpha-2 code
  std::optional<std::string> city;     // English name
  friend bool operator==(const GeoLocation&, const GeoLocation&) = default;
};

class GeoIp {
 public:
  // The error text is the operating system's for a file that cannot be opened, else the reader's.
  static Result<std::shared_ptr<const GeoIp>> open(const std::string& path);
  ~GeoIp();
  GeoIp(const GeoIp&) = delete;
  GeoIp& operator=(const GeoIp&) = delete;

  // Nothing for an address the database does not cover; IPv4-mapped addresses are looked up as IPv4.
  GeoLocation lookup(const IpAddr& ip) const;

 private:
  struct Impl;
  explicit GeoIp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Looks up with the reader when there is one; a hub without a database knows no location.
GeoLocation geo_lookup(const GeoIp* reader, const IpAddr& ip);

}  // namespace quarn::hub

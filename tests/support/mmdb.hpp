#pragma once
// Writes small MaxMind DB files in the "City" shape for tests: an IPv6 search tree (IPv4 networks
// live under ::/96), one record per network with the country's ISO code and the city's English name.

#include <string>
#include <vector>

namespace quarn::testing {

// Networks must not overlap.
struct MmdbCity {
  std::string network;  // "203.0.113.0/24" or "2001:db8::/32"
  std::string country_iso;  // empty: no country member
  std::string city_en;      // empty: no city member
};

// The file's bytes. Throws std::invalid_argument for a network that does not parse.
std::string make_city_mmdb(const std::vector<MmdbCity>& networks);

// Writes make_city_mmdb's bytes to `path`; false when the file cannot be written.
bool write_city_mmdb(const std::string& path, const std::vector<MmdbCity>& networks);

}  // namespace quarn::testing

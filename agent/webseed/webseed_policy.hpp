#pragma once
// Where a web seed may live. Seed URLs come from the peer's catalog, so before anything fetches from
// one, its host must resolve only to addresses a seed may use; the vetted addresses are then pinned
// into the seed's HTTP client so the connection cannot go anywhere else. Also here: the origin key
// that keeps an ejected seed out for the rest of a transfer, and the two web-seed settings.
//
// The resolving checks block on the system resolver: run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/webseed/webseed_gate.hpp"
#include "core/error.hpp"

namespace quarn {

struct SeedEndpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

// Name resolution of a host and port; an address literal resolves to itself. Tests inject their own.
using SeedResolver = std::function<Result<std::vector<SeedEndpoint>>(const std::string& host, std::uint16_t port)>;
SeedResolver system_seed_resolver();

// Loopback, link-local, multicast, unspecified, broadcast and shared-space (100.64/10) addresses; an
// IPv4-mapped IPv6 address by its embedded IPv4 address. Private LAN ranges are allowed.
bool is_disallowed_addr(const boost::asio::ip::address& address);

// The yes-or-no check of a catalog's seed URL: true at once when local seeds are allowed, otherwise
// only for an http(s) URL whose host resolves to at least one address, none of them disallowed.
bool seed_address_allowed(std::string_view url, const SeedResolver& resolve);
bool seed_address_allowed(std::string_view url);

// Outcome of vetting a seed's host for the pull.
struct SeedNoPin {};  // the host is an address literal: nothing to resolve, nothing to pin
struct SeedPin {
  std::string host;
  std::vector<SeedEndpoint> endpoints;  // non-empty, all allowed, in the resolver's order
};
struct SeedRefusal {
  std::string text;
};
using SeedResolution = std::variant<SeedNoPin, SeedPin, SeedRefusal>;

// Does not consult QUARN_WEBSEED_ALLOW_LOCAL: the caller skips it when local seeds are allowed. An
// address literal (IPv4, or IPv6 in brackets) gives no pin but is still refused when disallowed.
SeedResolution resolve_seed_host(std::string_view url, const SeedResolver& resolve);
SeedResolution resolve_seed_host(std::string_view url);

// "scheme://host:port" of the parsed URL (port: explicit, else the scheme's default, else 0); a text
// that does not parse is its own key.
std::string seed_origin_key(std::string_view url);

// Whether the URL's origin is in the transfer's ejected set; adding it.
bool webseed_lookup(EjectedSeeds& ejected, std::string_view url);
void eject_webseed(EjectedSeeds& ejected, std::string_view url);

// QUARN_WEBSEED_ALLOW_LOCAL: exactly "1" or "true" in any letter case.
bool webseed_allow_local();

// QUARN_WEBSEED_PULL_SECS: unset (the receiver's default deadline), disabled ("0"), or seconds.
struct PullSecsSetting {
  enum class Kind { Unset, Disabled, Seconds };
  Kind kind = Kind::Unset;
  std::uint64_t secs = 0;
};
PullSecsSetting read_webseed_pull_secs();

}  // namespace quarn

#pragma once
// The network fingerprint: a pseudonymous label of the local network for the diagnostics ledger,
// an HMAC-SHA256 of the routable local addresses and the first real interface's name, keyed with a
// 32-byte salt that is replaced after 30 days. The salt lives in the sealed file
// diagnostics/salt.qrp of the active account and in a process-wide cache.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// One address of a local network interface.
struct InterfaceAddress {
  std::string name;     // the interface's display name
  std::string address;  // IPv4 or IPv6 address text
  bool routable = false;
  bool is_virtual = false;  // container, VM or bridge adapter
};

using InterfaceSource = std::function<std::vector<InterfaceAddress>()>;

// Where network_fingerprint takes the machine's interfaces from (until one is installed: none).
void set_interface_source(InterfaceSource source);

// 16 lowercase hex characters. Never fails: any trouble with the salt file only means a new salt.
std::string network_fingerprint();
inline std::string network_tag() { return network_fingerprint(); }
inline std::string load_or_create_salt() { return network_fingerprint(); }

// Empties the salt cache, so that the next fingerprint reads or creates the salt file anew.
void forget_salt();

// The salt record as stored in salt.qrp.
struct Salt {
  std::string salt;  // base64 of 32 bytes
  std::uint64_t since = 0;
};

inline constexpr std::uint64_t SALT_LIFETIME_SECONDS = 2'592'000;  // 30 days

// Compact {"salt":...,"since":...}.
std::string salt_to_json(const Salt& s);
// An object with both members (in any order, others ignored, none repeated) or a [salt, since] pair.
std::optional<Salt> salt_from_json(std::string_view text);
// Made no later than `now`, at most 30 days before it, and decoding to exactly 32 bytes.
bool salt_valid_at(const Salt& s, std::uint64_t now);

}  // namespace quarn

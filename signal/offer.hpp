#pragma once
// The offer record: the payload of both "offer" and "answer". It tells the other peer how this side
// can be reached (ICE credentials, TLS-over-TCP addresses and pairing token, hub relay, multiconnect)
// and how it proves itself (certificate fingerprint, security-code key, identity binding).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quarn {

struct Offer {
  std::string ufrag;        // required; empty in TLS-over-TCP offers
  std::string pwd;          // required; empty in TLS-over-TCP offers
  std::string fingerprint;  // required: 64 lowercase hex characters of the certificate's SHA-256
  std::string direct;       // carried along; nothing fills it
  std::string transport;
  std::string tcp;          // "ip:port,ip:port" of the TLS-over-TCP listener
  std::string token;        // base64 of the 32-byte pairing token
  std::string relay_tcp;    // host:port of the hub's TCP rendezvous relay
  std::uint16_t mc_udp_port = 0;
  std::uint8_t mc_paths = 0;
  std::string epk;          // base64 of the 32-byte security-code public key
  bool require_verify = false;
  bool mobile = false;
  std::uint32_t wire_rev = 0;
  std::uint32_t wire_min = 0;
  std::vector<std::string> caps;
  std::string idk;          // base64 of the 32-byte identity key, person-to-person rooms only
  std::string idsig;        // base64 of the 64-byte binding signature
  friend bool operator==(const Offer&, const Offer&) = default;
};

inline constexpr std::size_t OFFER_FIELD_COUNT = 18;

// Strict reader with the failure reason.
json::JsonResult<Offer> read_offer(const json::Value& payload);
// None for an absent payload or one that does not read; the reason is dropped.
std::optional<Offer> decode_offer(const std::optional<json::Value>& payload);

// ufrag, pwd and fingerprint always (even empty); every other member only when set.
json::Value to_value(const Offer& offer);

}  // namespace quarn

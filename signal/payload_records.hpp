#pragma once
// The small payload records of the signalling kinds: commitment, TURN grant, room assignment,
// candidate, fingerprint, relayed data, the hub's error and the bye.
//
// Readers take the payload value: an object by key (unknown keys ignored) or an array by position;
// a wrong type, an explicit null or a missing required member fails the whole record. Writers build
// the payload value, leaving out empty optional members.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quarn {

// Payload of "sasCommit".
struct SasCommit {
  std::string commit;  // standard base64 of the 32-byte commitment
  std::string phase;   // empty when absent
  std::uint32_t epoch = 0;
  friend bool operator==(const SasCommit&, const SasCommit&) = default;
};

// Payload of "turn": a short-lived TURN grant.
struct TurnConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const TurnConfig&, const TurnConfig&) = default;
};

// Payload of "assign".
struct Assign {
  std::string room;
  friend bool operator==(const Assign&, const Assign&) = default;
};

// Payload of "candidate".
struct Candidate {
  std::string candidate;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Payload of "fingerprint".
struct Fingerprint {
  std::string fingerprint;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Payload of "relayData": bytes relayed through the hub, base64 on the wire.
struct RelayData {
  std::vector<std::uint8_t> data;
  friend bool operator==(const RelayData&, const RelayData&) = default;
};

// Payload of "error".
struct SignalError {
  std::string message;
  std::string code;  // "upgradeRequired" for version refusals
  std::string min_app;
  std::string update_url;
  friend bool operator==(const SignalError&, const SignalError&) = default;
};

inline constexpr std::string_view UPGRADE_REQUIRED = "upgradeRequired";

// Payload of "bye"; the end-of-session step sends it with an empty message and nobody reads it.
struct Bye {
  std::string message;
  friend bool operator==(const Bye&, const Bye&) = default;
};

json::JsonResult<SasCommit> read_sas_commit(const json::Value& v);
json::JsonResult<TurnConfig> read_turn_config(const json::Value& v);
json::JsonResult<Assign> read_assign(const json::Value& v);
json::JsonResult<Candidate> read_candidate(const json::Value& v);
json::JsonResult<Fingerprint> read_fingerprint(const json::Value& v);
json::JsonResult<RelayData> read_relay_data(const json::Value& v);
json::JsonResult<SignalError> read_signal_error(const json::Value& v);
json::JsonResult<Bye> read_bye(const json::Value& v);

// The 32 commitment bytes, or none when `commit` is not canonical base64 of exactly 32 bytes.
std::optional<std::array<std::uint8_t, 32>> sas_commit_bytes(const SasCommit& c);

json::Value to_value(const SasCommit& c);  // commit always; phase and epoch when set
json::Value to_value(const TurnConfig& t);
json::Value to_value(const Assign& a);
json::Value to_value(const Candidate& c);
json::Value to_value(const Fingerprint& f);
json::Value to_value(const RelayData& r);
json::Value to_value(const SignalError& e);  // message always; the rest when not empty
json::Value to_value(const Bye& b);          // message always

}  // namespace quarn

#pragma once
// The signalling envelope that every frame between a client and the hub holds, its sixteen message
// kinds and two roles, and the error record peers send each other on the control stream.
//
// One codec for both ends of /ws: clients and the hub build and read frames only through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quarn {

// Revisions this build speaks (the join announces them; offers carry the wire pair).
inline constexpr std::uint32_t SIGNAL_REVISION = 1;
inline constexpr std::uint32_t WIRE_REVISION = 1;
inline constexpr std::uint32_t WIRE_MIN_REVISION = 1;

// Declaration order is the ordinal and the order in which an unknown name's error lists them.
enum class MsgKind : std::uint8_t {
  Join,
  PeerJoined,
  Offer,
  Answer,
  Candidate,
  Fingerprint,
  Bye,
  Error,
  RelayData,
  Assign,
  Turn,
  Limits,
  Stats,
  SasCommit,
  TagSub,
  TagEvent,
};
inline constexpr std::size_t MSG_KIND_COUNT = 16;

enum class Role : std::uint8_t { Sender, Receiver };

// Wire names, matched and written exactly ("peerJoined", "sasCommit", ...).
std::string_view msg_kind_name(MsgKind kind);
std::string_view role_name(Role role);
// Exact, case-sensitive; anything else is an unknown-variant error listing the accepted names.
json::JsonResult<MsgKind> envelope_type_from_str(std::string_view name);
json::JsonResult<Role> role_from_str(std::string_view name);
// A role held in a decoded value: its name as a string, or the unit-variant form {"sender": null}.
json::JsonResult<Role> role_from_value(const json::Value& v);

struct Envelope {
  MsgKind type = MsgKind::Join;
  std::string code;  // may be empty
  std::optional<Role> role;
  // A JSON null here counts as none: it is never written.
  std::optional<json::Value> payload;
};

// Compact text: "type", "code", then "role" and "payload" only when set. Never fails.
std::string encode_envelope(const Envelope& envelope);

// Object form (members in any order, unknown members skipped, any member twice fails) or array form
// (type, code[, role[, payload]]); "type"/"role" may also be the one-key object {"offer":null}.
// Inside the payload a repeated key keeps its last value. Trailing text and a 128th nesting level
// fail. Failures carry the kind and the line and column.
json::JsonResult<Envelope> decode_envelope(std::string_view text);

// Error record peers exchange on the control stream when a transfer step fails.
struct ProtoError {
  std::string code;  // a lower-case word such as "bad_frame"; other words pass through unchanged
  std::string message;
  friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

inline constexpr std::string_view CODE_BAD_FRAME = "bad_frame";
inline constexpr std::string_view CODE_BAD_SELECTION = "bad_selection";
inline constexpr std::string_view CODE_VERSION_MISMATCH = "version_mismatch";
inline constexpr std::string_view CODE_IO_ERROR = "io_error";
inline constexpr std::string_view CODE_PAUSED = "paused";

// {"code":...,"message":...}. Never fails.
std::string encode_proto_error(const ProtoError& error);
// Both members required, any order, others skipped, a repeated key fails, the two-element array
// form (code, message) accepted, trailing text fails.
json::JsonResult<ProtoError> decode_proto_error(std::string_view text);

}  // namespace quarn

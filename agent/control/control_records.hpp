#pragma once
// Control records the receiver sends to the sender on the control stream (selection, speed-test
// request, address note, chunk acknowledgement, per-file result), the peer error text, and the two environment settings of
// the sender session. Readers take the object or the array form, skip unknown keys and refuse a
// repeated key, a wrong type or anything but white space after the value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/manifest.hpp"
#include "transport/io_error.hpp"

namespace quarn {

inline constexpr std::uint8_t FRAME_HELLO = 1;
inline constexpr std::uint8_t FRAME_RESUME_STATE = 2;
inline constexpr std::uint8_t FRAME_ACK = 3;
inline constexpr std::uint8_t FRAME_DONE = 4;
inline constexpr std::uint8_t FRAME_PROTO_ERROR = 5;
inline constexpr std::uint8_t FRAME_CATALOG = 6;
inline constexpr std::uint8_t FRAME_SELECT = 7;
inline constexpr std::uint8_t FRAME_SPEED_TEST = 8;
inline constexpr std::uint8_t FRAME_FEC_NACK = 9;
inline constexpr std::uint8_t FRAME_CV_LAYER = 10;
inline constexpr std::uint8_t FRAME_ST_INVITE = 11;
inline constexpr std::uint8_t FRAME_PEER_INFO = 12;

struct Select {
  std::vector<std::int64_t> indices;  // catalog indices in the receiver's order
  bool all = false;                   // every file; indices not looked at
  std::vector<std::string> features;  // receiver's feature words
  friend bool operator==(const Select&, const Select&) = default;
};

struct SpeedTest {
  std::int64_t size = 0;
  std::int64_t streams = 0;
  friend bool operator==(const SpeedTest&, const SpeedTest&) = default;
};

struct PeerInfo {
  std::string pub_ip;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Done {
  bool ok = false;
  Hash32 root_hash{};
  std::string message;
  friend bool operator==(const Done&, const Done&) = default;
};

// The acknowledgement of one chunk frame; dw_bps is the receiver's disk-write rate when reported.
struct Ack {
  std::uint64_t index = 0;
  std::uint64_t high_water = 0;
  std::optional<std::int64_t> dw_bps;
  friend bool operator==(const Ack&, const Ack&) = default;
};
// {"index":…,"highWater":…[,"dwBps":…]}
std::string encode_ack(const Ack& ack);
// Object or array form; index and highWater required, unknown keys skipped, a repeated key fails.
json::JsonResult<Ack> decode_ack(std::string_view payload);

std::string encode_select(const Select& s);
std::string encode_speed_test(const SpeedTest& t);
std::string encode_pub_ip(std::string_view address);
std::string encode_done(const Done& d);

json::JsonResult<Select> decode_select(std::string_view payload);
json::JsonResult<SpeedTest> decode_speed_test(std::string_view payload);
json::JsonResult<PeerInfo> decode_pub_ip(std::string_view payload);
json::JsonResult<Done> decode_done(std::string_view payload);

// An IPv4 or IPv6 address, the whole text, no port or brackets.
bool is_bare_ip(std::string_view text);

// Drops control, zero-width, bidirectional-control characters and U+FEFF, keeping at most
// `max_chars` characters, so a peer's text cannot reorder or hide what a user reads.
std::string clean_peer_text(std::string_view text, std::size_t max_chars);

// The receiver's report of a chunk or a whole file that did not match what the sender announced.
inline constexpr std::string_view CODE_HASH_MISMATCH = "hash_mismatch";
// The sender's answer to a mismatch its receiver reported, when both named "skip-changed": the
// file changed at the source while it was sent, so it is skipped and the next Hello follows.
inline constexpr std::string_view CODE_SOURCE_CHANGED = "source_changed";
// "<relative path or name> (changed while it was being sent)": the note either side keeps.
std::string changed_while_sent_notice(std::string_view shown);

// The ProtoError code of a peer that ended the transfer on purpose (its user interrupted it).
inline constexpr std::string_view CODE_BYE = "bye";
// What a side ends with when its peer cancelled the transfer (a ProtoError with the code "bye"): a
// plain statement that no retry rule takes for a passing fault.
inline constexpr std::string_view PEER_CANCELLED_TEXT = "transfer cancelled by the peer";

// "peer error: {code} {message}" from a ProtoError payload (code cut to 64, message to 256
// characters, both cleaned), PEER_CANCELLED_TEXT for the code "bye", or "peer error" alone when the
// payload does not decode.
std::string peer_error_from_frame(std::string_view payload);
// The same report as an error, with that text: Cancelled for "bye", otherwise the wire kind the
// peer's words name (the peer's kind decides what happens next, not ours).
Error peer_error_of(std::string_view payload);
// Whether the ProtoError is the receiver's pause ("paused"); only a file under way can be paused.
bool is_pause_report(std::string_view payload);
// The control stream failed under a step over `cause` ("send hello: " and the cause's text): the
// connection to the peer broke, reported as a broken control stream, unless the peer closed it with
// a reason that settles the transfer (a refused security code, a protocol it will not speak), whose
// kind the cause carries from where the close arrived.
Error control_failure(std::string_view step, const Error& cause);
Error control_failure(std::string_view step, const IoError& cause);

inline constexpr std::uint32_t DEFAULT_STREAM_COUNT = 8;
// QUARN_STREAMS as it is written: digits with an optional "+", 1 to 32; otherwise 8.
std::uint32_t stream_count_from(std::optional<std::string_view> value);
std::uint32_t stream_count_from_env();
// QUARN_FEC trimmed: "", "0", "off", "false" in any case are off, anything else on; unset is off.
bool fec_switch_from(std::optional<std::string_view> value);
bool fec_switch_from_env();

}  // namespace quarn

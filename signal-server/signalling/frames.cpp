/*
 * Composes short JSON messages as finished strings, keeping no state between calls. The assign,
 * error and bye frames, and a peerJoined without a port, go through one helper that writes type,
 * code and at most one text member under payload. A peerJoined with a port has a writer of its
 * own, because the port is a number. All of them share one set of write options.
 */
#include "signal-server/signalling/frames.hpp"

#include <algorithm>
#include <cstdint>

#include "core/json_writer.hpp"
#include "signal-server/base/random_id.hpp"

namespace quarn::hub {

namespace {

// Frames carry the client's bytes back as they came, UTF-8 or not.
constexpr json::WriteOptions FRAME_JSON{.bad_utf8 = json::BadUtf8::Verbatim};

// {"type":<type>,"code":<code>[,"payload":{<key>:<value>}]}
std::string frame(std::string_view type, std::string_view code, std::string_view key = {}, std::string_view value = {}) {
  std::string out;
  out.reserve(64 + code.size() + value.size());
  json::Writer w(out, FRAME_JSON);
  w.begin_object().key("type").string(type).key("code").string(code);
  // The test is on the key, not the value: an error with an empty message still gets its payload.
  if (!key.empty()) w.key("payload").begin_object().key(key).string(value).end_object();
  w.end_object();
  return out;
}

}  // namespace

std::string json_string(std::string_view text) { return json::quote(text, FRAME_JSON.bad_utf8); }

std::string assign_frame(std::string_view code, std::string_view room) { return frame("assign", code, "room", room); }

std::string error_frame(std::string_view code, std::string_view message) {
  return frame("error", code, "message", message);
}

std::string peer_joined_frame(std::string_view code, std::uint16_t relay_tcp_port) {
  if (relay_tcp_port == 0) return frame("peerJoined", code);
  std::string out;
  json::Writer w(out, FRAME_JSON);
  w.begin_object().key("type").string("peerJoined").key("code").string(code);
  w.key("payload").begin_object().key("relayTcpPort").integer(relay_tcp_port).end_object();
  w.end_object();
  return out;
}

std::string bye_frame(std::string_view code) { return frame("bye", code); }

std::string new_room_id(std::string_view code) {
  std::string out(code);
  out += '#';
  out += random_hex_id();
  return out;
}

}  // namespace quarn::hub

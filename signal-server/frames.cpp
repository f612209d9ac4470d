#include "signal-server/frames.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/json_writer.hpp"
#include "core/random.hpp"

namespace quarn::hub {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Frames carry the client's bytes back as they came, UTF-8 or not.
constexpr json::WriteOptions FRAME_JSON{.bad_utf8 = json::BadUtf8::Verbatim};

// {"type":<type>,"code":<code>[,"payload":{<key>:<value>}]}
std::string frame(std::string_view type, std::string_view code, std::string_view key = {}, std::string_view value = {}) {
  std::string out;
  out.reserve(64 + code.size() + value.size());
  json::Writer w(out, FRAME_JSON);
  w.begin_object().key("type").string(type).key("code").string(code);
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

std::string peer_joined_frame(std::string_view code) { return frame("peerJoined", code); }

std::string bye_frame(std::string_view code) { return frame("bye", code); }

std::string new_room_id(std::string_view code) {
  // The process's generator aborts rather than hand out predictable bytes, so there is no weaker
  // source to fall back on here.
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  std::string out(code);
  out += '#';
  for (const auto b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

}  // namespace quarn::hub

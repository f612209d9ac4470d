#include "signal-server/frames.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/random.hpp"

namespace quarn::hub {

namespace {
constexpr char HEX[] = "0123456789abcdef";
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(std::max<std::size_t>(128, text.size() + 2));
  out += '"';
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += HEX[b >> 4];
          out += HEX[b & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string assign_frame(std::string_view code, std::string_view room) {
  return R"({"type":"assign","code":)" + json_string(code) + R"(,"payload":{"room":)" + json_string(room) + "}}";
}

std::string error_frame(std::string_view code, std::string_view message) {
  return R"({"type":"error","code":)" + json_string(code) + R"(,"payload":{"message":)" + json_string(message) +
         "}}";
}

std::string peer_joined_frame(std::string_view code) {
  return R"({"type":"peerJoined","code":)" + json_string(code) + "}";
}

std::string bye_frame(std::string_view code) { return R"({"type":"bye","code":)" + json_string(code) + "}"; }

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

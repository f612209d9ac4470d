#include "signal-server/helpers.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::hub {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

bool looks_like_email(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  if (text.find('.', at + 1) == std::string_view::npos) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const long cp = next_code_point(text, i);
    if (cp < 0 || is_white_space(static_cast<std::uint32_t>(cp))) return false;
    ++chars;
  }
  return chars < 255;
}

std::string json_error_body(std::string_view message) {
  std::string body = "{\"error\":";
  json::write_string(body, message);
  body += '}';
  return body;
}

}  // namespace quarn::hub

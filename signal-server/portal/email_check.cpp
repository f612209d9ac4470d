#include "signal-server/portal/email_check.hpp"

#include "core/text.hpp"

namespace quarn::hub {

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

}  // namespace quarn::hub

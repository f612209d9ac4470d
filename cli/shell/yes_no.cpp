#include "cli/shell/yes_no.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/text.hpp"

namespace quarn::cli {

bool ask_yes_no(std::string_view question, int input) {
  write_stderr(fmt::format("{} [y/N]: ", question));
  // Byte by byte, so nothing past the line is taken from input that others read later.
  std::string line;
  for (char c; line.size() < 4096;) {
    const ssize_t n = ::read(input, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  end_stderr_prompt();
  const std::string_view answer = trim_white_space(line);
  return answer.starts_with('y') || answer.starts_with('Y');
}

}  // namespace quarn::cli

#include "cli/shell/help_wrap.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

namespace quarn::cli {
namespace {

// Code points, which is what a terminal gives each of the help's characters.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte offset of column `col`, or npos when the line is shorter.
std::size_t offset_of_column(std::string_view s, std::size_t col) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == col) return i;
    ++seen;
  }
  return std::string_view::npos;
}

// Where the text of a help line begins: the description column when the line has one (names, then
// the description at that column), else its first non-space character.
std::size_t hanging_indent(std::string_view line) {
  const std::size_t lead = line.find_first_not_of(' ');
  if (lead == std::string_view::npos) return 0;
  if (lead >= 2 && lead < HELP_DESCRIPTION_COLUMN) {
    const std::size_t at = offset_of_column(line, HELP_DESCRIPTION_COLUMN);
    if (at != std::string_view::npos && at > 0 && line[at] != ' ' && line[at - 1] == ' ' && line[at - 2] == ' ')
      return HELP_DESCRIPTION_COLUMN;
  }
  return lead;
}

void wrap_line(std::string_view line, std::size_t width, std::string& out) {
  const std::size_t indent = hanging_indent(line);
  if (columns(line) <= width || indent + 20 > width) {
    out += line;
    return;
  }
  const std::size_t body_at = offset_of_column(line, indent);
  out += line.substr(0, body_at);
  std::string_view rest = line.substr(body_at);
  std::size_t used = indent;
  bool first_word = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (word.empty()) {  // a run of spaces inside the text is kept while it fits
      if (!first_word && used + 1 <= width) {
        out += ' ';
        ++used;
      }
      continue;
    }
    const std::size_t w = columns(word);
    if (!first_word && used + 1 + w > width) {
      out += '\n';
      out.append(indent, ' ');
      used = indent;
      first_word = true;
    }
    if (!first_word) {
      out += ' ';
      ++used;
    }
    out += word;
    used += w;
    first_word = false;
  }
}

}  // namespace

std::string wrap_help_text(std::string_view text, std::size_t width) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    wrap_line(text.substr(0, nl), width, out);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::size_t> stdout_terminal_width() {
  if (::isatty(STDOUT_FILENO) != 1) return std::nullopt;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::size_t{80};
  return static_cast<std::size_t>(ws.ws_col);
}

}  // namespace quarn::cli

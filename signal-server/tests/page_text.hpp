#pragma once
// Reading the hub's embedded pages and what their browser drivers print: lines, and the text
// catalogs a page holds with their placeholders.

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quarn::hub::testing {

inline std::vector<std::string> page_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto eol = text.find('\n', pos);
    out.push_back(text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return out;
}

// The catalogs as a page holds them: language, then key to text.
inline std::map<std::string, std::map<std::string, std::string>> catalogs(const std::string& page) {
  std::map<std::string, std::map<std::string, std::string>> out;
  const auto begin = page.find("const T = {\n");
  const auto end = page.find("\n};\n", begin);
  if (begin == std::string::npos || end == std::string::npos) return out;
  const std::regex language(R"(^  ([a-z]{2}): \{$)");
  const std::regex text(R"re(^    ([a-z_]+): "((?:[^"\\]|\\.)*)",?$)re");
  std::string current;
  std::size_t pos = begin;
  while (pos < end) {
    const std::size_t eol = page.find('\n', pos);
    const std::string line = page.substr(pos, eol - pos);
    pos = eol + 1;
    std::smatch m;
    if (std::regex_match(line, m, language)) current = m[1];
    else if (std::regex_match(line, m, text)) out[current][m[1]] = m[2];
  }
  return out;
}

inline std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  const std::regex brace(R"(\{[a-z]+\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), brace); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

}  // namespace quarn::hub::testing

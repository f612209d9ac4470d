// Handle proposals: the stem of a base text and the free candidates built from it.

#include <cstdint>
#include <unordered_set>

#include <fmt/core.h>

#include "core/tag.hpp"
#include "core/text.hpp"
#include "signal-server/tag/tag.hpp"

namespace quarn::hub {

namespace {

// An upper limit: fewer names come back when more of the candidates are held.
constexpr std::size_t SUGGESTION_COUNT = 5;

// Takes a code point, so a negative decoding result or a letter such as é is simply not
// alphanumeric.
bool ascii_alnum(long cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'); }

// The unsigned type matters: with a signed char, bytes above 127 would be subtracted. "ann" gives
// 97 + 110 + 110 = 317.
std::uint32_t byte_sum(std::string_view text) {
  std::uint32_t sum = 0;
  for (unsigned char c : text) sum += c;
  return sum;
}

// The same base gives the same list. For "ann" it is ann, ann_1 to ann_9, then ann17, ann24 and so
// on to ann80, from (317 + 7i) % 100. As 7i stays at or below 63, the ten numbers differ.
std::vector<std::string> candidates_of(std::string_view base) {
  const auto stem = suggestion_base(base);
  const auto sum = byte_sum(base);
  std::vector<std::string> out;
  out.reserve(20);
  out.push_back(stem);
  for (int n = 1; n <= 9; ++n) out.push_back(tag_with_suffix(stem, fmt::format("_{}", n)));
  for (std::uint32_t i = 0; i < 10; ++i) out.push_back(tag_with_suffix(stem, fmt::format("{:02}", (sum + 7 * i) % 100)));
  std::erase_if(out, [](const std::string& c) { return is_reserved_tag(c); });
  return out;
}

}  // namespace

// Lower-cases ASCII letters and turns each run of other characters into one "_". "Ann.Lee+news" is
// cut at the plus and becomes "ann_lee".
std::string suggestion_base(std::string_view base) {
  base = base.substr(0, base.find('+'));
  std::string text;
  std::size_t i = 0;
  while (i < base.size()) {
    const std::size_t start = i;
    long cp = next_code_point(base, i);
    if (cp < 0) i = start + 1;  // a byte that is not UTF-8 is one character like any other
    if (ascii_alnum(cp)) {
      text.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp));
    } else if (text.empty() || text.back() != '_') {
      text.push_back('_');
    }
  }
  const auto first = text.find_first_not_of('_');
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of('_') - first + 1);
  // A stem may not start with a digit: "7up" becomes "u7up".
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') text.insert(text.begin(), 'u');
  // The cut may leave a "_" at the end, so the end is trimmed once more.
  if (text.size() > TAG_MAX_LEN) text.resize(TAG_MAX_LEN);
  while (!text.empty() && text.back() == '_') text.pop_back();
  if (text.size() < TAG_MIN_LEN) return "user";
  return text;
}

// Only looks names up and holds none of them, so a suggestion can be taken before it is claimed.
boost::asio::awaitable<PgResult<std::vector<std::string>>> suggest_tags(TagConn conn, std::string base, TagSeams seams) {
  auto candidates = candidates_of(base);
  auto taken = [candidates, seams = std::move(seams)](pqxx::nontransaction& tx) {
    seams("suggest_taken");
    // The candidates are made of a-z, 0-9 and "_" only, so the array literal needs no quoting.
    std::string array = "{";
    for (const auto& c : candidates) {
      // The opening brace is one character, so a longer string means an element is already there.
      if (array.size() > 1) array += ',';
      array += c;
    }
    array += '}';
    std::unordered_set<std::string> held;
    const auto rows = tx.exec_params("SELECT tag FROM tag_users WHERE tag = ANY($1)", array);
    for (pqxx::result::size_type r = 0; r < rows.size(); ++r) held.insert(rows[r][0].as<std::string>());
    return held;
  };
  auto held = co_await tag_exec(std::move(conn), std::move(taken));
  if (!held) co_return std::unexpected(std::move(held.error()));
  std::vector<std::string> out;
  // Walks the list in its own order, so the plain stem comes first when it is free.
  for (auto& c : candidates) {
    if (out.size() == SUGGESTION_COUNT) break;
    if (!held->contains(c)) out.push_back(std::move(c));
  }
  co_return out;
}

}  // namespace quarn::hub

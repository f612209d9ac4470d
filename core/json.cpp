/*
 * Parses JSON text into Value trees, writes them back, and checks values against the types a
 * record expects. A Reader moves one cursor over the text and keeps a nesting depth and a
 * first-item flag that all its methods share; parse drives it with read_value and then finish,
 * which refuses leftover text. A caller can also pull items itself: begin_object or begin_array,
 * then next_key or next_element until they report the end, reading or skipping one value after
 * each. Objects are held as a vector sorted by unique key, which lookup, insertion and comparison
 * rely on. RecordReader works on a finished Value and holds pointers into it, keeping an error
 * until its finish is called.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace quarn::json {

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---------------------------------------------------------------------------------------------------
// UTF-8

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (a non-ASCII lead byte), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which is no continuation byte, so a sequence cut off by the end
  // of the text fails the checks below without a separate length test.
  const auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
  const unsigned c = at(0);
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte has a narrower range after two lead bytes: after 0xE0 anything below 0xA0
    // would be an overlong form, and after 0xED anything above 0x9F would encode a surrogate
    // (U+D800 to U+DFFF).
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF, the last code point.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// A prefix of at most `limit` bytes that does not split a character, for error messages.
std::string_view short_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // Steps back while the first byte left out is a continuation byte, so the cut falls before a
  // whole character. With a limit of 64 and a two-byte character at 63 and 64, n drops to 63 and
  // the character is left out entirely.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Object

std::size_t Object::lower_bound(std::string_view key) const {
  // Binary search, valid only while members_ is sorted by key. The result is the key's index if it
  // is there, otherwise the place where it has to be inserted; it can equal size(), so callers
  // check the bound before they compare the key.
  const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  return static_cast<std::size_t>(it - members_.begin());
}

// The pointer goes into the vector, so a later set that inserts, or an erase, can leave it
// dangling or pointing at another member.
const Value* Object::find(std::string_view key) const {
  const std::size_t i = lower_bound(key);
  return i < members_.size() && members_[i].key == key ? &members_[i].value : nullptr;
}

Value* Object::find(std::string_view key) {
  // Casting const away is sound because this overload is called on a non-const object.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// Replaces the value of an existing key or inserts at the sorted position, so keys stay unique and
// ordered. The returned reference lasts until the vector is next changed by an insertion or
// erasure. An insertion shifts all later members, which is why bulk building goes through
// from_members.
Value& Object::set(std::string key, Value value) {
  const std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].key == key) {
    members_[i].value = std::move(value);
    return members_[i].value;
  }
  auto it = members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(i), Member{std::move(key), std::move(value)});
  return it->value;
}

bool Object::erase(std::string_view key) {
  const std::size_t i = lower_bound(key);
  if (i >= members_.size() || members_[i].key != key) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
std::vector<Member>::const_iterator Object::end() const { return members_.end(); }

Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// With members sorted by key, the order in which they were added has no effect: {"b":1,"a":2}
// equals {"a":2,"b":1}.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Builds the object in one go from members in text order. When repeats are not allowed, the error
// is the index, in that input order, of the earliest member that repeats a previous key, and the
// caller maps it back to a text position.
std::expected<Object, std::size_t> Object::from_members(std::vector<Member> members, bool last_wins) {
  Object obj;
  // Looks for a neighbouring pair that is not strictly increasing; finding none proves both order
  // and uniqueness, so the vector can be taken over as it is. An empty list or a single member
  // passes too.
  const bool sorted = std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
                        return !(a.key < b.key);
                      }) == members.end();
  if (sorted) {
    obj.members_ = std::move(members);
    return obj;
  }
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices instead of members, so original positions survive for the error. Stability keeps
  // equal keys in text order, which makes the last of a run the last occurrence in the text.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
  std::optional<std::size_t> first_dup;
  obj.members_.reserve(members.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const bool repeats_next = k + 1 < order.size() && members[order[k + 1]].key == members[order[k]].key;
    if (repeats_next) {
      // Keeps the smallest index over all repeated keys, since the runs are visited in key order
      // and not in text order. For the keys b, a, b, a the run of a offers index 3 and the run of
      // b offers 2, so 2 is reported.
      if (!last_wins && (!first_dup || order[k + 1] < *first_dup)) first_dup = order[k + 1];
      continue;  // a later occurrence follows; keep that one
    }
    obj.members_.push_back(std::move(members[order[k]]));
  }
  if (first_dup) return std::unexpected(*first_dup);
  return obj;
}

// Words for the "invalid type" messages. The dereferences rely on type() having selected the
// matching accessor, and strings are cut to 64 bytes so that a long value does not fill the
// message.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", *v.as_bool());
    case Type::UInt: return fmt::format("integer `{}`", *v.as_uint());
    case Type::Int: return fmt::format("integer `{}`", *v.as_int());
    case Type::Double: return fmt::format("floating point `{}`", *v.as_double());
    case Type::String: return fmt::format("string {}", quote(short_prefix(*v.as_string(), 64)));
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------------------------------
// Reader

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

Reader::Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

JsonError Reader::error_at(std::size_t offset, ErrorCode code, std::string message) const {
  auto [line, col] = line_column(text_, offset);
  return JsonError{code, std::move(message), line, col};
}

JsonError Reader::error(ErrorCode code, std::string message) const { return error_at(pos_, code, std::move(message)); }

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

JsonResult<void> Reader::enter() {
  // Bounds the recursion of value_at and skip_value, so deeply nested input ends in an error and
  // not in an exhausted stack. The matching decrement is in next_key and next_element, when they
  // consume the closing bracket.
  if (depth_ >= MAX_DEPTH) return std::unexpected(error(ErrorCode::RecursionLimit, "recursion limit exceeded"));
  ++depth_;
  return {};
}

// Decides by the first character and consumes only white space, so the cursor is left on the token
// for the method that reads it. Token::Bool for 't' or 'f' is still a guess until literal compares
// the whole word.
JsonResult<Token> Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(ErrorCode::Syntax, "EOF while parsing a value"));
  switch (text_[pos_]) {
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '"': return Token::String;
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    default:
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Token::Number;
      return std::unexpected(error(ErrorCode::Syntax, "expected value"));
  }
}

JsonResult<void> Reader::literal(std::string_view word) {
  // Compares only the word's own length. In "nullx" the word is accepted and the x is refused by
  // whoever reads next, as a missing comma or as trailing characters.
  if (text_.substr(pos_, word.size()) != word) return std::unexpected(error(ErrorCode::Syntax, "expected ident"));
  pos_ += word.size();
  return {};
}

JsonResult<void> Reader::read_null() {
  skip_ws();
  return literal("null");
}

// Expects the cursor on the opening quote and leaves it after the closing one. With a null out the
// string goes through the same checks but nothing is stored, which is how skip_value passes over
// strings.
JsonResult<void> Reader::string_into(std::string* out) {
  ++pos_;  // opening quote
  while (true) {
    // Plain runs are gathered and appended in one piece; each turn of the outer loop handles one
    // run and then the quote or escape that ended it.
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\') break;
      if (c < 0x20)
        return std::unexpected(error(ErrorCode::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t len = utf8_sequence(text_, pos_);
      if (len == 0) return std::unexpected(error(ErrorCode::Syntax, "invalid UTF-8 in string"));
      pos_ += len;
    }
    if (out) out->append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) return std::unexpected(error(ErrorCode::Syntax, "EOF while parsing a string"));
    if (text_[pos_] == '"') {
      ++pos_;
      return {};
    }
    // Escape sequence.
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(ErrorCode::Syntax, "EOF while parsing a string"));
    // Moves past the escape letter, so the error for an unknown letter has to point at pos_ - 1.
    const char e = text_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error_at(pos_ - 1, ErrorCode::Syntax, "invalid escape"));
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    // Advances only when all four digits are valid, so an error raised after a failure points at
    // the first digit.
    const auto hex4 = [&]() -> std::optional<std::uint32_t> {
      if (pos_ + 4 > text_.size()) return std::nullopt;
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        const char h = text_[pos_ + static_cast<std::size_t>(k)];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
        else return std::nullopt;
      }
      pos_ += 4;
      return v;
    };
    auto cp = hex4();
    if (!cp) return std::unexpected(error(ErrorCode::Syntax, "invalid escape"));
    // A trailing surrogate is legal only as the second half of a pair, which is consumed below;
    // one met here has no leading half.
    if (*cp >= 0xDC00 && *cp <= 0xDFFF)
      return std::unexpected(error(ErrorCode::Syntax, "lone trailing surrogate in hex escape"));
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u")
        return std::unexpected(error(ErrorCode::Syntax, "lone leading surrogate in hex escape"));
      pos_ += 2;
      auto lo = hex4();
      if (!lo) return std::unexpected(error(ErrorCode::Syntax, "invalid escape"));
      if (*lo < 0xDC00 || *lo > 0xDFFF)
        return std::unexpected(error(ErrorCode::Syntax, "lone leading surrogate in hex escape"));
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
    }
    if (out) append_utf8(*out, *cp);
  }
}

JsonResult<std::string> Reader::read_string() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') return std::unexpected(error(ErrorCode::Syntax, "expected string"));
  std::string s;
  if (auto r = string_into(&s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

namespace {
// Any fraction or exponent clears integral, so 1.0 and 1e2 are read as doubles although their
// values are whole.
struct NumberSpan {
  std::size_t end = 0;
  bool integral = true;
};
}  // namespace

// Scans one number by the JSON grammar; leaves pos_ after it.
static JsonResult<NumberSpan> scan_number(std::string_view t, std::size_t& pos, const Reader& r) {
  NumberSpan n;
  const auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  if (pos < t.size() && t[pos] == '-') ++pos;
  if (!digit(pos)) return std::unexpected(r.error_at(pos, ErrorCode::Syntax, "invalid number"));
  // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused at its second digit.
  if (t[pos] == '0') {
    ++pos;
    if (digit(pos)) return std::unexpected(r.error_at(pos, ErrorCode::Syntax, "invalid number"));
  } else {
    while (digit(pos)) ++pos;
  }
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    n.integral = false;
    if (!digit(pos)) return std::unexpected(r.error_at(pos, ErrorCode::Syntax, "invalid number"));
    while (digit(pos)) ++pos;
  }
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    n.integral = false;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
    if (!digit(pos)) return std::unexpected(r.error_at(pos, ErrorCode::Syntax, "invalid number"));
    while (digit(pos)) ++pos;
  }
  n.end = pos;
  return n;
}

// Decimal order of magnitude of a well-formed JSON number that from_chars found out of range:
// positive means overflow, negative means it underflows to zero.
static long long number_order(std::string_view num) {
  // Needed because from_chars reports the same error for a value too large and for one too small,
  // without saying which.
  std::size_t i = num.starts_with('-') ? 1 : 0;
  long long order = 0;
  std::size_t int_digits = 0;
  while (i < num.size() && num[i] >= '0' && num[i] <= '9') ++int_digits, ++i;
  const bool int_zero = int_digits == 1 && num[i - 1] == '0';
  if (!int_zero) {
    // For a nonzero integer part the order is its digit count less one: 123e400 gives 2 + 400 =
    // 402, an overflow.
    order = static_cast<long long>(int_digits) - 1;
  } else {
    long long zeros = 0;
    if (i < num.size() && num[i] == '.') {
      ++i;
      while (i < num.size() && num[i] == '0') ++zeros, ++i;
    }
    // Below one, the zeros after the point push the order down: 0.001 has two of them and gives
    // -3, the exponent of 1e-3.
    order = -(zeros + 1);
  }
  const std::size_t e = num.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    bool neg = false;
    if (num[k] == '+' || num[k] == '-') neg = num[k++] == '-';
    long long exp = 0;
    // Capped at a thousand million on every digit, so an exponent of any length cannot overflow
    // the sum while its sign still decides the outcome.
    for (; k < num.size(); ++k) exp = std::min<long long>(exp * 10 + (num[k] - '0'), 1'000'000'000);
    order += neg ? -exp : exp;
  }
  return order;
}

// Keeps integers exact where they fit: text with a minus sign is tried as a signed 64-bit value,
// other text as an unsigned one. 18446744073709551615 stays an integer; one more no longer fits
// and falls through to the double below, where precision may be lost.
JsonResult<Value> Reader::number_value() {
  const std::size_t start = pos_;
  auto n = scan_number(text_, pos_, *this);
  if (!n) return std::unexpected(std::move(n.error()));
  const std::string_view num = text_.substr(start, n->end - start);
  const char* first = num.data();
  const char* last = num.data() + num.size();
  if (n->integral) {
    if (num[0] == '-') {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(first, last, i);
      if (ec == std::errc() && p == last) return Value(i);
    } else {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && p == last) return Value(u);
    }
    // Too wide for 64 bits: held as a double, like any other number.
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Only overflow is an error. A value too small to represent, such as 1e-400, becomes zero and
    // keeps its sign.
    if (number_order(num) > 0) return std::unexpected(error_at(start, ErrorCode::Syntax, "number out of range"));
    d = num[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || p != last) {
    return std::unexpected(error_at(start, ErrorCode::Syntax, "invalid number"));
  }
  return Value(d);
}

JsonResult<Value> Reader::object_value(bool top) {
  if (auto r = begin_object(); !r) return std::unexpected(std::move(r.error()));
  // The key filter applies to the outermost object alone; nested values are read with top false
  // and are built in full.
  const bool filter = top && options_.top_level_keys.has_value();
  std::vector<Member> members;
  std::vector<std::size_t> key_offsets;
  std::vector<std::size_t> skipped;  // indices of members passed over unbuilt
  while (true) {
    auto key = next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // Saved before the value is read, because a nested object overwrites key_offset_ with its own
    // keys. The entries run parallel to members, so an index from from_members finds its offset
    // here.
    key_offsets.push_back(key_offset_);
    const bool build = !filter || std::ranges::find(*options_.top_level_keys, **key) != options_.top_level_keys->end();
    if (build) {
      auto v = value_at(false);
      if (!v) return std::unexpected(std::move(v.error()));
      members.push_back(Member{std::move(**key), std::move(*v)});
    } else {
      if (auto r = skip_value(); !r) return std::unexpected(std::move(r.error()));
      skipped.push_back(members.size());
      // A skipped member still takes a place with a null value, which keeps the indices aligned
      // and lets duplicates among unwanted keys be detected too. It is removed again once the
      // object is built.
      members.push_back(Member{std::move(**key), Value()});
    }
  }
  // Copied out because members is moved from on the next line and the sorted object no longer
  // follows these indices.
  std::vector<std::string> skipped_keys;
  for (std::size_t i : skipped) skipped_keys.push_back(members[i].key);
  auto obj = Object::from_members(std::move(members), options_.duplicates == Duplicates::LastWins);
  if (!obj) {
    const std::size_t off = key_offsets[obj.error()];
    // The key's text may have been moved away by now, so it is read again from its opening quote
    // for the message.
    auto key = Reader(text_.substr(off)).read_string();
    return std::unexpected(error_at(off, ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", key ? *key : std::string())));
  }
  // After LastWins has merged repeats, a name can appear twice in this list; the second erase
  // finds nothing and does no harm.
  for (const auto& k : skipped_keys) obj->erase(k);
  return Value(std::move(*obj));
}

// Recursive descent over one value. Arrays and objects open through begin_array and begin_object,
// so the depth limit covers this path as well.
JsonResult<Value> Reader::value_at(bool top) {
  auto tok = peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  switch (*tok) {
    case Token::Null:
      if (auto r = literal("null"); !r) return std::unexpected(std::move(r.error()));
      return Value();
    case Token::Bool: {
      const bool t = text_[pos_] == 't';
      if (auto r = literal(t ? "true" : "false"); !r) return std::unexpected(std::move(r.error()));
      return Value(t);
    }
    case Token::Number: return number_value();
    case Token::String: {
      std::string s;
      if (auto r = string_into(&s); !r) return std::unexpected(std::move(r.error()));
      return Value(std::move(s));
    }
    case Token::Array: {
      if (auto r = begin_array(); !r) return std::unexpected(std::move(r.error()));
      Array arr;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto v = value_at(false);
        if (!v) return std::unexpected(std::move(v.error()));
        arr.push_back(std::move(*v));
      }
      return Value(std::move(arr));
    }
    case Token::Object: return object_value(top);
  }
  return std::unexpected(error(ErrorCode::Syntax, "expected value"));
}

// The value counts as top-level only outside any open object or array. A caller that has entered
// an object itself gets its member values unfiltered.
JsonResult<Value> Reader::read_value() { return value_at(depth_ == 0); }

// Walks one value without building it, but checks its grammar, string encoding and depth like a
// normal read. Numbers are only scanned, so 1e999 passes here while number_value would refuse it
// as out of range.
JsonResult<void> Reader::skip_value() {
  auto tok = peek();
  if (!tok) return std::unexpected(std::move(tok.error()));
  switch (*tok) {
    case Token::Null: return literal("null");
    case Token::Bool: return literal(text_[pos_] == 't' ? "true" : "false");
    case Token::Number: {
      auto n = scan_number(text_, pos_, *this);
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    }
    case Token::String: return string_into(nullptr);
    case Token::Array: {
      if (auto r = begin_array(); !r) return r;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case Token::Object: {
      if (auto r = begin_object(); !r) return r;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
  }
  return {};
}

JsonResult<void> Reader::begin_object() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') return std::unexpected(error(ErrorCode::Syntax, "expected `{`"));
  if (auto r = enter(); !r) return r;
  ++pos_;
  // One flag serves all nesting levels: opening sets it, and closing clears it, so the enclosing
  // object or array then sees itself past its first item and demands a comma.
  first_ = true;
  return {};
}

// Yields a key with the cursor after the colon, or an empty optional once the closing brace is
// consumed. The caller must read or skip the value before calling again, otherwise the value's
// text is met where a comma is expected.
JsonResult<std::optional<std::string>> Reader::next_key() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(ErrorCode::Syntax, "EOF while parsing an object"));
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return std::nullopt;
  }
  if (!first_) {
    if (text_[pos_] != ',') return std::unexpected(error(ErrorCode::Syntax, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
  }
  first_ = false;
  // A comma followed by a closing brace ends up here too, as the brace is not a quote, so trailing
  // commas in objects are refused.
  if (pos_ >= text_.size() || text_[pos_] != '"') return std::unexpected(error(ErrorCode::Syntax, "key must be a string"));
  key_offset_ = pos_;
  std::string key;
  if (auto r = string_into(&key); !r) return std::unexpected(std::move(r.error()));
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != ':') return std::unexpected(error(ErrorCode::Syntax, "expected `:`"));
  ++pos_;
  return key;
}

JsonResult<void> Reader::begin_array() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') return std::unexpected(error(ErrorCode::Syntax, "expected `[`"));
  if (auto r = enter(); !r) return r;
  ++pos_;
  first_ = true;
  return {};
}

// True leaves the cursor at the next element, which the caller must consume; false means the
// closing bracket has been passed. If the text ends right after a comma the answer is still true,
// and the read that follows reports the end.
JsonResult<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(ErrorCode::Syntax, "EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (text_[pos_] != ',') return std::unexpected(error(ErrorCode::Syntax, "expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error(ErrorCode::Syntax, "trailing comma"));
  }
  first_ = false;
  return true;
}

JsonResult<void> Reader::finish() {
  skip_ws();
  if (pos_ != text_.size()) return std::unexpected(error(ErrorCode::TrailingCharacters, "trailing characters"));
  return {};
}

// The leftover check comes after the value, so text such as "1 2" fails as a whole even though its
// first value was good.
JsonResult<Value> parse(std::string_view text, ReadOptions options) {
  Reader r(text, options);
  auto v = r.read_value();
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

// ---------------------------------------------------------------------------------------------------
// Writer: the streaming one in core/json_writer.cpp.

void write_string(std::string& out, std::string_view s) { write_string(out, s, BadUtf8::ReplaceEachByte); }

// Text built by a program can hold bad UTF-8 even though the Reader refuses it; quoting goes on
// under the replacement policy instead of failing.
std::string quote(std::string_view s) { return quote(s, BadUtf8::ReplaceEachByte); }

void write(std::string& out, const Value& v) { Writer(out).value(v); }

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Records

JsonResult<std::string> expect_string(const Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return json_fail(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected a string", describe(v)));
}

// Null gives a successful empty optional; any other type is still an error, so a wrong type is not
// mistaken for an absent value.
JsonResult<std::optional<std::string>> expect_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = expect_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

JsonResult<std::optional<std::uint64_t>> expect_optional_u64(const Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  auto n = expect_uint(v, std::numeric_limits<std::uint64_t>::max(), 64);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint64_t>(*n);
}

JsonResult<std::optional<std::int64_t>> expect_optional_int64(const Value& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  auto n = expect_int64(v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::int64_t>(*n);
}

JsonResult<bool> expect_bool(const Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  return json_fail(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected a boolean", describe(v)));
}

JsonResult<std::vector<std::string>> expect_string_list(const Value& v) {
  const Array* a = v.as_array();
  if (!a) return json_fail(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected a sequence", describe(v)));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const Value& e : *a) {
    // The first element that is not a string fails the whole list, and no partial list is
    // returned.
    auto s = expect_string(e);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// The caller passes the limit and the bit width separately; bits only names the type in messages,
// max does the check. For a u8 with max 255, the integer 256 is an invalid value, while a string
// is an invalid type.
JsonResult<std::uint64_t> expect_uint(const Value& v, std::uint64_t max, unsigned bits) {
  if (const std::uint64_t* u = v.as_uint()) {
    if (*u <= max) return *u;
    return json_fail(ErrorCode::InvalidValue, fmt::format("invalid value: integer `{}`, expected u{}", *u, bits));
  }
  // Signed values are refused without looking at their size; number_value makes them only from
  // text that starts with a minus sign.
  if (const std::int64_t* i = v.as_int())
    return json_fail(ErrorCode::InvalidValue, fmt::format("invalid value: integer `{}`, expected u{}", *i, bits));
  return json_fail(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected u{}", describe(v), bits));
}

JsonResult<std::int64_t> expect_int64(const Value& v) {
  if (const std::int64_t* i = v.as_int()) return *i;
  // Non-negative integers are read as unsigned, so they have to be accepted here up to
  // 9223372036854775807; the check comes before the cast, which would otherwise wrap to a negative
  // number.
  if (const std::uint64_t* u = v.as_uint()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
    return json_fail(ErrorCode::InvalidValue, fmt::format("invalid value: integer `{}`, expected i64", *u));
  }
  return json_fail(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected i64", describe(v)));
}

// Accepts a record either as an object, matched by name, or as an array, matched by position. The
// first required_prefix names in fields must be present, so required fields have to be listed
// before optional ones. The reader keeps pointers into v and a view of fields, so both must
// outlive it.
JsonResult<RecordReader> RecordReader::open(const Value& v, std::string_view record,
                                            std::span<const std::string_view> fields,
                                            std::size_t required_prefix) {
  RecordReader r;
  r.fields_ = fields;
  r.slots_.assign(fields.size(), nullptr);
  if (const Object* obj = v.as_object()) {
    // An absent name leaves a null slot, and keys of the object that are not in fields are
    // ignored.
    for (std::size_t i = 0; i < fields.size(); ++i) r.slots_[i] = obj->find(fields[i]);
    for (std::size_t i = 0; i < required_prefix; ++i)
      if (!r.slots_[i]) return json_fail(ErrorCode::MissingField, fmt::format("missing field `{}`", fields[i]));
    return r;
  }
  if (const Array* arr = v.as_array()) {
    // An array may stop early as long as the required fields are covered: with three fields and a
    // prefix of two, lengths 2 and 3 pass, and at length 2 the last slot stays null.
    if (arr->size() < required_prefix)
      return json_fail(ErrorCode::InvalidLength, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                             arr->size(), record, fields.size()));
    if (arr->size() > fields.size())
      return json_fail(ErrorCode::InvalidLength,
                       fmt::format("invalid length {}, expected fewer elements in array", arr->size()));
    for (std::size_t i = 0; i < arr->size(); ++i) r.slots_[i] = &(*arr)[i];
    return r;
  }
  return json_fail(ErrorCode::InvalidType, fmt::format("invalid type: {}, expected struct {}", describe(v), record));
}

// These wrappers hand a slot and its checking function to custom and return the reader, so calls
// can be chained and the outcome asked for once, in finish.
RecordReader& RecordReader::text(std::size_t i, std::string& out) { return custom(i, out, expect_string); }

RecordReader& RecordReader::boolean(std::size_t i, bool& out) { return custom(i, out, expect_bool); }

RecordReader& RecordReader::text_list(std::size_t i, std::vector<std::string>& out) {
  return custom(i, out, expect_string_list);
}

RecordReader& RecordReader::int64(std::size_t i, std::int64_t& out) { return custom(i, out, expect_int64); }

// False means that nothing was stored, either because there was no value to read or because it was
// refused; the refusal is kept in error_. The output keeps its earlier value in both cases, so a
// default set by the caller survives.
bool RecordReader::uint_impl(std::size_t i, std::uint64_t& out, std::uint64_t max, unsigned bits) {
  const Value* v = present(i);
  if (!v) return false;
  auto r = expect_uint(*v, max, bits);
  if (!r) {
    error_ = std::move(r.error());
    return false;
  }
  out = *r;
  return true;
}

// Must be called after the fields are read, since the chained calls do not return their errors. It
// copies the stored error and leaves the reader unchanged, so asking twice gives the same answer.
JsonResult<void> RecordReader::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace quarn::json

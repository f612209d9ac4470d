/*
 * Appends JSON text to a string as the caller asks for it, without building a tree first. Strings
 * go through write_string, doubles through write_double, and the Writer methods put commas, line
 * breaks and indentation around them. Writer's state is a stack of flags, one per open container,
 * plus a mark that a key has just been written. Each item consults that state before it is
 * written, so calls must come in document order: a key, then its value, with opens and closes
 * paired.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::json {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Bytes from s[i] (not ASCII, not the start of a whole sequence) that one U+FFFD stands for under
// BadUtf8::ReplaceSubpart: the lead byte and the continuation bytes that could still have completed
// it, at least 1.
std::size_t malformed_subpart(std::string_view s, std::size_t i) {
  // A lead byte outside C2 to F4 leaves need at 0 and yields 1. E2 82 41 yields 2, since 41 cannot
  // continue the sequence; ED A0 80 yields 1, because A0 is above the 9F limit.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the next byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong below
    if (c == 0xED) hi = 0x9F;  // surrogates above
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t n = 1;
  for (; n <= need && i + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < lo || b > hi) break;
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
  }
  return n;
}

template <class N>
void write_number(std::string& out, N n) {
  // 32 bytes hold any 64-bit integer (at most 20 characters) and any shortest double (at most 24),
  // so ec needs no check.
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, p);
}

// Shortest round-trip digits, positional while the decimal point falls within (min_point, max_point]
// places of the first digit, else in exponent form.
void write_positional(std::string& out, double d, int min_point, int max_point, bool padded_exponent) {
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(p - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  std::string_view e = sci.substr(e_at + 1);
  const bool negative = e.front() == '-';
  // from_chars accepts no plus sign, so the sign is taken off by hand and applied afterwards.
  e.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  if (negative) exp10 = -exp10;
  const int k = static_cast<int>(digits.size());
  // For 1234.5 the scientific form is 1.2345e+03, so digits is 12345, k is 5 and n is 4, giving
  // 1234.5. For 1500, k is 2 and n is 4, so two zeros and .0 are added. For 0.00015, n is -3 and
  // three zeros follow the point.
  const int n = exp10 + 1;  // the decimal point's place after the first digit
  if (k <= n && n <= max_point) {
    out.append(digits).append(static_cast<std::size_t>(n - k), '0').append(".0");
  } else if (0 < n && n <= max_point) {
    out.append(digits, 0, static_cast<std::size_t>(n)).append(".").append(digits, static_cast<std::size_t>(n));
  } else if (min_point < n && n <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-n), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    if (padded_exponent) out.append(fmt::format("e{}{:02}", negative ? '-' : '+', negative ? -exp10 : exp10));
    else out.append(fmt::format("e{}", exp10));
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s, BadUtf8 bad_utf8) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Plain bytes are only stepped over; flush copies them in one piece when something must be
  // replaced, and once at the end.
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (bad_utf8 == BadUtf8::Verbatim) {
        ++i;
        continue;
      }
      if (next_code_point(s, i) >= 0) continue;  // past one whole character
      // The pending run ends just before the bad byte, so i must still point at it here.
      flush();
      out.append(REPLACEMENT);
      // E2 82 41 gives one replacement under ReplaceSubpart and two when stepping a single byte,
      // as 82 is then judged alone.
      i += bad_utf8 == BadUtf8::ReplaceSubpart ? malformed_subpart(s, i) : 1;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

std::string quote(std::string_view s, BadUtf8 bad_utf8) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s, bad_utf8);
  return out;
}

void write_double(std::string& out, double d, DoubleForm form) {
  // NaN also takes this path, so such a value reads back as null and not as a number.
  if (!std::isfinite(d)) {
    out.append("null");  // JSON has no infinities
    return;
  }
  switch (form) {
    // With these limits 0.000015 becomes 1.5e-05 here but stays 0.000015 in the wide form, and
    // 1e15 becomes 1e+15 here but 1000000000000000.0 there.
    case DoubleForm::Positional: write_positional(out, d, -4, 15, true); return;
    case DoubleForm::PositionalWide: write_positional(out, d, -5, 16, false); return;
    case DoubleForm::Shortest: break;
  }
  // The search below must start at this number, since earlier text in out may hold a point or an
  // e.
  const std::size_t start = out.size();
  write_number(out, d);
  // Keep a double recognisable as one when read back.
  if (out.find_first_of(".eE", start) == std::string::npos) out.append(".0");
}

// Depth is the number of open containers. Call only with indent at 0 or more: a negative one would
// turn into a huge count.
void Writer::newline() {
  out_.push_back('\n');
  out_.append(filled_.size() * static_cast<std::size_t>(options_.indent), ' ');
}

// A value right after its key needs no comma, and neither does one outside any container.
// Otherwise the container's flag tells whether an earlier item calls for a comma, and is then set.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  if (options_.indent >= 0) newline();
}

Writer& Writer::open(char c) {
  // Must run before the push, so that the comma and the flag belong to the parent and not to the
  // new container.
  before_value();
  out_.push_back(c);
  filled_.push_back(false);
  return *this;
}

Writer& Writer::close(char c) {
  // Needs an open container. The pop comes before newline so that the bracket lines up with the
  // parent's level; an empty container stays on one line as [] or {}.
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && options_.indent >= 0) newline();
  out_.push_back(c);
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // The comma goes before the key, and after_key_ then keeps the value's own call from adding
  // another.
  before_value();
  write_string(out_, k, options_.bad_utf8);
  out_.append(options_.indent >= 0 ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s, options_.bad_utf8);
  return *this;
}

Writer& Writer::signed_integer(std::int64_t i) {
  before_value();
  write_number(out_, i);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  write_number(out_, u);
  return *this;
}

Writer& Writer::number(double d) {
  before_value();
  write_double(out_, d, options_.doubles);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::raw(std::string_view text) {
  // The text is copied as it stands, so it must be exactly one complete JSON value.
  before_value();
  out_.append(text);
  return *this;
}

// Recurses once per nesting level, and object members come out in the order Object keeps them.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null: return null();
    case Type::Bool: return boolean(*v.as_bool());
    case Type::UInt: return integer(*v.as_uint());
    case Type::Int: return integer(*v.as_int());
    case Type::Double: return number(*v.as_double());
    case Type::String: return string(*v.as_string());
    case Type::Array:
      begin_array();
      for (const Value& e : *v.as_array()) value(e);
      return end_array();
    case Type::Object:
      begin_object();
      for (const Member& m : *v.as_object()) key(m.key).value(m.value);
      return end_object();
  }
  return *this;
}

}  // namespace quarn::json

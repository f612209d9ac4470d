#pragma once
// The project's one JSON writer: streaming, members in the order written, compact or indented.
// Strings take `\b \t \n \f \r` short escapes and lower-case `\u00xx` for other control characters;
// `/`, DEL and non-ASCII are written raw. Every JSON text the project writes goes through it, the
// value trees of core/json.hpp included.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"

namespace quarn::json {

// What a string's bytes that are not UTF-8 become. Records this reader reads back need valid text;
// the two other forms keep the bytes of records whose readers have always seen them.
enum class BadUtf8 {
  ReplaceEachByte,  // every byte of a malformed sequence becomes U+FFFD
  ReplaceSubpart,   // each maximal malformed subpart (a cut-off sequence counts once) becomes one U+FFFD
  Verbatim,         // copied as they are
};

// How a double is spelled. Every form uses the shortest digits that read back to the same value and
// writes infinities and NaN as null.
enum class DoubleForm {
  Shortest,        // the shorter of positional and exponent form, ".0" added when integral: 100.0, 1e+14, 1e-05
  Positional,      // positional from 1e-4 up to below 1e15, else exponent form: 100000000000000.0, 1e+15, 1e-05
  PositionalWide,  // positional from 1e-5 up to below 1e16, else a bare exponent: 1000000000000000.0, 1e16, 1.5e-7
};

struct WriteOptions {
  // Below zero: compact. Otherwise every member and element on its own line, indented this many
  // spaces per level, with ": " after keys; empty containers stay `{}` and `[]`.
  int indent = -1;
  BadUtf8 bad_utf8 = BadUtf8::ReplaceEachByte;
  DoubleForm doubles = DoubleForm::Shortest;
};

// Appends to a string. The caller keeps the structure well formed: a key before each member's
// value, every container closed.
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {}) : out_(out), options_(options) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }

  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Writer& integer(I i) {
    if constexpr (std::is_signed_v<I>) return signed_integer(static_cast<std::int64_t>(i));
    else return unsigned_integer(static_cast<std::uint64_t>(i));
  }
  Writer& number(double d);
  Writer& boolean(bool b);
  Writer& null();
  // A value that is JSON text already.
  Writer& raw(std::string_view text);
  // A tree, its objects' members in their byte order.
  Writer& value(const Value& v);

 private:
  Writer& signed_integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  Writer& open(char c);
  Writer& close(char c);
  void before_value();
  void newline();

  std::string& out_;
  WriteOptions options_;
  std::vector<bool> filled_;  // per open container: whether it holds a member or element yet
  bool after_key_ = false;
};

void write_string(std::string& out, std::string_view s, BadUtf8 bad_utf8);
std::string quote(std::string_view s, BadUtf8 bad_utf8);
void write_double(std::string& out, double d, DoubleForm form);

}  // namespace quarn::json
